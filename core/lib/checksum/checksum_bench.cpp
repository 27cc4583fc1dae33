// Throughput of the hot-path CRC-32 (every engine header, record block and index file)
// against its table variants, and of the digest and Base64 paths.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include <tolvkit/checksum/crc32.h>
#include <tolvkit/checksum/md5.h>
#include <tolvkit/fmt/base64.h>

namespace {

// The fixed seed makes each run measure the same bytes. Only the low 8 bits of each 32-bit number
// are kept.
std::string randomBytes(size_t n) {
  std::mt19937 gen(1);
  std::string data(n, '\0');
  for (auto& c : data) c = static_cast<char>(gen());
  return data;
}

// The buffer is built before the loop and so is not timed. Iterations times buffer size gives the
// bytes processed, from which the library derives throughput.
void BM_Crc32(benchmark::State& state) {
  const std::string data = randomBytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(crc32(0, data.data(), data.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// 64 bytes shows the cost of a short input, 4096 a medium one and 1 << 20 (1 MiB) the sustained
// rate.
BENCHMARK(BM_Crc32)->Arg(64)->Arg(4096)->Arg(1 << 20);

// The function is a template argument, so one body serves every variant with this signature. Note
// the order: the previous CRC comes last here, but first in crc32.
template <uint32_t (*Fn)(const void*, size_t, uint32_t)>
void BM_Crc32Variant(benchmark::State& state) {
  const std::string data = randomBytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Fn(data.data(), data.size(), 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK_TEMPLATE(BM_Crc32Variant, crc32_1byte)->Arg(1 << 20);
BENCHMARK_TEMPLATE(BM_Crc32Variant, crc32_8bytes)->Arg(1 << 20);
BENCHMARK_TEMPLATE(BM_Crc32Variant, crc32_4x8bytes)->Arg(1 << 20);
BENCHMARK_TEMPLATE(BM_Crc32Variant, crc32_16bytes)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_Md5(benchmark::State& state) {
  const std::string data = randomBytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tolvkit::getMD5(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Md5)->Arg(1 << 20);

// Times encoding and decoding together but counts the raw bytes once, so the figure is lower than
// that of either direction alone.
void BM_Base64RoundTrip(benchmark::State& state) {
  const std::string data = randomBytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        tolvkit::fromBase64(tolvkit::toBase64(data, tolvkit::Base64Mode::UrlSafe), tolvkit::Base64Mode::UrlSafe));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64RoundTrip)->Arg(32)->Arg(1 << 20);

void BM_Base64Encode(benchmark::State& state) {
  const std::string data = randomBytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(tolvkit::toBase64(data, static_cast<tolvkit::Base64Mode>(state.range(1))));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// The second argument is cast to Base64Mode, so both enumerator values, 0 and 1, must stay valid
// modes.
BENCHMARK(BM_Base64Encode)->Args({1 << 20, 0})->Args({1 << 20, 1});

void BM_Base64Decode(benchmark::State& state) {
  const auto mode = static_cast<tolvkit::Base64Mode>(state.range(1));
  // Encoded outside the timed loop, in the same mode that decodes it.
  const std::string text = tolvkit::toBase64(randomBytes(static_cast<size_t>(state.range(0))), mode);
  for (auto _ : state) benchmark::DoNotOptimize(tolvkit::fromBase64(text, mode));
  // Counts decoded bytes, not characters of text: 1 MiB of data is about 1.4 million characters.
  // This keeps the rate comparable with encoding.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Decode)->Args({1 << 20, 0})->Args({1 << 20, 1});

}  // namespace

BENCHMARK_MAIN();
