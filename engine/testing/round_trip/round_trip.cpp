#include <tolvdedup-engine/testing/round_trip.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <json/value.h>

#include <korvi-crypto-utils/crypto_utils.h>
#include <tolvkit/env/env.h>
#include <tolvkit/log/logger.h>
#include <tolvkit/path/path.h>
#include <tolvkit/platform/process_table.h>
#include <tolvkit/process/process_utils.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/records/charge_info.h>
#include <tolvkit/scoped_resource/scoped_fd.h>
#include <tolvkit/testing/cloud_standin.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

#include <tolvdedup-engine/api/request_log.h>
#include <tolvdedup-engine/repository/repo_create.h>
#include <tolvdedup-engine/testing/image_steps.h>
#include <tolvdedup-engine/testing/synthetic_image.h>
#include <tolvdedup-engine/worker/module_properties.h>

namespace DedupEngine::testing {

namespace {

constexpr char kPassword[] = "round trip password";
constexpr char kTarget[] = "tgt-round-trip";
// Flag bit 0 lets the worker upload buckets, bit 1 talk to the backup service.
constexpr uint32_t kUploadsOn = 3;
// Binary 10 against 11 above: with uploads off the worker still talks to the backup service.
constexpr uint32_t kUploadsOff = 2;

// "<volume>/<disk>/<version>/<name>.img", the form the daemon names its images in.
std::string imagePath(int version) { return "korvi/disk0/" + std::to_string(version) + "/disk.img"; }

// The steady clock does not jump when the system time is set, so a duration cannot come out
// negative.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A running total for the whole process; measure() subtracts the reading from the step's start.
double ownCpuSeconds() { return tolvkit::platform::currentProcessTable().resourceUsage(::getpid()).cpuSeconds; }

tolvkit::AuthInfo roundTripAccount(const std::string& privateKey, bool uploads) {
  return tolvkit::AuthInfo("acct-1", privateKey, "sso-round-trip", "", uploads ? kUploadsOn : kUploadsOff, 3);
}

// The constructor writes to these two paths and the child programs get them as arguments, so both
// sides take them from here.
std::string accountKeyFile(const std::string& folder) { return folder + "/account.key"; }
std::string passwordFile(const std::string& folder) { return folder + "/restore.password"; }

// CPU seconds of the children this process has reaped.
double reapedChildrenCpuSeconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  // Seconds and microseconds are summed apart: user 1 s 600000 us and system 0 s 700000 us give 1
  // + 1.3 = 2.3.
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Mode 0600 counts only when the file is created; O_TRUNC keeps the tail of a longer earlier text
// from staying behind.
void writeSecretFile(const std::string& path, const std::string& text) {
  tolvkit::ScopedFd file{tolvkit::Path(path), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600};
  file.write(text.data(), text.size());
}

}  // namespace

// Picks /dev/shm only when half of its free room holds the image: a 1 GiB image needs 2 GiB free.
// Halving the room, not doubling the size, cannot overflow for a huge image.
std::string objectsFolderInMemory(uint64_t imageSize) {
  struct statvfs fs {};
  if (::statvfs("/dev/shm", &fs) != 0) return "";
  // f_bavail counts blocks of f_frsize bytes; the cast makes the product 64 bits wide even where
  // the fields are narrower.
  const uint64_t room = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
  return room / 2 >= imageSize ? "/dev/shm" : "";
}

struct RoundTrip::Impl {
  explicit Impl(Options o)
      : options(std::move(o)),
        image(options.imageSize, options.seed),
        root(options.folder + "/repo"),
        workspace("KORVI_WORKING_SPACE", options.folder + "/workspace"),
        keys(KorviTolvern::Crypto::GenerateRSAKey()),
        cloud(standinOptions(keys.second, options.objectsParent)),
        serviceUrl("KORVISERVICE_URL", cloud.baseUrl()),
        keyServiceUrl("KORVI_KEY_SERVICE_URL", cloud.baseUrl()),
        swiftInternal("SWIFT_TOKEN_INTERNAL", std::nullopt) {
    // Configured ahead of the keys/account request below, which has the account's keys made.
    Json::Value settings;
    settings["key_password"] = kPassword;
    settings["key_iteration"] = 1000;
    cloud.configure(settings);
    // The account's keys exist before its first backup: their making is not the backup's time.
    cloud.control("GET", "keys/account");
    std::filesystem::create_directories(tolvkit::getLogDirPath().posix_str());
    // The unnamed stream closes at the end of this statement, so the levels are on disk before the
    // logger is given their path.
    std::ofstream(options.folder + "/levels") << "default_component=4\n";
    Logger::Initialize(Logger::TYPE_FILE, options.folder + "/client.log", options.folder + "/levels", "", 10,
                       Logger::THREAD_SAFE);
    std::filesystem::create_directories(root.posix_str());
    createRepository(root, CompressAlgorithm::V2, EncryptAlgorithm::Encrypted);
    account = roundTripAccount(keys.first, options.uploads);
    // A client in another process signs with the same key; a restore there decrypts with the same password.
    writeSecretFile(accountKeyFile(options.folder), keys.first);
    writeSecretFile(passwordFile(options.folder), kPassword);
  }
  ~Impl() {
    // Streams log their requests to a logger of the process that outlives them.
    Logger::Destroy(CustomLog::kRequestLoggerName);
    Logger::Destroy(Logger::DEFAULT_NAME);
  }

