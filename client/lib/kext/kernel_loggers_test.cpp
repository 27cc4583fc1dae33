#include <korvi-daemon/kext/io_connect.h>
#include <korvi-daemon/kext/kernel_logger.h>
#include <korvi-daemon/kext/kernel_request_logger.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <korvi-daemon/testing/kext_socket_peer.h>
#include <korvi-daemon/testing/log_capture.h>
#include <tolvkit/log/log_files.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/killed_at_step.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/other_user.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

// A namespace of its own: the unity build joins this file with others of the folder.
namespace kernel_loggers_test {

namespace wire = korvi::kext::wire;
using korvi::testing::KextSocketPeer;
using tolvkit::testing::readFile;
using tolvkit::testing::readGzipFile;
using tolvkit::testing::writeFile;

constexpr uint32_t kWrite = 0x00010100;  // device 1, a write
constexpr uint32_t kRead = 0x00010001;   // device 1, a read the daemon answered

struct Request {
  uint32_t kind;
  uint64_t offset;
  uint32_t length;
  uint64_t nanoseconds = 0;
};

// A request-log batch as the extension hands it out: 32-byte slots, the end marker after the last when fewer
// than 500.
std::vector<char> requestBatch(const std::vector<Request>& requests) {
  std::vector<char> batch(IOConnect::kRequestLogBufferBytes, 0);
  for (size_t i = 0; i < requests.size(); ++i) {
    char* slot = batch.data() + i * 32;
    std::memcpy(slot, &requests[i].kind, 4);
    std::memcpy(slot + 4, &requests[i].offset, 8);
    std::memcpy(slot + 12, &requests[i].length, 4);
    std::memcpy(slot + 20, &requests[i].nanoseconds, 8);
  }
  if (requests.size() < 500) std::memset(batch.data() + requests.size() * 32, 0xff, 4);
  return batch;
}

wire::ReplyFrame answer(const wire::CallFrame& call, std::vector<char> structure = {}) {
  wire::ReplyFrame reply;
  reply.result = 0;
  structure.resize(call.structureOutputCapacity, 0);
  reply.structureOutput.assign(structure.begin(), structure.end());
  return reply;
}

size_t callsTo(const KextSocketPeer& peer, uint32_t selector) {
  size_t n = 0;
  for (uint32_t s : peer.selectors()) n += s == selector;
  return n;
}

// A poller's connection to a scripted extension that answers `selector` with the batches in turn (then empty
// ones), on a virtual clock whose first recorded pause raises `abort`.
class PollerTest : public ::testing::Test {
 protected:
  // The daemon's side admits only an extension host running as root, as the kernel is.
  void SetUp() override { TOLVKIT_SKIP_UNLESS(Need::kRoot); }
  template <class Poller>
  void runUntilFirstPause(Poller& poller, uint32_t selector, std::vector<std::vector<char>> batches) {
    size_t served = 0;
    KextSocketPeer peer(dir_.file("kexthost.socket"), [&](size_t, const wire::CallFrame& call) {
      if (call.selector != selector) return answer(call);
      return answer(call, served < batches.size() ? batches[served++] : std::vector<char>{});
    });
    IOConnect connection;
    ASSERT_TRUE(connection.open(IOConnect::kBundleV2));
    clock_.setSleepHook([&](uint64_t) { poller.setAbort(true); });
    poller.run(&connection);
    clock_.setSleepHook({});
    polls_ = callsTo(peer, selector);
  }

