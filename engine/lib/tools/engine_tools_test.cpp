#include <tolvdedup-engine/tools/engine_tools.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <tolvkit/fmt/base64.h>
#include <tolvkit/log/logger.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/scoped_resource/scoped_shared_mem.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/api/dedup_file.h>
#include <tolvdedup-engine/api/stream_action.h>
#include <tolvdedup-engine/repository/bucket_file.h>
#include <tolvdedup-engine/repository/repo_create.h>
#include <tolvdedup-engine/test_support/backup_task.h>
#include <tolvdedup-engine/util/chunk.h>
#include <tolvdedup-engine/util/chunk_map.h>
#include <tolvdedup-engine/util/segment_info.h>
#include <tolvdedup-engine/worker/worker_lock.h>

#include <tolvdedup-engine/testing/real_worker_world.h>

namespace {

using namespace DedupEngine;
using tolvkit::testing::TempDir;

const std::vector<std::string> kAllLabels = {"DATA",          "CHUNKING",       "BUFFER_CHUNK", "LAST_DEDUPING",
                                             "DEDUPING",      "ADDRESSING",     "COMPRESSING",  "BUFFER_COMPRESS",
                                             "ENCRYPTING",    "BUFFER_ENCRYPT", "BUCKETING",    "UPLOADING",
                                             "BUFFER_UPLOAD", "KORVIUPDATING",  "COMPOSITION"};

std::vector<std::string> labelsWithout(const std::vector<std::string>& left) {
  std::vector<std::string> labels;
  for (const std::string& label : kAllLabels) {
    if (std::find(left.begin(), left.end(), label) == left.end()) labels.push_back(label);
  }
  return labels;
}

// The printed row of `cells`, as the tool pads them.
std::string row(const std::vector<std::string>& cells) {
  std::string line;
  for (const std::string& cell : cells) {
    char padded[64];
    std::snprintf(padded, sizeof(padded), "%-16s", cell.c_str());
    line += padded;
  }
  return line;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// What the tool printed for `args` and the status it ended with.
struct ToolRun {
  int status = 0;
  std::string output;
};

ToolRun runTool(const std::vector<std::string>& args) {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* out = ::open_memstream(&buffer, &size);
  ToolRun run;
  run.status = Tools::run(args, out);
  std::fclose(out);
  run.output.assign(buffer, size);
  std::free(buffer);
  return run;
}

// The engine log of what `action` does, through a log file of the test's own.
std::string loggedBy(const TempDir& dir, const std::function<void()>& action) {
  const std::string path = dir.file("engine.log");
  std::filesystem::remove(path);
  EXPECT_EQ(Logger::Initialize(Logger::TYPE_FILE, path, "", "", 10, Logger::THREAD_SAFE), 0);
  action();
  Logger::Destroy();
  return tolvkit::testing::readFile(path);
}

// A repository whose stage counters its streams publish as the worker's do, each stream's slot
// written through the performance segment under the name the test gives it.
class MonitorTest : public ::testing::Test {
 protected:
  void create(CompressAlgorithm compress, EncryptAlgorithm encrypt) {
    std::filesystem::create_directories(root_.posix_str());
    createRepository(root_, compress, encrypt);
    segment_ = std::make_unique<Parallel::PerformanceWriterAllocator>(root_);
    view_ =
        std::make_unique<tolvkit::ScopedSharedMem>(Parallel::get_shm_name(root_), O_RDWR, 0600,
                                                   Parallel::PERF_SEGMENT_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
  }
  // Stream `slot` named `name`, stage t with 100 * (slot + 1) + t jobs waiting.
  Parallel::PerformanceWriter& stream(uint8_t slot, const std::string& name) {
    char* base = static_cast<char*>(view_->map->get()) + size_t{slot} * Parallel::PERF_SLOT_SIZE;
    writers_.push_back(std::make_unique<Parallel::PerformanceWriter>(base, Parallel::PERF_SLOT_SIZE, name));
    for (int type = 0; type < MODULE_TYPE_COUNT; ++type) {
      writers_.back()->updateJobCounts(static_cast<ModuleType>(type), 100u * (slot + 1u) + type);
    }
    return *writers_.back();
  }

  TempDir dir_;
  const tolvkit::Path root_{dir_.file("repo")};
  std::unique_ptr<Parallel::PerformanceWriterAllocator> segment_;
  std::unique_ptr<tolvkit::ScopedSharedMem> view_;
  std::vector<std::unique_ptr<Parallel::PerformanceWriter>> writers_;
};

TEST(EngineToolsColumnsTest, OneLabelPerStageTypeAndNoneForTheStagesTheRepositorySkips) {
  const struct {
    CompressAlgorithm compress;
    EncryptAlgorithm encrypt;
    std::vector<std::string> left;
  } cases[] = {
      {CompressAlgorithm::V2, EncryptAlgorithm::Encrypted, {}},
      {CompressAlgorithm::V1, EncryptAlgorithm::None, {"ENCRYPTING", "BUFFER_ENCRYPT"}},
      {CompressAlgorithm::None, EncryptAlgorithm::Encrypted, {"COMPRESSING", "BUFFER_COMPRESS"}},
      {CompressAlgorithm::None,
       EncryptAlgorithm::None,
       {"COMPRESSING", "BUFFER_COMPRESS", "ENCRYPTING", "BUFFER_ENCRYPT"}},
  };
  for (const auto& c : cases) {
    RepoConfig config;
    config.compress = c.compress;
    config.encrypt = c.encrypt;
    const std::vector<std::string> names = Tools::get_column_names(config);
    EXPECT_EQ(names, labelsWithout(c.left));
    // Each label stands above the value of its own stage.
    std::vector<Parallel::PerformanceRecord> records(MODULE_TYPE_COUNT);
    for (int type = 0; type < MODULE_TYPE_COUNT; ++type) {
      records[type].moduleType = static_cast<ModuleType>(type);
      records[type].jobWaiting = static_cast<uint64_t>(type);
    }
    Tools::Table table;
    Tools::dump_modules_records("", records, config, table, {"job waiting"});
    ASSERT_EQ(table.size(), 1u);
    const std::vector<std::string> cells(table.front().begin(), table.front().end());
    ASSERT_EQ(cells.size(), names.size());
    for (size_t k = 1; k < names.size(); ++k) {
      const int type = std::stoi(cells[k]);
      EXPECT_EQ(names[k], kAllLabels[type + 1]) << k;
    }
  }
}

TEST_F(MonitorTest, TotalsOfARepositoryThatCompressesButDoesNotEncryptLeaveOutTheEncryptionStages) {
  create(CompressAlgorithm::V2, EncryptAlgorithm::None);
  stream(0, "Agent");
  stream(3, "KorviBackupVM_disk2");
  const ToolRun run = runTool({"-p", "-m", "-r", root_.posix_str()});
  EXPECT_EQ(run.status, 0);
  const std::vector<std::string> printed = lines(run.output);
  ASSERT_EQ(printed.size(), 7u) << run.output;
  EXPECT_EQ(printed[0].rfind("====== [", 0), 0u);
  EXPECT_EQ(printed[0].substr(printed[0].size() - 9), "] ====== ");
  EXPECT_EQ(printed[1], row(labelsWithout({"ENCRYPTING", "BUFFER_ENCRYPT"})));
  // Streams 0 and 3 wait for 100 + t and 400 + t jobs at stage t.
  std::vector<std::string> waiting = {"job waiting"};
  for (int type = 0; type < MODULE_TYPE_COUNT; ++type) {
    if (type != 7 && type != 8) waiting.push_back(std::to_string(500 + 2 * type));
  }
  EXPECT_EQ(printed[2], row(waiting));
  EXPECT_EQ(printed[3].rfind(row({"done bytes"}), 0), 0u);
  EXPECT_EQ(printed[4].rfind(row({"throughput"}), 0), 0u);
  EXPECT_EQ(printed[3].size(), printed[1].size());
  EXPECT_EQ(printed[4].size(), printed[1].size());
  // The table ends with an empty line and one more.
  EXPECT_EQ(printed[5], "");
  EXPECT_EQ(printed[6], "");
}

TEST_F(MonitorTest, DetailAddsAnEmptyLineTheStreamHeaderAndFiveRowsPerStream) {
  create(CompressAlgorithm::V2, EncryptAlgorithm::Encrypted);
  stream(1, "KorviBackupVM_disk1");
  stream(2, "Agent");
  const ToolRun run = runTool({"-P", "-m", "-r", root_.posix_str()});
  EXPECT_EQ(run.status, 0);
  const std::vector<std::string> printed = lines(run.output);
  ASSERT_EQ(printed.size(), 1u + 4u + 1u + 1u + 10u + 2u) << run.output;
  EXPECT_EQ(printed[1], row(kAllLabels));
  EXPECT_EQ(printed[5], "");
  std::vector<std::string> streamHeader = {"STREAM"};
  streamHeader.insert(streamHeader.end(), kAllLabels.begin(), kAllLabels.end());
  EXPECT_EQ(printed[6], row(streamHeader));
  const std::vector<std::string> metrics = {"job waiting", "done bytes", "throughput", "avg speed", "idle time"};
  for (size_t i = 0; i < 10; ++i) {
    const std::string first = i == 0 ? "VM_disk1" : i == 5 ? "Agent" : " ";
    EXPECT_EQ(printed[7 + i].rfind(row({first, metrics[i % 5]}), 0), 0u) << printed[7 + i];
    EXPECT_EQ(printed[7 + i].size(), printed[6].size()) << printed[7 + i];
  }
  std::vector<std::string> waiting = {" ", "job waiting"};
  waiting[0] = "VM_disk1";
  for (int type = 0; type < MODULE_TYPE_COUNT; ++type) waiting.push_back(std::to_string(200 + type));
  EXPECT_EQ(printed[7], row(waiting));
  EXPECT_EQ(printed[17], "");
  EXPECT_EQ(printed[18], "");
}

TEST_F(MonitorTest, WithoutStreamRecordsTheMonitorEndsQuietly) {
  for (const char* mode : {"-p", "-P"}) {
    EXPECT_EQ(runTool({mode, "-m", "-r", dir_.file("none")}).output, "");  // no segment at all
  }
  create(CompressAlgorithm::V2, EncryptAlgorithm::Encrypted);
  for (const char* mode : {"-p", "-P"}) {
    const ToolRun run = runTool({mode, "-r", root_.posix_str()});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "");
  }
}

TEST_F(MonitorTest, CyclesPauseTheGivenSecondsAndNoneForZeroOrLess) {
  create(CompressAlgorithm::V2, EncryptAlgorithm::Encrypted);
  const struct {
    std::vector<std::string> interval;
    double seconds;
  } cases[] = {{{}, 1}, {{"-s", "3"}, 3}, {{"--sleep_seconds=0"}, 0}, {{"-s", "0"}, 0}, {{"--sleep_seconds=-5"}, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval.empty() ? "default" : c.interval.back());
    stream(4, "Agent");
    tolvkit::testing::RecordingTimeSource clock;
    const tolvkit::testing::ScopedTimeSource installed(clock);
    // The stream ends during the third pause: the fourth cycle finds no records.
    clock.setSleepHook([&](uint64_t) {
      if (clock.sleptSeconds().size() == 3) writers_.clear();
    });
    std::vector<std::string> args = {"-p", "-r", root_.posix_str()};
    args.insert(args.end(), c.interval.begin(), c.interval.end());
    const ToolRun run = runTool(args);
    clock.setSleepHook({});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(clock.sleptSeconds(), std::vector<double>(3, c.seconds));
    size_t cycles = 0;
    for (size_t at = run.output.find("====== ["); at != std::string::npos; at = run.output.find("====== [", at + 1)) {
      ++cycles;
    }
    EXPECT_EQ(cycles, 3u);
  }
}

TEST(EngineToolsDumpTest, ChunkMapsAndSegmentsAreDecodedRecordByRecord) {
  const ChunkMapRead first(4096, ChunkAddress(2, 77, 5), 3, 1, false);
  const ChunkMapRead second(1 << 20, ChunkAddress(0, 9, 0), 16, 0, true);
  const std::string records = std::string(reinterpret_cast<const char*>(ChunkMapRecord(first).data()), 20) +
                              std::string(reinterpret_cast<const char*>(ChunkMapRecord(second).data()), 20);
  ToolRun run = runTool({"-c", tolvkit::toBase64(records, tolvkit::Standard)});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output,
            "chunk map's offset [4096], map_num[3], addr[addr[2][77][5]], repeat: [1], isInherit: [0]. done[20], "
            "len[40] \n"
            "chunk map's offset [1048576], map_num[16], addr[addr[0][9][0]], repeat: [0], isInherit: [1]. done[40], "
            "len[40] \n");

  std::list<SegmentInfo> segments;
  segments.emplace_back(ChunkType::New, 0, ChunkAddress(1, 42, 7), 12);
  segments.emplace_back(ChunkType::Zero, 12 * 4096, 3);
  run = runTool({"--dump_segment_infos", tolvkit::toBase64(SegmentInfo::serializeList(segments), tolvkit::Standard)});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output,
            "Segment: type[1], address[addr[1][42][7]], offset[0], chunk number[12] \n"
            "Segment: type[3], address[none], offset[49152], chunk number[3] \n");