  // Static because it is called from the initialiser list, when the members after `cloud` do not
  // exist yet.
  static tolvkit::testing::CloudStandin::Options standinOptions(const std::string& publicKey,
                                                                const std::string& objectsParent) {
    tolvkit::testing::CloudStandin::Options o;
    // The agents open their own connections and cannot be handed the stand-in's CA.
    o.tls = false;
    // The public half of the pair whose private half signs for `account`.
    o.publicKeys = {publicKey};
    o.objectsParent = objectsParent;
    return o;
  }

  // Counted by the stand-in: its log keeps the newest requests only.
  uint64_t uploadedBytes() const { return cloud.logTotals().uploadedBytes; }

  // Version 1 has no previous image; version 2 names version 1's path as its predecessor. The
  // worker's figures reach `step` through the callback, not through the return value.
  void backUp(int version, Step& step) {
    const std::string previous = version > 1 ? imagePath(version - 1) : "";
    const int worker =
        backUpImage({root, account, kTarget, imagePath(version), previous}, image, version, [&](int pid) {
          // The worker ends with its last stream: its figures are read while it still runs.
          const auto usage = tolvkit::platform::currentProcessTable().resourceUsage(pid);
          step.workerCpuSeconds = usage.cpuSeconds;
          step.workerPeakRss = usage.peakResident;
        });
    // The next version starts a worker of its own, so that each backup's figures are its own.
    // Nobody here reaps it (it was let go at its start): wait for its end, not its reaping.
    tolvkit::process::waitForEnd(worker, 60000);
  }

  // Restores a version into a scratch file; the comparison with the image after `restored()` is not the
  // restore's time.
  std::string restoreAndCompare(int version, Step& step, const std::function<void()>& restored) {
    // Each version is restored to this same path, so the file is removed again before the method
    // returns.
    const std::string scratch = options.folder + "/restored.img";
    std::string failure;
    // With uploads off, the cached data keys must be in the repository folder before a restore
    // from it. One success serves later versions too; a failure skips this restore and leaves the
    // flag unset, so the next one tries again.
    if (!options.uploads && !keysStored) {
      failure = storeCachedDataKeys(root, options.folder + "/key-stage");
      keysStored = failure.empty();
    }
    if (failure.empty()) {
      if (options.restoreInOwnProcess) {
        failure = restoreInChild(version, scratch, step);
      } else {
        failure = options.uploads
                      ? restoreFromStandinInto(account, kPassword, image.size(), imagePath(version), scratch)
                      : restoreFromFolderInto(root, account, kPassword, image.size(), imagePath(version), scratch);
      }
    }
    // Called after a failed restore too; it stops the clock before the image is compared.
    restored();
    if (failure.empty()) failure = compareWithFile(image, version, scratch);
    // A scratch file that was never made is no error here: remove() just returns false.
    std::filesystem::remove(scratch);
    return failure;
  }