  tolvkit::testing::TempDir dir_;
  tolvkit::testing::ScopedEnv socket_{"KORVI_KEXT_SOCKET", dir_.file("kexthost.socket")};
  korvi::testing::LogCapture log_;
  tolvkit::testing::RecordingTimeSource clock_;
  tolvkit::testing::ScopedTimeSource installed_{clock_};
  size_t polls_ = 0;
};

std::vector<char> textBatch(const std::vector<std::string>& records) {
  std::vector<char> batch(IOConnect::kLogBufferBytes, 0);
  for (size_t i = 0; i < records.size(); ++i) std::memcpy(batch.data() + i * 256, records[i].data(), records[i].size());
  return batch;
}

TEST_F(PollerTest, AFullTextBatchIsWrittenUnderOneTimeAndPolledAgainAtOnce) {
  std::vector<std::string> full;
  for (int i = 0; i < 500; ++i)
    full.push_back(i % 2 ? "000012:000000042 odd " + std::to_string(i) + "\n" : "even " + std::to_string(i));
  full[7] = std::string(256, 'z');  // a record filling its 256 bytes has no terminating zero
  KernelLogger logger;
  logger.init();
  logger.setLogPath(dir_.file("kernel_logger.txt"));
  writeFile(dir_.file("kernel_logger.txt"), "earlier run\n");
  runUntilFirstPause(logger, 7, {textBatch(full), textBatch({"last one"})});

  EXPECT_EQ(polls_, 2u);  // the full batch was followed at once by the next poll
  EXPECT_EQ(clock_.sleptMillis(), std::vector<uint64_t>{500});
  std::istringstream lines(readFile(dir_.file("kernel_logger.txt")));
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, "earlier run");  // the text log only grows
  const std::regex stamped(R"(([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4} )(.*))");
  std::vector<std::string> texts;
  std::string prefix;
  while (std::getline(lines, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, stamped)) << line;
    if (prefix.empty()) prefix = m[1];
    EXPECT_EQ(m[1], prefix);
    texts.push_back(m[2]);
  }
  ASSERT_EQ(texts.size(), 501u);  // no record got a second newline, none was merged with the next
  for (int i = 0; i < 500; ++i) {
    std::string expected = full[i];
    if (!expected.empty() && expected.back() == '\n') expected.pop_back();
    EXPECT_EQ(texts[i], expected) << i;
  }
  EXPECT_EQ(texts[500], "last one");
  char time[64];
  EXPECT_EQ(KernelLogger::getTimeString(time), static_cast<int>(prefix.size()));
}

TEST_F(PollerTest, RequestRecordsAreWrittenAndEveryReadSlotCountedOnce) {
  KernelRequestLogger logger;
  logger.init();
  logger.setLogPath(dir_.file("kernel_request_logger.txt"));
  ASSERT_TRUE(logger.createLogFile());
  const std::vector<Request> requests = {
      {kRead, 100, 4096, 11},               // inside slot 0
      {kRead, 0, 65536, 12},                // ends on the boundary: slot 0 only
      {kRead, 3 * 65536, 65536, 13},        // slot 3 only
      {kRead, 65000, 200000, 14},           // slots 0 to 4
      {kRead, 10 * 65536, 0, 15},           // nothing read, nothing counted
      {kWrite, 0, 1 << 20, 16},             // writes are logged, not counted
      {0x00020002, 20 * 65536 + 5, 1, 17},  // a zero-filled read of another device still counts
  };
  std::vector<char> batch = requestBatch(requests);
  EXPECT_TRUE(logger.writeLog(batch.data()));
  Json::Value meta(Json::objectValue);
  logger.getNewCacheMeta(meta);
  Json::Value expected(Json::objectValue);
  expected["0"] = Json::UInt64(3);
  expected["65536"] = Json::UInt64(1);
  expected["131072"] = Json::UInt64(1);
  expected["196608"] = Json::UInt64(2);
  expected["262144"] = Json::UInt64(1);
  expected["1310720"] = Json::UInt64(1);
  EXPECT_EQ(meta, expected) << meta.toStyledString();

  const std::string file = readFile(dir_.file("kernel_request_logger.txt"));
  ASSERT_EQ(file.size(), requests.size() * 32);
  for (size_t i = 0; i < requests.size(); ++i) {
    const char* record = file.data() + i * 32;
    uint32_t kind = 0, length = 0, seconds = 0;
    uint64_t offset = 0, nanoseconds = 0;
    std::memcpy(&kind, record, 4);
    std::memcpy(&offset, record + 8, 8);
    std::memcpy(&length, record + 16, 4);
    std::memcpy(&seconds, record + 20, 4);
    std::memcpy(&nanoseconds, record + 24, 8);
    EXPECT_EQ(kind, requests[i].kind) << i;
    EXPECT_EQ(offset, requests[i].offset) << i;
    EXPECT_EQ(length, requests[i].length) << i;
    EXPECT_EQ(seconds, 1700000000u) << i;  // the virtual clock's wall time
    EXPECT_EQ(nanoseconds, requests[i].nanoseconds) << i;
  }

  logger.clearStatistic();
  Json::Value cleared(Json::objectValue);
  logger.getNewCacheMeta(cleared);
  EXPECT_TRUE(cleared.empty());
}