  // The base64 form of a chunk-map buffer of no records, whatever else is asked.
  for (const auto& args : {std::vector<std::string>{"-t"}, std::vector<std::string>{"-c", "AAAA", "-t", "-p"}}) {
    run = runTool(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "Output: \n");
  }
}

TEST(EngineToolsDumpTest, ABadValueOrCommandLineFailsWithItsReason) {
  const TempDir dir;
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string output;  // what the output begins with
    std::string logged;
  } cases[] = {
      {"no mode", {"-r", "/tmp"}, "", ""},
      {"relative root", {"-p", "-m", "-r", "repo"}, "", "[Worker] path should be absolute path: [repo]"},
      {"unknown option", {"-x"}, "Argument '-x'", ""},
      {"not base64", {"-c", "not base64!"}, "", "[ERROR]"},
      {"a record cut short",
       {"-c", tolvkit::toBase64(std::string(30, '\0'), tolvkit::Standard)},
       "",
       "chunk map length [30] is not a multiple of [20]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolRun run;
    const std::string log = loggedBy(dir, [&] { run = runTool(c.args); });
    EXPECT_EQ(run.status, -1);
    EXPECT_EQ(run.output.rfind(c.output, 0), 0u) << run.output;
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  }
}

class BucketDumpTest : public ::testing::Test {
 protected:
  // A bucket of `count` plain chunks of stream `stream` under the pool folder.
  void writeBucket(uint8_t stream, uint64_t bucket, unsigned count) {
    BucketFileWrite writer(pool_, stream, bucket, BUCKET_MODE_REQUIRED, NO_DATA_KEY_ID);
    for (unsigned i = 0; i < count; ++i) {
      std::unique_ptr<char[]> bytes(new char[4096]);
      std::memset(bytes.get(), static_cast<int>(i + 1), 4096);
      writer.writeBuf(CompressType::Uncompressed, Chunk(std::move(bytes), 4096));
    }
    writer.flush();
  }
  std::string bucket(const std::string& stream, const std::string& id) const {
    return pool_.posix_str() + ":" + stream + ":" + id;
  }