  // The restore by korvi-image-restore-client; its CPU and its own peak go into `step`.
  std::string restoreInChild(int version, const std::string& scratch, Step& step) {
    const std::string peakFile = options.folder + "/restore.peak";
    const std::string output = options.folder + "/restore.out";
    // What an earlier restore left must go first, or a child that dies early would seem to have
    // written that peak and output.
    std::filesystem::remove(peakFile);
    std::filesystem::remove(output);
    tolvkit::process::SubProcess child(
        tolvkit::Path::exePath().dirname().join("korvi-image-restore-client"),
        {root.posix_str(), imagePath(version), std::to_string(image.size()), options.uploads ? "1" : "0",
         accountKeyFile(options.folder), passwordFile(options.folder), scratch, peakFile,
         options.folder + "/restore-process.log"});
    // Hands on the service addresses and the working space that Impl set in this process's
    // environment.
    child.keepEnv(true);
    child.setStdOutput(tolvkit::Path(output), 0);
    child.setStdError(tolvkit::Path(output), 0);
    // The total covers all children reaped so far, so only the difference around call() belongs to
    // this one: 3.0 s before and 4.2 s after make 1.2 s.
    const double cpu = reapedChildrenCpuSeconds();
    const int status = child.call();
    step.cpuSeconds = reapedChildrenCpuSeconds() - cpu;
    // Without a peak file the extraction fails and leaves step.peakRss as it was.
    std::ifstream(peakFile) >> step.peakRss;
    // `status` is a wait status, not an exit code: exit code 1 appears as 256 in the message
    // below.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    std::ifstream said(output);
    // The extra parentheses keep this from being parsed as the declaration of a function.
    const std::string text((std::istreambuf_iterator<char>(said)), std::istreambuf_iterator<char>());
    return "korvi-image-restore-client ended with status " + std::to_string(status) + ": " + text;
  }

