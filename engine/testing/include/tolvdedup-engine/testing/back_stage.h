// A fresh repository taken over for writing, with one stream, for the tests of the back
// stages; and the jobs and emit sinks those tests feed the stages with.
#pragma once

#include <sys/stat.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include <tolvkit/path/path.h>
#include <tolvkit/testing/temp_dir.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

#include <tolvdedup-engine/module/engine_state.h>
#include <tolvdedup-engine/module/module.h>
#include <tolvdedup-engine/module/stream_state.h>
#include <tolvdedup-engine/repository/file_map.h>
#include <tolvdedup-engine/repository/job.h>
#include <tolvdedup-engine/repository/opened_file.h>
#include <tolvdedup-engine/repository/repo_create.h>
#include <tolvdedup-engine/testing/small_memory_limit.h>
#include <tolvdedup-engine/util/crypto_key.h>

namespace DedupEngine::testing {

inline tolvkit::AuthInfo localOnlyAccount() {
  tolvkit::AuthInfo auth;
  auth.flags = 0;
  return auth;
}

// 32 key bytes and a stand-in wrapped form; nothing unwraps it here.
inline std::unique_ptr<CryptoKeyWrap> testKeyWrap(char fill) {
  return std::make_unique<CryptoKeyWrap>(NEW_KEY_ID, 0x5eed,
                                         std::make_unique<CryptoKey>(std::string(32, fill), std::string(512, 'w')));
}

class BackStageRepo {
 public:
  BackStageRepo(CompressAlgorithm compress, EncryptAlgorithm encrypt,
                const tolvkit::AuthInfo& auth = localOnlyAccount())
      : root(dir.file("repo")) {
    ::mkdir(root.posix_str().c_str(), 0755);
    createRepository(root, compress, encrypt);
    engine = std::make_unique<EngineState>(
        root, auth, encrypt == EncryptAlgorithm::Encrypted ? testKeyWrap('k') : nullptr, smallMemoryLimit());
    stream = std::make_unique<StreamState>(*engine, auth);
  }

  tolvkit::testing::TempDir dir;
  tolvkit::Path root;
  std::unique_ptr<EngineState> engine;
  std::unique_ptr<StreamState> stream;
};

inline std::shared_ptr<const OpenedFile> openedFile(const std::string& path, uint16_t hotId = 0) {
  return std::make_shared<const OpenedFile>(tolvkit::Path(path), nullptr, nullptr, hotId, 0, "");
}

// Collects what a stage emits, in order.
class EmittedJobs {
 public:
  EmitFn fn() {
    return [this](std::unique_ptr<Job>& job, int next) {
      targets.push_back(next);
      jobs.push_back(std::move(job));
    };
  }
  template <class T>
  T& at(size_t i) {
    return dynamic_cast<T&>(*jobs.at(i));
  }

  std::vector<std::unique_ptr<Job>> jobs;
  std::vector<int> targets;
};

// 4096 bytes of a pattern that compresses well (`fill`) or of pseudo-random bytes (seed).
inline std::unique_ptr<char[]> chunkBytes(uint32_t seed, bool compressible) {
  std::unique_ptr<char[]> data(new char[4096]);
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (size_t i = 0; i < 4096; ++i) {
    if (compressible) {
      data[i] = static_cast<char>('a' + seed % 26);
    } else {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      data[i] = static_cast<char>(x);
    }
  }
  return data;
}

}  // namespace DedupEngine::testing
