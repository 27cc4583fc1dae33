// Shared by the reader's tests: stored chunks built the way the service holds them (compressed with libzstd or
// liblz4, encrypted with OpenSSL's AES-256-CTR under the IV of their address), independently of the engine's own
// decoding, and a cloud stand-in whose restore service answers bucket data from such chunks.
#pragma once

#include <gtest/gtest.h>

#include <lz4.h>
#include <openssl/evp.h>
#include <time.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include <korvi-crypto-utils/crypto_utils.h>
#include <tolvdedup-engine/repository/composition_write.h>
#include <tolvdedup-engine/repository/file_map.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/chunk_map.h>
#include <tolvkit/fs/dir.h>
#include <tolvkit/records/transfer_info.h>
#include <tolvkit/fmt/base64.h>
#include <tolvkit/log/logger.h>
#include <tolvkit/testing/cloud_standin.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

namespace reader_test {

inline constexpr size_t kStoredChunk = 4096;

// `bytes` big-endian bytes of v.
inline void put(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// One 4096-byte chunk of plain data that differs per seed and compresses well.
inline std::string plainChunk(int seed) {
  std::string chunk(kStoredChunk, '\0');
  for (size_t i = 0; i < kStoredChunk; ++i) chunk[i] = static_cast<char>((i / 64 + seed * 31) & 0xff);
  return chunk;
}

inline std::string zstd(const std::string& plain) {
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 3));
  return out;
}

inline std::string lz4(const std::string& plain) {
  std::string out(LZ4_compressBound(static_cast<int>(plain.size())), '\0');
  out.resize(LZ4_compress_default(plain.data(), out.data(), static_cast<int>(plain.size()),
                                  static_cast<int>(out.size())));
  return out;
}

// An address map of `count` chunks from file chunk `chunk`, its first chunk at bucket 9, index idx of pool 2.
inline DedupEngine::ChunkMapRead addressRun(uint64_t chunk, uint16_t idx, uint16_t count) {
  return DedupEngine::ChunkMapRead(chunk * kStoredChunk, DedupEngine::ChunkAddress(2, 9, idx), count, 0, false);
}

// AES-256-CTR under the IV of a chunk: its 64-bit address big-endian, twice.
inline std::string encryptChunk(const std::string& key, uint64_t address, const std::string& stored) {
  unsigned char iv[16];
  for (int i = 0; i < 8; ++i) iv[i] = iv[8 + i] = static_cast<unsigned char>(address >> (56 - 8 * i));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(stored.size(), '\0');
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                    reinterpret_cast<const unsigned char*>(stored.data()), static_cast<int>(stored.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Records `path` in the repository below root as last backed up with `maps` and `size` bytes (stream 4, session 8).
inline void writeLastVersion(const tolvkit::Path& root, const std::string& path,
                             const std::vector<DedupEngine::ChunkMapRead>& maps, uint64_t size) {
  const tolvkit::Path repo = DedupEngine::Repository::getRepoPath(root);
  std::filesystem::create_directories(root.posix_str());
  tolvkit::mkdirRecursive(root, repo.relative(root));
  tolvkit::mkdirRecursive(root, DedupEngine::Repository::getCompPath(root).relative(root));
  uint64_t head = 0;
  {
    DedupEngine::CompositionWrite writer(DedupEngine::Repository::getCompPath(root), 4, 8);
    head = writer.start(0);
    for (const auto& map : maps) writer.step(map);
    Json::Value attributes(Json::objectValue);
    attributes["path"] = path;
    writer._end(true, attributes);
  }
  const tolvkit::Path fileMap = DedupEngine::getFileMapPath(repo);
  DedupEngine::FileMapWrite::createTable(fileMap);
  DedupEngine::FileMapWrite rows(fileMap, false);
  rows.insert(path, 1, {}, size, 4, 8, head, tolvkit::TransferInfo{}, "", 3);
}

// A plain-HTTP stand-in per suite, the environment that points the agents at it, a recording clock so back-off
// pauses are recorded instead of waited, and a log file per test.
class RestoreStandinTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new std::pair<std::string, std::string>(KorviTolvern::Crypto::GenerateRSAKey());
    tolvkit::testing::CloudStandin::Options options;
    options.tls = false;  // the agents open their own connections with the system CA store
    options.publicKeys = {keys_->second};
    cloud_ = new tolvkit::testing::CloudStandin(options);
    Json::Value settings;
    settings["date_skew_seconds"] = 100000000;  // requests are dated by the recording clock
    cloud_->configure(settings);
  }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
    delete keys_;
    keys_ = nullptr;
  }

  void SetUp() override {
    cloud_->clearScript();
    cloud_->clearLog();
    cloud_->control("DELETE", "restore");
    std::ofstream(dir_.file("levels")) << "default_component=7\n";
    ASSERT_EQ(Logger::Initialize(Logger::TYPE_FILE, dir_.file("reader.log"), dir_.file("levels"),
                                          "", 10, Logger::THREAD_SAFE),
              0);
  }
  void TearDown() override { Logger::Destroy(Logger::DEFAULT_NAME); }

  static tolvkit::testing::CloudStandin& cloud() { return *cloud_; }

  // An account the stand-in accepts; `token` is the restore stream's.
  static tolvkit::AuthInfo account(const std::string& token = "", int maxRetry = 0) {
    return tolvkit::AuthInfo("acct-1", keys_->first, "sso-secret-42", token, 0, maxRetry);
  }

  // Hands the restore service one stored chunk (`stored` not yet encrypted) at `address`.
  static void storeChunk(const std::string& key, uint64_t address, int kind, const std::string& stored,
                         uint64_t keyId) {
    Json::Value chunk;
    chunk["address"] = Json::UInt64(address);
    chunk["kind"] = kind;
    chunk["stored"] = tolvkit::toBase64(encryptChunk(key, address, stored), tolvkit::Base64Mode::Standard);
    chunk["key_id"] = Json::UInt64(keyId);
    cloud_->control("POST", "restore/chunks", chunk);
  }

  // The restore service's events as "call token" lines.
  static std::vector<std::string> restoreEvents() {
    std::vector<std::string> out;
    const Json::Value state = cloud_->control("GET", "restore");
    for (const Json::Value& e : state["events"]) {
      out.push_back(e["call"].asString() + " " + e["token"].asString());
    }
    return out;
  }

  std::string logText() const {
    std::ifstream in(dir_.file("reader.log"));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  static inline std::pair<std::string, std::string>* keys_ = nullptr;
  static inline tolvkit::testing::CloudStandin* cloud_ = nullptr;
  tolvkit::testing::RecordingTimeSource clock_{::time(nullptr)};
  tolvkit::testing::ScopedTimeSource installedClock_{clock_};
  tolvkit::testing::TempDir dir_;
  tolvkit::testing::ScopedEnv workspace_{"KORVI_WORKING_SPACE", dir_.path()};
  tolvkit::testing::ScopedEnv serviceUrl_{"KORVISERVICE_URL", cloud_->baseUrl()};
  tolvkit::testing::ScopedEnv swiftInternal_{"SWIFT_TOKEN_INTERNAL", std::nullopt};
};

}  // namespace reader_test