TEST_F(PollerTest, AFullRequestBatchIsPolledAgainAtOnceAndAnEmptyOneWaits) {
  std::vector<Request> full(500, Request{kWrite, 4096, 512});
  KernelRequestLogger logger;
  logger.init();
  logger.setLogPath(dir_.file("kernel_request_logger.txt"));
  runUntilFirstPause(logger, 8, {requestBatch(full), requestBatch({})});
  EXPECT_EQ(polls_, 2u);
  EXPECT_EQ(clock_.sleptMillis(), std::vector<uint64_t>{500});
  EXPECT_EQ(readFile(dir_.file("kernel_request_logger.txt")).size(), 500u * 32);  // the empty batch wrote nothing
}

TEST_F(PollerTest, TheMetaKeepsTheMostReadSlots) {
  struct Case {
    size_t slots;
    size_t kept;
  };
  for (const Case c : {Case{5, 5}, Case{12000, 9600}}) {
    KernelRequestLogger logger;
    logger.init();
    logger.setLogPath(dir_.file("meta_" + std::to_string(c.slots)));
    ASSERT_TRUE(logger.createLogFile());
    // Slot k is read once, and once more when k is at least slots - kept: those are the most read.
    std::vector<Request> reads;
    for (size_t k = 0; k < c.slots; ++k) {
      reads.push_back({kRead, k * 65536, 4096});
      if (k >= c.slots - c.kept) reads.push_back({kRead, k * 65536 + 8192, 4096});
    }
    for (size_t at = 0; at < reads.size(); at += 500) {
      std::vector<Request> part(reads.begin() + at, reads.begin() + std::min(reads.size(), at + 500));
      std::vector<char> batch = requestBatch(part);
      logger.writeLog(batch.data());
    }
    Json::Value meta(Json::objectValue);
    logger.getNewCacheMeta(meta);
    ASSERT_EQ(meta.size(), c.kept);
    for (size_t k = c.slots - c.kept; k < c.slots; ++k) {
      EXPECT_EQ(meta[std::to_string(k * 65536)].asUInt64(), 2u) << k;
    }
  }
}

TEST_F(PollerTest, ARunWritesAndCountsNoRecordPastTenMillionAndOne) {
  KernelRequestLogger logger;
  logger.init();
  const std::string sink = dir_.file("sink");
  logger.setLogPath(sink);
  ASSERT_TRUE(logger.createLogFile());
  std::vector<char> writes = requestBatch(std::vector<Request>(500, Request{kWrite, 0, 512}));
  for (int i = 0; i < 20000; ++i) {
    ASSERT_FALSE(logger.writeLog(writes.data()));
    // Ten million records need not reach a disk: what was written becomes a hole.
    if (i % 200 == 199) {
      ASSERT_EQ(::truncate(sink.c_str(), 0), 0);
    }
  }
  // Record 10000001 is the last a run takes; 10000002 is neither written nor counted.
  std::vector<char> last = requestBatch({{kRead, 0, 4096}, {kRead, 65536, 4096}});
  EXPECT_FALSE(logger.writeLog(last.data()));
  Json::Value meta(Json::objectValue);
  logger.getNewCacheMeta(meta);
  EXPECT_TRUE(meta.isMember("0"));
  EXPECT_FALSE(meta.isMember("65536"));

  logger.init();  // a new run counts from zero again
  logger.setLogPath(dir_.file("next"));
  ASSERT_TRUE(logger.createLogFile());
  std::vector<char> again = requestBatch({{kRead, 65536, 4096}});
  EXPECT_TRUE(logger.writeLog(again.data()));
  Json::Value after(Json::objectValue);
  logger.getNewCacheMeta(after);
  EXPECT_TRUE(after.isMember("65536"));
}

