// One backup of a version of a synthetic image through the client API, as the daemon does, in a process of its own
// so that a test can kill the client mid-backup (the kill matrix, the tests that kill inside a checkpoint):
//   korvi-image-backup-client ROOT TARGET PATH PREVIOUS SIZE SEED VERSION UPLOADS KEY_FILE LOG_FILE
// PREVIOUS is "-" for a first version; UPLOADS is 1 or 0; KEY_FILE holds the account's private signing key.
// KORVI_WORKING_SPACE, KORVISERVICE_URL and KORVI_KEY_SERVICE_URL come from the environment. Exit status 0 when
// the version was committed, 1 with the error on standard error, 2 for a bad command line.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>

#include <tolvkit/log/logger.h>
#include <tolvkit/testing/short_sleep_time_source.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

#include <tolvdedup-engine/api/request_log.h>
#include <tolvdedup-engine/testing/image_steps.h>
#include <tolvdedup-engine/testing/synthetic_image.h>

int main(int argc, char** argv) {
  using namespace DedupEngine::testing;
  uint64_t size = 0;
  uint64_t seed = 0;
  uint64_t version = 0;
  if (argc != 11 || !parseImageNumber(argv[5], size, true) || !parseImageNumber(argv[6], seed, false) ||
      !parseImageNumber(argv[7], version, false) || (version != 1 && version != 2)) {
    std::fprintf(stderr, "usage: %s ROOT TARGET PATH PREVIOUS SIZE SEED VERSION UPLOADS KEY_FILE LOG_FILE\n", argv[0]);
    return 2;
  }
  // The launch polls the worker's status at production's pace; here it notices the start within 20 ms.
  tolvkit::testing::ShortSleepTimeSource clock;
  tolvkit::testing::ScopedTimeSource installed(clock);
  const std::string log = argv[10];
  std::ofstream(log + ".levels") << "default_component=4\n";
  Logger::Initialize(Logger::TYPE_FILE, log, log + ".levels", "", 10, Logger::THREAD_SAFE);
  int status = 0;
  try {
    std::ifstream keyFile(argv[9]);
    const std::string key((std::istreambuf_iterator<char>(keyFile)), std::istreambuf_iterator<char>());
    // Flag bit 0 lets the worker upload buckets, bit 1 talk to the backup service.
    const uint32_t flags = std::string(argv[8]) == "1" ? 3 : 2;
    ImageBackup backup;
    backup.root = tolvkit::Path(argv[1]);
    backup.account = tolvkit::AuthInfo("acct-1", key, "sso-image-backup", "", flags, 3);
    backup.target = argv[2];
    backup.path = argv[3];
    if (std::string(argv[4]) != "-") backup.previousPath = argv[4];
    backUpImage(backup, SyntheticImage(size, seed), static_cast<int>(version));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  Logger::Destroy(DedupEngine::CustomLog::kRequestLoggerName);
  Logger::Destroy(Logger::DEFAULT_NAME);
  return status;
}
