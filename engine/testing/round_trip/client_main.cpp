// One backup of a round trip's image from a process of its own, so that a test can kill the client mid-backup:
//   korvi-round-trip-client FOLDER SIZE SEED UPLOADS VERSION
// FOLDER is the folder of the RoundTrip that started it (its repository and account key file); UPLOADS is 1 or 0.
// The stand-in's addresses and the working space come from the environment. Exit status 0 once the version is
// committed, 1 when the backup fails, 2 for a bad command line.
#include <cstdio>
#include <exception>
#include <string>

#include <tolvkit/log/logger.h>

#include <tolvdedup-engine/api/request_log.h>
#include <tolvdedup-engine/testing/round_trip.h>
#include <tolvdedup-engine/testing/synthetic_image.h>

int main(int argc, char** argv) {
  using DedupEngine::testing::parseImageNumber;
  uint64_t size = 0;
  uint64_t seed = 0;
  uint64_t version = 0;
  const std::string uploads = argc == 6 ? argv[4] : "";
  if (argc != 6 || !parseImageNumber(argv[2], size, true) || size == 0 || !parseImageNumber(argv[3], seed, false) ||
      (uploads != "0" && uploads != "1") || !parseImageNumber(argv[5], version, false) || version == 0) {
    std::fprintf(stderr, "usage: %s FOLDER SIZE SEED UPLOADS VERSION\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  Logger::Initialize(Logger::TYPE_FILE, folder + "/client.log", folder + "/levels", "", 10, Logger::THREAD_SAFE);
  int status = 0;
  try {
    DedupEngine::testing::backUpFromFolder(folder, size, seed, uploads == "1", static_cast<int>(version));
    std::printf("version %llu committed\n", static_cast<unsigned long long>(version));
  } catch (const std::exception& e) {
    std::printf("backup FAILED: %s\n", e.what());
    status = 1;
  }
  std::fflush(stdout);
  Logger::Destroy(DedupEngine::CustomLog::kRequestLoggerName);
  Logger::Destroy(Logger::DEFAULT_NAME);
  return status;
}