bool present(const std::string& path) { return std::filesystem::exists(path); }

TEST_F(PollerTest, RotationKeepsFiveGenerationsWithTheLastRunNewest) {
  const std::string p = dir_.file("kernel_request_logger.txt");
  writeFile(p, std::string(1000, 'p'));
  for (int i = 0; i <= 4; ++i) writeFile(p + "_" + std::to_string(i) + ".gz", "generation " + std::to_string(i));
  writeFile(p + "_7", "stray");
  KernelRequestLogger logger;
  logger.init();
  logger.setLogPath(p);
  logger.rotateLog();

  EXPECT_FALSE(present(p));
  EXPECT_FALSE(present(p + "_7"));
  EXPECT_EQ(readGzipFile(p + "_0.gz"), std::optional<std::string>(std::string(1000, 'p')));
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(readFile(p + "_" + std::to_string(i) + ".gz"), "generation " + std::to_string(i - 1)) << i;
  }
  EXPECT_FALSE(present(p + "_5.gz"));
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    files += entry.path().filename().string().rfind("kernel_request_logger.txt", 0) == 0;
  }
  EXPECT_EQ(files, 5u);
}

TEST_F(PollerTest, AFileThatCannotBeCompressedIsKeptAndCompressedNextTime) {
  const std::string p = dir_.file("kernel_request_logger.txt");
  writeFile(p, "previous run");
  ASSERT_TRUE(std::filesystem::create_directory(p + ".gz"));  // gzip cannot write its output here
  KernelRequestLogger logger;
  logger.init();
  logger.setLogPath(p);
  logger.rotateLog();
  EXPECT_TRUE(log_.contains("gzip for file '" + p + "' error"));
  EXPECT_FALSE(present(p));  // the new run's file cannot truncate it
  EXPECT_EQ(readFile(p + "_0"), "previous run");

  std::filesystem::remove(p + ".gz");
  writeFile(p, "this run");
  logger.rotateLog();
  EXPECT_FALSE(present(p + "_0"));
  EXPECT_EQ(readGzipFile(p + "_0.gz"), std::optional<std::string>("this run"));
  EXPECT_EQ(readGzipFile(p + "_1.gz"), std::optional<std::string>("previous run"));  // the kept file, one on
}

