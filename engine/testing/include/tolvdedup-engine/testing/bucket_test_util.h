// Shared by the bucket metadata, reference table and chunk index tests: a temporary
// repository with its pool directories, deterministic fingerprints and raw file access.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <tolvkit/log/logger.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/repository/pool_control.h>

#include <tolvdedup-engine/testing/golden_file.h>

namespace DedupEngine::testing {

// {root}/@data/Pool and {root}/@data/@data_write/Pool, both present.
class TempPools {
 public:
  TempPools() {
    std::filesystem::create_directories(dir_.path() + "/@data/Pool");
    std::filesystem::create_directories(dir_.path() + "/@data/@data_write/Pool");
  }
  tolvkit::Path root() const { return tolvkit::Path(dir_.path()); }
  tolvkit::Path repoPool() const { return tolvkit::Path(dir_.path() + "/@data/Pool"); }
  tolvkit::Path writePool() const { return tolvkit::Path(dir_.path() + "/@data/@data_write/Pool"); }
  // A pool control whose only non-zero commit id is `commit` for `stream`.
  PoolControl control(uint8_t stream, uint64_t commit, uint64_t session = 77) const {
    PoolControl::CommitIds ids{};
    ids[stream] = commit;
    return PoolControl(root(), session, ids);
  }
  std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  tolvkit::testing::TempDir dir_;
};

// The fingerprint of chunk `chunk` of bucket `bucket`: distinct for distinct pairs
// below 256 buckets and 8192 chunks.
inline std::array<uint8_t, 32> fingerprintOf(uint64_t bucket, uint32_t chunk) {
  std::array<uint8_t, 32> fp{};
  for (uint32_t k = 0; k < 32; ++k) fp[k] = static_cast<uint8_t>((bucket * 131 + chunk * 7 + k * 29) & 0xFF);
  fp[0] = static_cast<uint8_t>(chunk);
  fp[1] = static_cast<uint8_t>(chunk >> 8);
  fp[2] = static_cast<uint8_t>(bucket);
  return fp;
}

inline std::string fingerprintsOf(uint64_t bucket, uint32_t count) {
  std::string bytes;
  bytes.reserve(size_t{count} * 32);
  for (uint32_t c = 0; c < count; ++c) {
    const auto fp = fingerprintOf(bucket, c);
    bytes.append(reinterpret_cast<const char*>(fp.data()), fp.size());
  }
  return bytes;
}

inline std::string readRange(const tolvkit::Path& path, size_t offset, size_t length) {
  return tolvkit::testing::readFile(path.posix_str()).substr(offset, length);
}

inline void writeBytes(const tolvkit::Path& path, const std::string& bytes) {
  tolvkit::testing::writeFile(path.posix_str(), bytes);
}

inline bool exists(const tolvkit::Path& path) { return std::filesystem::exists(path.posix_str()); }

inline uint64_t fileSize(const tolvkit::Path& path) { return std::filesystem::file_size(path.posix_str()); }

inline uint32_t be32(const std::string& bytes, size_t offset) {
  return uint32_t{static_cast<uint8_t>(bytes[offset])} << 24 | uint32_t{static_cast<uint8_t>(bytes[offset + 1])} << 16 |
         uint32_t{static_cast<uint8_t>(bytes[offset + 2])} << 8 | uint32_t{static_cast<uint8_t>(bytes[offset + 3])};
}

// What the engine logs while `action` runs, through a fresh log file at `logPath`.
inline std::string captureLog(const std::string& logPath, const std::function<void()>& action) {
  std::filesystem::remove(logPath);
  EXPECT_EQ(Logger::Initialize(Logger::TYPE_FILE, logPath, "", "", 10, Logger::THREAD_SAFE), 0);
  action();
  Logger::Destroy();
  std::stringstream text;
  text << std::ifstream(logPath).rdbuf();
  return text.str();
}

inline std::string goldenBytes(const std::string& name) { return readModuleGolden("repository", name); }

// The raised message ends with the text the code formats after its "[pid]file:line " prefix.
MATCHER_P(EndsWithText, text, "") { return arg.size() >= std::string(text).size() && arg.ends_with(text); }

}  // namespace DedupEngine::testing
