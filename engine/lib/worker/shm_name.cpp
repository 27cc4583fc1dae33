#include <tolvdedup-engine/worker/shm_name.h>

#include <unistd.h>

#include <tolvkit/checksum/md5.h>
#include <tolvkit/checksum/random.h>

namespace DedupEngine::Worker {

std::string getSharedMemName(const std::string& key, uint64_t number, uint8_t streamNumber) {
  static const std::string kAlphabet = "0987654321abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string name = "bkp-dedup-engine_" + tolvkit::getMD5Hex(key) + "_";
  name += std::to_string(number) + "_" + std::to_string(unsigned{streamNumber}) + "_" + std::to_string(::getpid());
  return name + "_" + tolvkit::randomString(16, kAlphabet);
}

}  // namespace DedupEngine::Worker
