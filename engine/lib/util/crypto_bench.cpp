// Per-chunk AES-256-CTR as the pipeline and the readers run it: 4096-byte chunks, each
// under the counter block of its own address, a context per chunk or one reused cipher
// per key. Compared with OpenSSL driven directly
// (a context and cipher lookup per chunk, one context re-keyed per chunk with only the
// IV changing, and one bulk pass, the figure `openssl speed -evp aes-256-ctr` gives).
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include <tolvdedup-engine/repository/bucket_file.h>
#include <tolvdedup-engine/util/chunk_address.h>
#include <tolvdedup-engine/util/crypto.h>

namespace {

constexpr size_t CHUNK = 4096;
constexpr size_t CHUNKS = 256;  // one megabyte per iteration

struct Data {
  std::vector<char> plain = std::vector<char>(CHUNK * CHUNKS);
  std::vector<char> out = std::vector<char>(CHUNK * CHUNKS);
  unsigned char key[32];
  Data() {
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 31 + (i >> 12));
    for (unsigned i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i * 7 + 3);
  }
};

void ivOf(size_t chunk, unsigned char (&iv)[16]) {
  DedupEngine::getInitialVector(DedupEngine::ChunkAddress(1, 42, static_cast<uint16_t>(chunk)), iv);
}

void setBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(CHUNK * CHUNKS));
}

// The engine's decryption into the caller's buffer (the readers' path).
void BM_EngineChunkDecrypt(benchmark::State& state) {
  Data d;
  unsigned char iv[16];
  for (auto _ : state) {
    for (size_t c = 0; c < CHUNKS; ++c) {
      ivOf(c, iv);
      DedupEngine::aes256CtrDecrypt(d.plain.data() + c * CHUNK, CHUNK, d.key, iv, d.out.data() + c * CHUNK);
    }
    benchmark::DoNotOptimize(d.out.data());
  }
  setBytes(state);
}
BENCHMARK(BM_EngineChunkDecrypt);

// One engine cipher per key: each chunk only sets its counter block.
void BM_EngineChunkCipherReused(benchmark::State& state) {
  Data d;
  unsigned char iv[16];
  DedupEngine::Aes256CtrCipher cipher(d.key, false);
  for (auto _ : state) {
    for (size_t c = 0; c < CHUNKS; ++c) {
      ivOf(c, iv);
      cipher.run(d.plain.data() + c * CHUNK, CHUNK, iv, d.out.data() + c * CHUNK);
    }
    benchmark::DoNotOptimize(d.out.data());
  }
  setBytes(state);
}
BENCHMARK(BM_EngineChunkCipherReused);

// The engine's encryption into a new buffer per chunk (the pipeline's path).
void BM_EngineChunkEncrypt(benchmark::State& state) {
  Data d;
  unsigned char iv[16];
  for (auto _ : state) {
    for (size_t c = 0; c < CHUNKS; ++c) {
      ivOf(c, iv);
      benchmark::DoNotOptimize(DedupEngine::aes256CtrEncrypt(d.plain.data() + c * CHUNK, CHUNK, d.key, iv));
    }
  }
  setBytes(state);
}
BENCHMARK(BM_EngineChunkEncrypt);

// A context per chunk with the built-in cipher constant: OpenSSL 3 looks the algorithm
// up in its provider tables at every init.
void BM_OpenSslContextPerChunk(benchmark::State& state) {
  Data d;
  unsigned char iv[16];
  for (auto _ : state) {
    for (size_t c = 0; c < CHUNKS; ++c) {
      ivOf(c, iv);
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      int n = 0;
      EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, d.key, iv);
      EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(d.out.data() + c * CHUNK), &n,
                        reinterpret_cast<const unsigned char*>(d.plain.data() + c * CHUNK), CHUNK);
      EVP_CIPHER_CTX_free(ctx);
    }
    benchmark::DoNotOptimize(d.out.data());
  }
  setBytes(state);
}
BENCHMARK(BM_OpenSslContextPerChunk);

// One context keyed once; each chunk only sets its IV.
void BM_OpenSslReusedContext(benchmark::State& state) {
  Data d;
  unsigned char iv[16];
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, cipher, nullptr, d.key, nullptr);
  for (auto _ : state) {
    for (size_t c = 0; c < CHUNKS; ++c) {
      ivOf(c, iv);
      int n = 0;
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
      EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(d.out.data() + c * CHUNK), &n,
                        reinterpret_cast<const unsigned char*>(d.plain.data() + c * CHUNK), CHUNK);
    }
    benchmark::DoNotOptimize(d.out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  setBytes(state);
}
BENCHMARK(BM_OpenSslReusedContext);

// The whole megabyte in one pass: the cipher's own speed on this machine.
void BM_OpenSslBulk(benchmark::State& state) {
  Data d;
  unsigned char iv[16];
  ivOf(0, iv);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, d.key, iv);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(d.out.data()), &n,
                      reinterpret_cast<const unsigned char*>(d.plain.data()), static_cast<int>(d.plain.size()));
    benchmark::DoNotOptimize(d.out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  setBytes(state);
}
BENCHMARK(BM_OpenSslBulk);

}  // namespace

BENCHMARK_MAIN();
