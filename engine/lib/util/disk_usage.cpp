#include <tolvdedup-engine/util/disk_usage.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <string>

#include <tolvkit/exception/classes.h>
#include <tolvkit/log/log.h>
#include <tolvkit/os/file_io.h>

#include <tolvdedup-engine/util/file_util.h>

namespace DedupEngine {

namespace ex = tolvkit::exception;

namespace {

constexpr uint64_t kMeasureInterval = 1073741824ULL;
constexpr uint64_t kDefaultNoSpaceThreshold = 1073741824ULL;
constexpr const char* kThresholdVariable = "TOLVKIT_NO_SPACE_THRESHOLD";

uint64_t readNoSpaceThreshold() {
  const char* text = std::getenv(kThresholdVariable);
  if (text == nullptr) return kDefaultNoSpaceThreshold;
  const std::string value(text);
  uint64_t threshold = 0;
  const char* end = value.data() + value.size();
  auto [last, error] = std::from_chars(value.data(), end, threshold);
  if (value.empty() || error != std::errc() || last != end) {
    TOLV_THROW(ex::InvalidArgument, "invalid %s[%s]", kThresholdVariable, value.c_str());
  }
  return threshold;
}

// A failed query must not stop a backup, so it reads as unlimited space.
uint64_t availableSpace(const tolvkit::Path& path) {
  try {
    return tolvkit::os::statDisk(path).second;
  } catch (const std::exception& e) {
    TOLV_LOG_WARN("available space of [%s] unknown: %s", path.posix_str().c_str(), e.what());
    return UINT64_MAX;
  }
}

}  // namespace

struct DiskUsage::impl {
  tolvkit::Path path;
  uint64_t initialAvailable = 0;
  uint64_t written = 0;
  uint64_t sinceLastCheck = 0;
  uint64_t noSpaceThreshold = 0;
  std::list<tolvkit::Path> observePaths;

  void logObservation() const {
    if (observePaths.empty()) return;
    TOLV_LOG_ERROR("Disk usage observation:");
    for (const auto& observed : observePaths) {
      uint64_t size = 0;
      try {
        size = du(observed);
      } catch (const std::exception&) {
        continue;
      }
      TOLV_LOG_ERROR("---%s: %llu", observed.posix_str().c_str(), static_cast<unsigned long long>(size));
    }
  }

  // A full volume is logged with the observation list and raised; room resets the count.
  void measure() {
    const uint64_t current = availableSpace(path);
    if (current < noSpaceThreshold) {
      const auto initialArg = static_cast<unsigned long long>(initialAvailable);
      const auto currentArg = static_cast<unsigned long long>(current);
      const auto writtenArg = static_cast<long long>(written);
      TOLV_LOG_ERROR(
          "disk no enough space. Initial available space [%llu], current available space [%llu], backup written "
          "size [%lld].",
          initialArg, currentArg, writtenArg);
      logObservation();
      TOLV_THROW(ex::NoSpace,
                 "disk no enough space. Initial available space [%llu], current available space [%llu], backup "
                 "written size [%lld].",
                 initialArg, currentArg, writtenArg);
    }
    sinceLastCheck = 0;
  }
};

DiskUsage::DiskUsage(const tolvkit::Path& path) : impl_(std::make_unique<impl>()) {
  impl_->path = path;
  impl_->noSpaceThreshold = readNoSpaceThreshold();
  impl_->initialAvailable = availableSpace(path);
  TOLV_LOG_ERROR("_initialAvailableSpace[%lld], _noSpaceThreshold[%lld].",
                 static_cast<long long>(impl_->initialAvailable), static_cast<long long>(impl_->noSpaceThreshold));
}

DiskUsage::~DiskUsage() = default;
DiskUsage::DiskUsage(DiskUsage&&) noexcept = default;
DiskUsage& DiskUsage::operator=(DiskUsage&&) noexcept = default;

void DiskUsage::updateAndCheckAvailableSpace(uint64_t size, DataType type) {
  if (!impl_) TOLV_THROW(ex::InvalidArgument, "DiskUsage is not init!");
  if (type == DataType::DATA) {
    impl_->written += size;
    impl_->sinceLastCheck += size;
  }
  if (impl_->sinceLastCheck < kMeasureInterval) return;
  impl_->measure();
}

void DiskUsage::checkAvailableSpace() const {
  if (!impl_) TOLV_THROW(ex::InvalidArgument, "DiskUsage is not init!");
  impl_->measure();
}

void DiskUsage::setObservePaths(const std::list<tolvkit::Path>& paths) {
  if (impl_) impl_->observePaths = paths;
}

void DiskUsage::logObservePathsDiskUsage() const {
  if (impl_) impl_->logObservation();
}

}  // namespace DedupEngine