  TempDir dir_;
  const tolvkit::Path pool_{dir_.file("Pool")};
};

TEST_F(BucketDumpTest, ABucketFileGivesItsChunkCountAndWinsOverAChunkMap) {
  std::filesystem::create_directories(pool_.posix_str());
  writeBucket(3, 41, 5);
  writeBucket(255, 7, 2);
  EXPECT_EQ(runTool({"-b", bucket("3", "41")}).output, "chunk num[5] \n");
  EXPECT_EQ(runTool({"-b", bucket("255", "7")}).output, "chunk num[2] \n");
  const ToolRun both = runTool({"-c", "AAAA", "--dump_bucket_file=" + bucket("3", "41")});
  EXPECT_EQ(both.status, 0);
  EXPECT_EQ(both.output, "chunk num[5] \n");
  ToolRun missing;
  const std::string log = loggedBy(dir_, [&] { missing = runTool({"-b", bucket("3", "42")}); });
  EXPECT_EQ(missing.status, -1);
  EXPECT_EQ(missing.output, "");
  EXPECT_NE(log.find("[ERROR]"), std::string::npos) << log;
}

TEST_F(BucketDumpTest, AValueNotOfPoolStreamAndBucketIsRefusedWithTheFormat) {
  std::filesystem::create_directories(pool_.posix_str());
  // Stream 44's bucket, which an id of 300 cut to eight bits would open.
  writeBucket(44, 41, 5);
  for (const std::string& value : {std::string("a:b"), pool_.posix_str() + ":44", bucket("44", "41") + ":1",
                                   bucket("300", "41"), bucket("-1", "41"), bucket("", "41"), bucket("4x", "41")}) {
    SCOPED_TRACE(value);
    ToolRun run;
    const std::string log = loggedBy(dir_, [&] { run = runTool({"-b", value}); });
    EXPECT_EQ(run.status, -1);
    EXPECT_EQ(run.output, "");
    EXPECT_NE(log.find("please provide parameters in the following format: [POOL_PATH]:[STREAM_ID]:[BUCKET_ID]"),
              std::string::npos)
        << log;
  }
}

