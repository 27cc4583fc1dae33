// One restore of an image into a file from a process of its own, so that the round trip's benchmark measures the
// restore's memory apart from what its own process holds of the backups:
//   korvi-image-restore-client ROOT PATH SIZE UPLOADS KEY_FILE PASSWORD_FILE SCRATCH_FILE PEAK_FILE LOG_FILE
// UPLOADS 1 restores from the stand-in through the Restorer, 0 from the repository folder ROOT (its data keys stored
// there). KEY_FILE holds the account's private signing key, PASSWORD_FILE the decryption password. The process's
// peak resident size in bytes (VmHWM) is written to PEAK_FILE as it ends. KORVI_WORKING_SPACE, KORVISERVICE_URL and
// KORVI_KEY_SERVICE_URL come from the environment. Exit status 0 when SIZE bytes came back, 1 with the failure on
// standard error, 2 for a bad command line.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>

#include <tolvkit/log/logger.h>
#include <tolvkit/platform/process_table.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

#include <tolvdedup-engine/api/request_log.h>
#include <tolvdedup-engine/testing/image_steps.h>
#include <tolvdedup-engine/testing/synthetic_image.h>

namespace {

std::string fileText(const char* path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace DedupEngine::testing;
  uint64_t size = 0;
  const std::string uploads = argc == 10 ? argv[4] : "";
  if (argc != 10 || !parseImageNumber(argv[3], size, false) || (uploads != "1" && uploads != "0")) {
    std::fprintf(stderr, "usage: %s ROOT PATH SIZE UPLOADS KEY_FILE PASSWORD_FILE SCRATCH_FILE PEAK_FILE LOG_FILE\n",
                 argv[0]);
    return 2;
  }
  const std::string log = argv[9];
  std::ofstream(log + ".levels") << "default_component=4\n";
  Logger::Initialize(Logger::TYPE_FILE, log, log + ".levels", "", 10, Logger::THREAD_SAFE);
  std::string failure;
  try {
    // Flag bit 0 lets the worker upload buckets, bit 1 talk to the backup service.
    const tolvkit::AuthInfo account("acct-1", fileText(argv[5]), "sso-image-restore", "", uploads == "1" ? 3 : 2, 3);
    const std::string password = fileText(argv[6]);
    failure = uploads == "1" ? restoreFromStandinInto(account, password, size, argv[2], argv[7])
                             : restoreFromFolderInto(tolvkit::Path(argv[1]), account, password, size, argv[2], argv[7]);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  std::ofstream(argv[8]) << tolvkit::platform::currentProcessTable().resourceUsage(::getpid()).peakResident << '\n';
  if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
  Logger::Destroy(DedupEngine::CustomLog::kRequestLoggerName);
  Logger::Destroy(Logger::DEFAULT_NAME);
  return failure.empty() ? 0 : 1;
}
