// The daemon's dedup stream against an instantly acknowledging scripted worker: 1 MiB writes of an
// image through StreamHelper::write next to the same writes on the engine's random-access file
// alone (MB/s; the time the helper's one-second wait slices stood still, per image), and the cost
// of a read that the caller-side buffers miss, through StreamHelper::read. The gap between the two
// write figures is the helper's own share. Needs the cloud stand-in for the stream's key and its
// release, so it is built with the tests.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <tolvkit/env/env.h>
#include <tolvkit/log/logger.h>
#include <tolvkit/testing/bench_size.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/api/ra_dedup_file.h>
#include <tolvdedup-engine/api/request_log.h>
#include <tolvdedup-engine/api/stream_action.h>
#include <tolvdedup-engine/repository/crypto_key_store.h>
#include <tolvdedup-engine/repository/repo_create.h>
#include <tolvdedup-engine/testing/key_standin.h>
#include <tolvdedup-engine/testing/scripted_worker.h>
#include <tolvdedup-engine/worker/module_properties.h>

#include <korvi-daemon/backup/stream_helper.h>
#include <korvi-daemon/cache/store.h>

namespace {

constexpr uint64_t kPiece = 1ull << 20;

// One stand-in, repository and scripted worker per benchmark run.
struct World {
  DedupEngine::testing::KeyStandin standin{"bench password"};
  tolvkit::testing::TempDir dir;
  const std::string root = dir.file("repo");
  std::unique_ptr<DedupEngine::testing::ScriptedWorker> worker;

  World() {
    standin.cloud().script(tolvkit::testing::CloudStandin::replyRule("/umbrixa/backup/v1/stream", 200, "{}", -1));
    std::filesystem::create_directories(tolvkit::getLogDirPath().posix_str());
    std::filesystem::create_directories(root);
    Cache::KVService::getInstance().initialize(new Cache::MemoryStore);
  }
  ~World() {
    worker.reset();
    Logger::Destroy(DedupEngine::CustomLog::kRequestLoggerName);
  }

  std::unique_ptr<Korvi::StreamHelper> helper() {
    const tolvkit::AuthInfo account = DedupEngine::testing::KeyStandin::account();
    auto stream =
        std::make_unique<Korvi::StreamHelper>(account.accountId, "bench-token", account.privateKey, account.ssoId);
    bool created = false;
    stream->createRepositoryIfNotExists(root, created);
    worker = std::make_unique<DedupEngine::testing::ScriptedWorker>(tolvkit::Path(root));
    stream->create(std::make_shared<DedupEngine::CryptoKeyStore>());
    if (!stream->waitStream(1000, 60)) throw std::runtime_error("the stream did not come up");
    return stream;
  }
};

void helperWrite(benchmark::State& state) {
  const uint64_t imageBytes = tolvkit::testing::benchSize<uint64_t>(64ull << 20, 4ull << 20);
  World world;
  auto stream = world.helper();
  const std::string data(kPiece, 'k');
  double waitedSeconds = 0;
  int image = 0;
  for (auto _ : state) {
    stream->open("a/b/" + std::to_string(++image) + "/disk_{0}.img", "", false, tolvkit::ChargeInfo::ByTransferSize);
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t offset = 0; offset < imageBytes; offset += kPiece) stream->write(offset, kPiece, data.data());
    waitedSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    stream->checkpoint(imageBytes);
    state.ResumeTiming();
  }
  stream.reset();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * imageBytes));
  state.counters["wait_slices_ms"] = benchmark::Counter(waitedSeconds * 1000 / static_cast<double>(state.iterations()));
}

void fileAloneWrite(benchmark::State& state) {
  const uint64_t imageBytes = tolvkit::testing::benchSize<uint64_t>(64ull << 20, 4ull << 20);
  World world;
  DedupEngine::createRepository(tolvkit::Path(world.root), DedupEngine::CompressAlgorithm::V2,
                                DedupEngine::EncryptAlgorithm::Encrypted);
  world.worker = std::make_unique<DedupEngine::testing::ScriptedWorker>(tolvkit::Path(world.root));
  tolvkit::AuthInfo account = DedupEngine::testing::KeyStandin::account();
  auto stream = DedupEngine::API::StreamAction::create(tolvkit::Path(world.root), account,
                                                       std::make_shared<DedupEngine::CryptoKeyStore>(),
                                                       DedupEngine::BackupFileMode::Normal);
  DedupEngine::API::StreamAction::init(stream);
  for (int i = 0; i < 60 && !DedupEngine::API::StreamAction::waitInit(stream, 1000); ++i) {}
  const std::string data(kPiece, 'k');
  int image = 0;
  for (auto _ : state) {
    DedupEngine::API::DedupFile::BeginParams params;
    params.path = tolvkit::Path("a/b/" + std::to_string(++image) + "/disk_{0}.img");
    params.osName = "Mac OS";
    DedupEngine::API::RADedupFile file(stream, params, tolvkit::ChargeInfo::ByTransferSize);
    for (uint64_t offset = 0; offset < imageBytes; offset += kPiece) {
      file.write(offset, data.data(), kPiece, DedupEngine::DataType::DATA);
      while (!file.waitWrite(1000)) {}
    }
    state.PauseTiming();
    DedupEngine::API::DedupFile::EndParams end;
    end.fileSize = imageBytes;
    file.checkpoint(end);
    while (!file.waitCheckpoint(1000)) {}
    state.ResumeTiming();
  }
  stream.reset();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * imageBytes));
}

// Every read lands on a range no buffer holds, so each asks the worker.
void helperReadMiss(benchmark::State& state) {
  World world;
  auto stream = world.helper();
  stream->open("a/b/1/disk_{0}.img", "", false, tolvkit::ChargeInfo::ByTransferSize);
  std::string buffer(kPiece, 'r');
  stream->write(0, kPiece, buffer.data());
  uint64_t offset = kPiece;
  for (auto _ : state) {
    stream->read(offset, kPiece, buffer.data());
    offset += 64 * kPiece;
  }
  stream->checkpoint(kPiece);
  stream.reset();
}

BENCHMARK(helperWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(fileAloneWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(helperReadMiss)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