// A rotation killed after any change it makes leaves no partial archive, and the rotations after it lose no
// generation: the next one finishes the killed one, the one after rotates a new run's file as usual.
TEST_F(PollerTest, ARotationKilledAtAnyPointLosesNoGeneration) {
  // Runs' files of several blocks each (every block its own write), oldest first.
  std::vector<std::string> runs;
  std::mt19937 random(11);
  for (int run = 0; run < 4; ++run) {
    std::string bytes(80 * 1024, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    runs.push_back(bytes);
  }
  const std::string folder = dir_.file("log");
  const std::string p = folder + "/kernel_request_logger.txt";
  const auto generations = [&] {
    std::vector<std::optional<std::string>> found;
    for (int i = 0; i <= 4; ++i) {
      const std::string name = p + "_" + std::to_string(i);
      if (present(name)) found.push_back(readFile(name));
      if (present(name + ".gz")) found.push_back(readGzipFile(name + ".gz"));
    }
    return found;
  };
  bool killed = true;
  for (size_t point = 0; killed; ++point) {
    SCOPED_TRACE("killed after change " + std::to_string(point));
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    // The oldest run compressed, the next one left uncompressed by a failed compression, the last one's file.
    writeFile(p + "_1", runs[0]);
    ASSERT_EQ(tolvkit::log::compressLogFile(p + "_1"), 0);
    writeFile(p + "_0", runs[1]);
    writeFile(p, runs[2]);
    KernelRequestLogger logger;
    logger.init();
    logger.setLogPath(p);

    killed = tolvkit::testing::killedAfterChanges(point, [&] { logger.rotateLog(); });
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = entry.path().string();
      if (name.size() > 3 && name.substr(name.size() - 3) == ".gz") {
        const std::optional<std::string> archived = readGzipFile(name);
        EXPECT_TRUE(archived && std::find(runs.begin(), runs.end(), *archived) != runs.end()) << name;
      }
    }
    logger.rotateLog();  // the daemon's next start
    writeFile(p, runs[3]);
    logger.rotateLog();

    // Every run, newest first; a kill between an archive's renaming and its file's removal may keep one twice.
    std::vector<std::optional<std::string>> kept = generations();
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    const std::vector<std::optional<std::string>> all(runs.rbegin(), runs.rend());
    EXPECT_TRUE(kept == all) << kept.size();
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name.find(".gz") != name.size() - 3) names.push_back(name);
    }
    EXPECT_EQ(names, std::vector<std::string>{});
  }
}

// While compression keeps failing, each uncompressed generation moves on as it is: none is renamed
// over another.
TEST_F(PollerTest, AnUncompressedGenerationIsNeverOverwritten) {
  const std::string p = dir_.file("kernel_request_logger.txt");
  writeFile(p + "_0", "two runs ago");
  writeFile(p, "previous run");
  // gzip cannot write its output for either file.
  ASSERT_TRUE(std::filesystem::create_directory(p + ".gz"));
  ASSERT_TRUE(std::filesystem::create_directory(p + "_0.gz"));
  KernelRequestLogger logger;
  logger.init();
  logger.setLogPath(p);
  logger.rotateLog();

  EXPECT_TRUE(log_.contains("gzip for file '" + p + "_0' error"));
  EXPECT_TRUE(log_.contains("gzip for file '" + p + "' error"));
  EXPECT_FALSE(present(p));
  EXPECT_EQ(readFile(p + "_0"), "previous run");
  EXPECT_EQ(readFile(p + "_1"), "two runs ago");
}

