// Shared by the read-back and restore tests: stored chunks built the way the service holds them (compressed with
// libzstd or liblz4, encrypted with OpenSSL's AES-256-CTR under the IV of their address), independently of the
// engine's own decoding, and a cloud stand-in whose restore service answers from such chunks. A test program that
// includes this links libzstd, liblz4 and OpenSSL's libcrypto.
#pragma once

#include <gtest/gtest.h>

#include <lz4.h>
#include <openssl/evp.h>
#include <time.h>
#include <zstd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include <tolvdedup-engine/testing/key_standin.h>
#include <tolvdedup-engine/util/chunk_map.h>
#include <tolvdedup-engine/util/crypto.h>
#include <tolvkit/fmt/base64.h>
#include <tolvkit/log/logger.h>
#include <tolvkit/testing/cloud_standin.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

namespace DedupEngine::testing {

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
  out.resize(
      LZ4_compress_default(plain.data(), out.data(), static_cast<int>(plain.size()), static_cast<int>(out.size())));
  return out;
}

// A plain chunk in the stored form `kind`: 1 LZ4, 2 Zstandard, any other as is.
inline std::string storedAs(uint8_t kind, const std::string& plain) {
  if (kind == 1) return lz4(plain);
  if (kind == 2) return zstd(plain);
  return plain;
}

// An address map of `count` chunks from file chunk `chunk`, its first chunk at bucket 9, index idx of pool 2.
inline ChunkMapRead addressRun(uint64_t chunk, uint16_t idx, uint16_t count) {
  return ChunkMapRead(chunk * kStoredChunk, ChunkAddress(2, 9, idx), count, 0, false);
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

// One run of a read-result payload: its chunk map's first file chunk, first chunk index (pool 2, bucket 9),
// repeat count and data key, and the unit's chunks as stored (kind 0 as is, 1 LZ4, 2 Zstandard; not yet encrypted).
struct StoredRun {
  uint64_t firstChunk = 0;
  uint16_t firstIdx = 0;
  uint16_t repeat = 0;
  uint64_t keyId = 0;
  std::vector<std::pair<uint8_t, std::string>> unit;
};

// The restore service's read-result payload of `runs`, each chunk encrypted under `key` and its address.
inline std::string readPayload(const std::string& key, const std::vector<StoredRun>& runs) {
  std::string meta;
  std::string data;
  for (const StoredRun& run : runs) {
    put(meta, run.firstChunk, 8);  // type 0: an address map
    put(meta, ChunkAddress(2, 9, run.firstIdx).value(), 8);
    put(meta, uint64_t(run.unit.size()) << 16 | run.repeat, 4);
    put(meta, run.keyId, 8);
    for (size_t i = 0; i < run.unit.size(); ++i) {
      const auto& [kind, stored] = run.unit[i];
      put(meta, uint64_t{kind} << 13 | (kind == 0 ? kStoredChunk : stored.size()), 2);
      data += encryptChunk(key, ChunkAddress(2, 9, static_cast<uint16_t>(run.firstIdx + i)).value(), stored);
    }
  }
  std::string out;
  put(out, meta.size(), 4);
  return out + meta + data;
}

// A plain-HTTP stand-in per suite, the environment that points the agents at it, a recording clock so back-off
// pauses are recorded instead of waited, and a log file per test.
class RestoreStandinTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = &standinSigningKeys();
    cloud_ = startSignedStandin().release();
  }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }

  void SetUp() override {
    cloud_->clearScript();
    cloud_->clearLog();
    cloud_->control("DELETE", "restore");
    std::ofstream(dir_.file("levels")) << "default_component=7\n";
    ASSERT_EQ(Logger::Initialize(Logger::TYPE_FILE, dir_.file("reader.log"), dir_.file("levels"), "", 10,
                                 Logger::THREAD_SAFE),
              0);
  }
  void TearDown() override { Logger::Destroy(Logger::DEFAULT_NAME); }

  static tolvkit::testing::CloudStandin& cloud() { return *cloud_; }

  // An account the stand-in accepts; `token` is the restore stream's.
  static tolvkit::AuthInfo account(const std::string& token = "", int maxRetry = 0) {
    return tolvkit::AuthInfo("acct-1", keys_->first, "sso-secret-42", token, 0, maxRetry);
  }

  // The next `times` requests `method path` (with `query` parameters, when given) answer 200 with `field`: "json"
  // (a JSON value) or "body_base64" (binary bytes, base64).
  static void scriptReply(const std::string& method, const std::string& path, const std::string& field,
                          const Json::Value& value, const Json::Value& query = Json::Value(), int times = 1) {
    Json::Value rule;
    rule["method"] = method;
    rule["path"] = path;
    if (!query.isNull()) rule["query"] = query;
    rule["status"] = 200;
    rule[field] = value;
    rule["times"] = times;
    cloud_->script(rule);
  }

  // The next `times` data-key requests answer `dataKey` as key `id`, wrapped under the account's key pair (the
  // signing pair; RSA-OAEP, default digest).
  static void scriptDataKey(uint64_t id, const std::string& dataKey, int times = 1) {
    Json::Value key;
    key["id"] = Json::UInt64(id);
    key["data"] = tolvkit::toBase64(RSAEncrypt(dataKey, keys_->second, false), tolvkit::Base64Mode::Standard);
    Json::Value keys(Json::arrayValue);
    keys.append(key);
    scriptReply("GET", "/umbrixa/restore/v1/stream/enc-datakey", "json", keys, Json::Value(), times);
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

  static inline const std::pair<std::string, std::string>* keys_ = nullptr;
  static inline tolvkit::testing::CloudStandin* cloud_ = nullptr;
  tolvkit::testing::RecordingTimeSource clock_{::time(nullptr)};
  tolvkit::testing::ScopedTimeSource installedClock_{clock_};
  tolvkit::testing::TempDir dir_;
  tolvkit::testing::ScopedEnv workspace_{"KORVI_WORKING_SPACE", dir_.path()};
  tolvkit::testing::ScopedEnv serviceUrl_{"KORVISERVICE_URL", cloud_->baseUrl()};
  tolvkit::testing::ScopedEnv swiftInternal_{"SWIFT_TOKEN_INTERNAL", std::nullopt};
};

}  // namespace DedupEngine::testing