  Options options;
  SyntheticImage image;
  tolvkit::Path root;
  tolvkit::testing::ScopedEnv workspace;
  std::pair<std::string, std::string> keys;  // the account's signing pair (private, public)
  tolvkit::testing::CloudStandin cloud;
  tolvkit::testing::ScopedEnv serviceUrl;
  tolvkit::testing::ScopedEnv keyServiceUrl;
  tolvkit::testing::ScopedEnv swiftInternal;
  tolvkit::AuthInfo account;
  // The newest version backed up without an error; it limits both the next backup and the
  // restores.
  int backedUp = 0;
  bool keysStored = false;
};

RoundTrip::RoundTrip(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Defined here, where Impl is complete, because unique_ptr has to delete it.
RoundTrip::~RoundTrip() = default;

namespace {

// Runs `body` as one step: its wall and CPU time up to the `stop` it calls (or its end), the repository after it
// and its uploads; an error fails it.
template <class Body>
RoundTrip::Step measure(const std::string& name, int version, uint64_t bytes, const std::string& repository,
                        tolvkit::testing::CloudStandin& cloud, const std::function<uint64_t()>& uploaded, Body body) {
  RoundTrip::Step step;
  step.name = name + " v" + std::to_string(version);
  step.version = version;
  step.bytes = bytes;
  cloud.clearLog();
  // The peak is a high-water mark: unless it is restarted, an earlier and larger step would show
  // in this one. If that fails, ownPeak stays 0.
  const bool peakRestarted = tolvkit::platform::restartOwnPeakResident();
  const auto start = std::chrono::steady_clock::now();
  const double cpu = ownCpuSeconds();
  bool stopped = false;
  double ownCpu = 0;
  uint64_t ownPeak = 0;
  // Only the first call counts. When a restore ends after 2 s and its comparison after 5 s, the
  // call from the body fixes 2 s and the one after the try block changes nothing.
  const std::function<void()> stop = [&] {
    if (stopped) return;
    stopped = true;
    step.wallSeconds = secondsSince(start);
    ownCpu = ownCpuSeconds() - cpu;
    if (peakRestarted) ownPeak = tolvkit::platform::currentProcessTable().resourceUsage(::getpid()).peakResident;
  };
  try {
    step.detail = body(step, stop);
  } catch (const std::exception& e) {
    step.detail = e.what();
  }
  stop();
  // A body that ran the step in a process of its own gave that process's figures.
  if (step.peakRss == 0) {
    step.cpuSeconds = ownCpu;
    step.peakRss = ownPeak;
  }
  step.ok = step.detail.empty();
  // Measured after stop(), so walking the repository is not part of the step's time.
  step.repositoryBytes = diskBytes(repository);
  step.uploadedBytes = uploaded();
  return step;
}

}  // namespace

RoundTrip::Step RoundTrip::backUp(int version) {
  Impl& d = *impl_;
  // The body never calls `stop`, so the wall time includes the wait for the worker's end.
  return measure(
      "backup", version, d.image.size(), d.root.posix_str(), d.cloud, [&] { return d.uploadedBytes(); },
      [&](Step& step, const std::function<void()>&) -> std::string {
        // With nothing backed up, version 2 is refused since 2 is not 0 + 1; after version 2
        // nothing may follow.
        if (version != d.backedUp + 1 || version > 2) {
          return "version " + std::to_string(version) + " cannot follow version " + std::to_string(d.backedUp);
        }
        d.backUp(version, step);
        // Not reached when the backup throws, so the same version can be tried again.
        d.backedUp = version;
        return "";
      });
}

RoundTrip::Step RoundTrip::restore(int version) {
  Impl& d = *impl_;
  const std::string name = d.options.uploads ? "restore from the stand-in" : "restore from the folder";
  return measure(
      name, version, d.image.size(), d.root.posix_str(), d.cloud, [&] { return d.uploadedBytes(); },
      [&](Step& step, const std::function<void()>& restored) -> std::string {
        if (version < 1 || version > d.backedUp) return "version " + std::to_string(version) + " not backed up";
        return d.restoreAndCompare(version, step, restored);
      });
}

tolvkit::testing::CloudStandin& RoundTrip::cloud() { return impl_->cloud; }

std::string RoundTrip::workerLog() const { return tolvkit::getLogDirPath().join("dedup-engine.log").posix_str(); }

// Only prepares the process; starting it is up to the caller. A "-" argument stands for no
// previous version.
tolvkit::process::SubProcess RoundTrip::clientProcess(int version) const {
  const Options& o = impl_->options;
  tolvkit::process::SubProcess client(
      tolvkit::Path::exePath().dirname().join("korvi-image-backup-client"),
      {impl_->root.posix_str(), kTarget, imagePath(version), version > 1 ? imagePath(version - 1) : "-",
       std::to_string(o.imageSize), std::to_string(o.seed), std::to_string(version), o.uploads ? "1" : "0",
       accountKeyFile(o.folder), o.folder + "/client-process.log"});
  client.keepEnv(true);
  client.setStdOutput(tolvkit::Path(o.folder + "/client.out"), 0);
  client.setStdError(tolvkit::Path(o.folder + "/client.out"), 0);
  return client;
}

// Both backups come first, so version 1 is restored from a repository that version 2 has since
// been added to. A failed backup ends the run, while a failed restore still lets the other one
// run.
bool RoundTrip::run(const Report& report) {
  bool ok = true;
  for (int version = 1; version <= 2; ++version) {
    const Step step = backUp(version);
    report(step);
    if (!step.ok) return false;
  }
  for (int version = 1; version <= 2; ++version) {
    const Step step = restore(version);
    report(step);
    ok = ok && step.ok;
  }
  return ok;
}

// A 64 MiB image in 2 s shows 32.0 MiB/s; a time of zero shows 0.0 instead of dividing by it. The
// detail is appended outside the fixed buffer, so a long error text is not cut.
std::string RoundTrip::describe(const Step& step) {
  const double mib = static_cast<double>(step.bytes) / (1 << 20);
  char line[512];
  std::snprintf(
      line, sizeof(line), "%-30s %-6s %8.2f s %8.1f MiB/s  cpu %7.2f s  repository %8.1f MiB  uploaded %8.1f MiB",
      step.name.c_str(), step.ok ? "ok" : "FAILED", step.wallSeconds,
      step.wallSeconds > 0 ? mib / step.wallSeconds : 0.0, step.cpuSeconds + step.workerCpuSeconds,
      static_cast<double>(step.repositoryBytes) / (1 << 20), static_cast<double>(step.uploadedBytes) / (1 << 20));
  return step.ok ? line : std::string(line) + "\n    " + step.detail;
}

}  // namespace DedupEngine::testing
