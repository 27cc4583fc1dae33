// The worker's side of CMD_WRITE_SHM: the bytes of a full 2 MiB slot copied out of the segment into the
// 4096-byte chunks of ordered file jobs, for data records, zero runs and the chunk records of mode 1. The
// figure is bytes of file per second; the jobs are dropped where the chain would take them.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <tolvkit/testing/bench_size.h>

#include <tolvdedup-engine/repository/file_map.h>
#include <tolvdedup-engine/repository/opened_file.h>
#include <tolvdedup-engine/util/chunk_map.h>
#include <tolvdedup-engine/worker/protocol/protocol.h>

#include "file_job_writer.h"

namespace {

using DedupEngine::CHUNK_SIZE;
using DedupEngine::DataType;
using DedupEngine::Worker::FileJobWriter;

uint64_t slotBytes() { return tolvkit::testing::benchSize<uint64_t>(DedupEngine::SIZE_SHM_MEM_SLOT, 16 * CHUNK_SIZE); }

std::vector<char> randomBytes(size_t size) {
  std::vector<char> bytes(size);
  std::mt19937_64 random(11);
  for (auto& b : bytes) b = static_cast<char>(random());
  return bytes;
}

FileJobWriter::Record record(uint64_t offset, uint64_t length, DataType type) {
  FileJobWriter::Record r;
  r.offset = static_cast<int64_t>(offset);
  r.length = static_cast<int64_t>(length);
  r.dataType = type;
  return r;
}

// One file written slot after slot, each slot one record; `data` holds the slot's bytes.
void runSlots(benchmark::State& state, DataType type, const std::vector<char>& data, uint64_t fileBytesPerSlot,
              bool chunkRecords) {
  FileJobWriter writer([](std::unique_ptr<DedupEngine::OrderedFileJob>) { return false; });
  writer.open(std::make_shared<DedupEngine::OpenedFile>(tolvkit::Path("bench/file"), nullptr, nullptr, 0, 0, "t"));
  uint64_t offset = 0;
  for (auto _ : state) {
    const FileJobWriter::Record r = record(offset, chunkRecords ? data.size() : fileBytesPerSlot, type);
    benchmark::DoNotOptimize(chunkRecords ? writer.processCompressedChunkData(r, data.data())
                                          : writer.processData(r, data.data()));
    offset += fileBytesPerSlot;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fileBytesPerSlot));
}

void BM_DataSlotIntoJobs(benchmark::State& state) {
  const std::vector<char> slot = randomBytes(slotBytes());
  runSlots(state, DataType::DATA, slot, slot.size(), false);
}
BENCHMARK(BM_DataSlotIntoJobs);

void BM_ZeroRunIntoJobs(benchmark::State& state) { runSlots(state, DataType::ZERO, {}, slotBytes(), false); }
BENCHMARK(BM_ZeroRunIntoJobs);

// Entries of the compressed chunk stream, as the client of mode 1 fills a slot: every chunk at half its size.
void BM_ChunkRecordsIntoJobs(benchmark::State& state) {
  const uint64_t chunks = slotBytes() / CHUNK_SIZE;
  const std::vector<char> payload = randomBytes(CHUNK_SIZE / 2);
  std::string stream;
  for (uint64_t i = 0; i < chunks; ++i) {
    std::string fingerprint(32, static_cast<char>(i));
    const auto length = static_cast<uint16_t>(payload.size());
    stream += fingerprint;
    stream.append(reinterpret_cast<const char*>(&length), sizeof length);
    stream.append(payload.data(), payload.size());
  }
  const std::vector<char> slot(stream.begin(), stream.end());
  runSlots(state, DataType::DATA, slot, chunks * CHUNK_SIZE, true);
}
BENCHMARK(BM_ChunkRecordsIntoJobs);

}  // namespace

BENCHMARK_MAIN();