// The program as an operator runs it.
TEST(EngineToolsProgramTest, HelpWithoutAModeAndTheBase64Output) {
  const TempDir dir;
  const auto runProgram = [&](const std::vector<std::string>& args, std::string& output) {
    tolvkit::process::SubProcess program(tolvkit::Path(KORVI_ENGINE_TOOLS_PROGRAM), args);
    program.keepEnv(true);
    program.setEnv("KORVI_WORKING_SPACE", dir.path());
    std::filesystem::remove(dir.file("out"));
    program.setStdOutput(tolvkit::Path(dir.file("out")), 0600);
    const int status = program.call();
    output = tolvkit::testing::readFile(dir.file("out"));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  std::string output;
  EXPECT_EQ(runProgram({}, output), 255);
  EXPECT_NE(output.find("tolvdedup-engine-tools"), std::string::npos) << output;
  EXPECT_NE(output.find("--dump_bucket_file"), std::string::npos) << output;
  EXPECT_EQ(runProgram({"-t"}, output), 0);
  EXPECT_EQ(output, "Output: \n");
  EXPECT_EQ(runProgram({"-b", "a:b"}, output), 255);
  EXPECT_EQ(output, "");
}

}  // namespace

namespace DedupEngine::API {
namespace {

// The monitor beside a real worker whose stream the client API opened and wrote a file through.
class RealWorkerMonitorTest : public DedupEngine::testing::RealWorkerWorld {};

TEST_F(RealWorkerMonitorTest, AnOpenStreamsCountersShowInTheTotalsAndInItsOwnBlock) {
  constexpr uint64_t kMiB = 1u << 20;
  const tolvkit::AuthInfo task = DedupEngineTest::prepareTask(account(), "tgt-monitor", 60);
  auto stream = startStream(task);
  ASSERT_GT(getProcessId(stream), 0);
  {
    DedupFile file(stream,
                   DedupFile::BeginParams{tolvkit::Path("monitor/disk.img"), "Mac OS", {}, false, 0, "tgt-monitor"});
    std::string piece(kMiB, '\0');
    for (uint64_t at = 0; at < 4 * kMiB; at += kMiB) {
      for (size_t i = 0; i < piece.size(); ++i)
        piece[i] = static_cast<char>((at / kMiB * 131 + i * 7 + i / 4096) & 0xFF);
      file.write(at, piece.data(), piece.size(), DataType::DATA, 1000, tolvkit::ChargeInfo::ByTransferSize);
    }
    // Closed, the file has gone through the stream's stages, and the stream stays open.
    file.close(DedupFile::EndParams{4 * kMiB, false, "", true});
    bool closed = false;
    for (int i = 0; i < 60 && !(closed = file.waitClose(1000)); ++i) {}
    EXPECT_TRUE(closed);
    // The chunking stage of the only stream has taken all four MiB: in the totals and in the stream's block.
    std::vector<std::string> printed;
    const bool chunked = tolvkit::testing::eventually([&] {
      const ToolRun run = runTool({"-P", "-m", "-r", root().posix_str()});
      printed = lines(run.output);
      return run.status == 0 && printed.size() == 14u && printed[3].rfind(row({"done bytes", "4.00 MB"}), 0) == 0;
    });
    EXPECT_TRUE(chunked) << ::testing::PrintToString(printed);
    ASSERT_EQ(printed.size(), 14u);
    EXPECT_EQ(printed[1], row(kAllLabels));
    EXPECT_EQ(printed[5], "");
    EXPECT_EQ(printed[6].rfind(row({"STREAM", "DATA"}), 0), 0u);
    EXPECT_EQ(printed[8].rfind(row({" ", "done bytes", "4.00 MB"}), 0), 0u) << printed[8];
    const std::string name = printed[7].substr(0, 16);
    EXPECT_NE(name, row({" "})) << printed[7];
    EXPECT_EQ(printed[7].substr(16, 16), row({"job waiting"}));
  }
  const Worker::WorkerLock::Info worker = Worker::WorkerLock::getStatus(root()).first;
  stream.reset();
  EXPECT_TRUE(tolvkit::testing::eventually([&] { return !worker.isAlive(); }));
}

}  // namespace
}  // namespace DedupEngine::API