// A user who may write in the daemon's log folder plants a name at every name the pollers read or write there
// before a run: the text log, the request log, its uncompressed generations and the compressions' outputs.
// Whatever a planted name points at is neither written, nor read, nor compressed into the folder; each poller
// writes a file of root's own, and the generations that were root's are compressed as before.
TEST_F(PollerTest, NamesPlantedInTheSharedLogFolderAreNeverFollowed) {
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  // Root's files a link may lead to: one nobody may read, one readable by all in a folder nobody may enter.
  const std::string system = dir_.file("system");
  writeFile(system, "root's secret\n");
  ASSERT_EQ(::chmod(system.c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir_.file("private").c_str(), 0700), 0);
  const std::string hidden = dir_.file("private/readable");
  writeFile(hidden, "root's hidden file\n");
  ASSERT_EQ(::chmod(hidden.c_str(), 0644), 0);

  using Plant = std::function<int(const std::string& name, const std::string& mine)>;
  struct Case {
    const char* what;
    Plant plant;
  };
  const Case cases[] = {
      {"links to a system file",
       [&](const std::string& name, const std::string&) { return ::symlink(system.c_str(), name.c_str()); }},
      {"links to a hidden file",
       [&](const std::string& name, const std::string&) { return ::symlink(hidden.c_str(), name.c_str()); }},
      {"the user's own files",
       [](const std::string& name, const std::string&) {
         std::ofstream(name) << "user's\n";
         return 0;
       }},
      {"hard links to the user's file",
       [](const std::string& name, const std::string& mine) {
         if (!std::filesystem::exists(mine)) std::ofstream(mine) << "user's\n";
         return ::link(mine.c_str(), name.c_str());
       }},
  };
  // Where the names are planted: after a run, around root's own request log and a generation whose compression
  // failed before; or where a run starts with no file of root's at all (a rotation left every name free).
  struct Layout {
    const char* what;
    std::vector<std::pair<std::string, std::string>> rootsOwn;  // name, content
    std::vector<std::string> planted;
    std::vector<std::pair<std::string, std::string>> compressed;  // what is left after the run, uncompressed
  };
  const std::string r = "kernel_request_logger.txt";
  const Layout layouts[] = {
      {"after a run",
       {{r, "previous run"}, {r + "_1", "two runs ago"}},
       {"kernel_logger.txt", r + "_0", r + "_2", r + "_3", r + ".gz", r + "_1.gz"},
       {{r + "_0.gz", "previous run"}, {r + "_2.gz", "two runs ago"}}},
      {"before the first run", {}, {"kernel_logger.txt", r, r + "_0"}, {}},
  };
  // The user's own folder, for the files it links.
  const std::string users = dir_.file("user");
  tolvkit::testing::makeSharedFolderOfNobody(users);
  int round = 0;
  for (const Case& c : cases) {
    for (const Layout& layout : layouts) {
      SCOPED_TRACE(std::string(c.what) + ", " + layout.what);
      const std::string folder = dir_.file("log" + std::to_string(++round));
      tolvkit::testing::makeSharedFolderOfNobody(folder);
      const std::string text = folder + "/kernel_logger.txt";
      const std::string p = folder + "/" + r;
      const std::string mine = users + "/mine" + std::to_string(round);
      for (const auto& [name, content] : layout.rootsOwn) writeFile(folder + "/" + name, content);
      ASSERT_EQ(tolvkit::testing::runAsNobody([&] {
                  for (const std::string& name : layout.planted) {
                    if (c.plant(folder + "/" + name, mine) != 0) return 1;
                  }
                  return 0;
                }),
                0);

      KernelLogger textLogger;
      textLogger.init();
      textLogger.setLogPath(text);
      runUntilFirstPause(textLogger, 7, {textBatch({"extension line"})});
      KernelRequestLogger requestLogger;
      requestLogger.init();
      requestLogger.setLogPath(p);
      runUntilFirstPause(requestLogger, 8, {requestBatch({{kWrite, 0, 512}, {kRead, 4096, 512}})});

      EXPECT_EQ(readFile(system), "root's secret\n");
      EXPECT_EQ(readFile(hidden), "root's hidden file\n");
      if (std::filesystem::exists(mine)) {
        EXPECT_EQ(readFile(mine), "user's\n");
      }
      std::vector<std::string> names;
      for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string path = entry.path().string();
        names.push_back(entry.path().filename().string());
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
        EXPECT_EQ(st.st_uid, 0u) << path;
        EXPECT_EQ(st.st_nlink, 1u) << path;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
      }
      std::vector<std::string> expected = {"kernel_logger.txt", r};
      for (const auto& [name, content] : layout.compressed) {
        expected.push_back(name);
        EXPECT_EQ(readGzipFile(folder + "/" + name), std::optional<std::string>(content)) << name;
      }
      std::sort(names.begin(), names.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(names, expected);
      EXPECT_NE(readFile(text).find("extension line"), std::string::npos);
      EXPECT_EQ(readFile(text).find("user's"), std::string::npos);
      EXPECT_EQ(readFile(p).size(), 2u * 32);
    }
  }
}

}  // namespace kernel_loggers_test
