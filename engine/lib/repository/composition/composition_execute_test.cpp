/*
 * Runs CompositionExecute on small compositions written to a temporary directory and checks which
 * records reach the worker function, how a worker's failure returns to the owner, and what finish,
 * cancel and destruction do with the queue. The fixture writes records and returns their
 * addresses; the tests queue these with exec, and the workers read them back through their own
 * CompStore. Results gathered by several workers are guarded by a mutex, while tests with one
 * worker use plain containers and read them after the pool has been joined.
 */
#include <tolvdedup-engine/repository/composition_execute.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include <json/value.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/repository/composition_read.h>
#include <tolvdedup-engine/repository/composition_write.h>
#include <tolvdedup-engine/util/chunk_map.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/prog_stack.h>
#include <tolvdedup-engine/util/progress.h>

namespace DedupEngine {
namespace {

namespace ex = tolvkit::exception;
namespace fs = std::filesystem;
using ::testing::EndsWith;
using tolvkit::testing::raisedMessage;

// Map i of record r: (r + 1) chunks at bucket r + 1, so every record has its own maps.
ChunkMapRead recordMap(uint64_t record, uint64_t i) {
  // Record 2, map 1 gives offset CHUNK_SIZE and chunk 1 of bucket 3 in pool 1. A map read from the
  // wrong record or position therefore compares unequal.
  return ChunkMapRead(i * CHUNK_SIZE, ChunkAddress(1, record + 1, static_cast<uint16_t>(i)), 1, 0, false);
}

class CompositionExecuteTest : public ::testing::Test {
 protected:
  tolvkit::Path root() const { return tolvkit::Path(dir_.file("comp")); }

  // `records` complete records in composition (stream, session), record r with r % 5 + 1
  // maps; their addresses in order.
  std::vector<CompAddress> writeComposition(uint8_t stream, uint64_t session, uint64_t records) {
    fs::create_directories(root().posix_str());
    CompositionWrite writer(root(), stream, session);
    std::vector<CompAddress> addresses;
    for (uint64_t r = 0; r < records; ++r) {
      // start returns the offset of the new record, which completes its address. The address is
      // stored before the maps are written, so its place in the vector equals the record number.
      addresses.push_back({stream, session, writer.start(0)});
      // The number of maps varies so that reading past a record's end or stopping short shows up:
      // record 4 has five maps, record 5 has one.
      for (uint64_t i = 0; i < r % 5 + 1; ++i) writer.step(recordMap(r, i));
      Json::Value attributes(Json::objectValue);
      attributes["record"] = Json::UInt64(r);
      writer._end(true, attributes);
    }
    return addresses;
  }

  // Every map of the prepared record.
  static std::vector<ChunkMapRead> readAll(CompStore& store, const CompAddress& address) {
    // Moves the reader to the start of the record, so the same address can be read again even
    // after an earlier prepare. A map of length 0 marks the end of the record.
    CompositionRead& reader = store.prepare(address);
    std::vector<ChunkMapRead> maps;
    for (ChunkMapRead map = reader.readMap(); map.getLength() != 0; map = reader.readMap()) maps.push_back(map);
    return maps;
  }

  tolvkit::testing::TempDir dir_;
};

TEST_F(CompositionExecuteTest, EveryQueuedRecordIsReadByTheWorkers) {
  // Three compositions, their addresses interleaved by nothing but the queue order.
  std::vector<CompAddress> all;
  // Streams and sessions overlap on purpose: (1, 7) and (1, 9) share the stream, (1, 7) and (4, 7)
  // the session. A store that compared just one of them would keep the wrong reader.
  for (const auto& [stream, session] : {std::pair<uint8_t, uint64_t>{1, 7}, {1, 9}, {4, 7}}) {
    const std::vector<CompAddress> addresses = writeComposition(stream, session, 80);
    all.insert(all.end(), addresses.begin(), addresses.end());
  }
  std::mutex mutex;
  std::map<CompAddress, std::vector<ChunkMapRead>> seen;
  CompositionExecute executor(
      root(), 4, false,
      [&](CompStore& store, const CompAddress& address) {
        // Reads before taking the lock, so the workers really run side by side and the mutex
        // covers just the shared map.
        std::vector<ChunkMapRead> maps = readAll(store, address);
        std::lock_guard<std::mutex> lock(mutex);
        // emplace reports false for a key already present, so an address handed out twice fails
        // here.
        EXPECT_TRUE(seen.emplace(address, std::move(maps)).second);
      },
      nullptr);
  for (CompAddress address : all) executor.exec(std::move(address));
  // finish joins the workers, which is why the map can be read below without the mutex.
  EXPECT_EQ(executor.finish(), 0u);

  ASSERT_EQ(seen.size(), all.size());
  for (const CompAddress& address : all) {
    // The position in the vector gives the record number, as each composition contributed 80
    // addresses: element 165 is record 5 of the third one. This needs the loop variable to be a
    // reference into the vector.
    const uint64_t record = static_cast<uint64_t>(&address - all.data()) % 80;
    std::vector<ChunkMapRead> expected;
    for (uint64_t i = 0; i < record % 5 + 1; ++i) expected.push_back(recordMap(record, i));
    EXPECT_EQ(seen[address], expected) << int{address.streamId} << "/" << address.sessionId << "@" << address.offset;
  }
}

TEST_F(CompositionExecuteTest, NoAddressesFinishAtOnceAndOnlyOnce) {
  CompositionExecute executor(
      root(), 4, false, [](CompStore&, const CompAddress&) {}, nullptr);
  EXPECT_EQ(executor.finish(), 0u);
  EXPECT_THAT(raisedMessage<ex::Exception>([&] { executor.finish(); }), EndsWith(" thread has been joined"));
  // The error comes from push itself. If exec had taken it for a stopped queue, join would have
  // answered with the message about the joined thread instead.
  EXPECT_THAT(raisedMessage<ex::Exception>([&] { executor.exec(CompAddress{}); }),
              EndsWith(" Error: push job after finish"));
}

TEST_F(CompositionExecuteTest, ConstructionRefusesNoWorkersAndNoFunction) {
  // Zero threads also means zero stores, so both numbers in the message are 0.
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] {
                CompositionExecute executor(
                    root(), 0, false, [](CompStore&, const CompAddress&) {}, nullptr);
              }),
              EndsWith(" threadNum[0], storeList[0]"));
  EXPECT_THAT(
      raisedMessage<ex::InvalidArgument>([&] { CompositionExecute executor(root(), 2, false, nullptr, nullptr); }),
      EndsWith(" null function pointer"));
}

TEST_F(CompositionExecuteTest, OneWorkerOpensAGroupedCompositionOnce) {
  const std::vector<CompAddress> first = writeComposition(2, 30, 20);
  const std::vector<CompAddress> other = writeComposition(2, 31, 1);
  const tolvkit::Path moved(dir_.file("moved"));

  std::set<const CompositionRead*> readers;
  std::vector<CompAddress> done;
  CompositionExecute executor(
      root(), 1, false,
      [&](CompStore& store, const CompAddress& address) {
        // Collects the addresses of the readers in use; a single entry at the end means that one
        // reader served all records of the first composition.
        readers.insert(&store.prepare(address));
        readAll(store, address);
        // From now on nothing can be opened below the root: only the open reader can serve.
        if (done.empty()) fs::rename(root().posix_str(), moved.posix_str());
        done.push_back(address);
      },
      nullptr);
  for (CompAddress address : first) executor.exec(std::move(address));
  executor.exec(CompAddress(other.front()));

  // The other composition needs a new reader, which finds nothing where the root was.
  EXPECT_THROW(executor.finish(), ex::Exception);
  // The address of the other composition is absent because prepare throws for it before it can be
  // recorded.
  EXPECT_EQ(done, first);
  EXPECT_EQ(readers.size(), 1u);
}

TEST_F(CompositionExecuteTest, AFailingFunctionStopsTheQueue) {
  const std::vector<CompAddress> addresses = writeComposition(1, 1, 10);
  auto failAt = [](const CompAddress& address, const CompAddress& failing) {
    if (address == failing)
      TOLV_THROW(ex::DataCorrupt, "record refused[%llu]", static_cast<unsigned long long>(address.offset));
  };

  // Failure found by finish: every address is queued before the worker may start.
  {
    std::promise<void> gate;
    // Holds the worker inside its first job until all addresses are queued. Without the gate the
    // failure could stop the queue early and surface in exec instead of finish.
    std::shared_future<void> open = gate.get_future().share();
    std::vector<CompAddress> done;
    CompositionExecute executor(
        root(), 1, false,
        [&](CompStore& store, const CompAddress& address) {
          open.wait();
          done.push_back(address);
          readAll(store, address);
          failAt(address, addresses[2]);
        },
        nullptr);
    for (CompAddress address : addresses) executor.exec(std::move(address));
    gate.set_value();
    const std::string expected = " record refused[" + std::to_string(addresses[2].offset) + "]";
    EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { executor.finish(); }), EndsWith(expected));
    // An address is recorded before the check that may throw, so the failing third one is included
    // and nothing follows it.
    EXPECT_EQ(done, std::vector<CompAddress>(addresses.begin(), addresses.begin() + 3));
  }

  // Failure found by exec: the first address fails, so the producer meets the stopped
  // queue at the latest when the queue is full.
  {
    std::vector<CompAddress> done;
    CompositionExecute executor(
        root(), 1, false,
        [&](CompStore& store, const CompAddress& address) {
          done.push_back(address);
          readAll(store, address);
          failAt(address, addresses[0]);
        },
        nullptr);
    const std::string expected = " record refused[" + std::to_string(addresses[0].offset) + "]";
    EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] {
                  executor.exec(CompAddress(addresses[0]));
                  // Pushes far more jobs than the queue can hold, so the producer cannot get
                  // through before it notices the stop. The index cycles through addresses 1 to 9
                  // and leaves out the failing one.
                  for (size_t i = 0; i < 3 * CompositionExecute::QUEUE_SIZE; ++i) {
                    executor.exec(CompAddress(addresses[1 + i % 9]));
                  }
                }),
                EndsWith(expected));
    EXPECT_EQ(done, std::vector<CompAddress>{addresses[0]});
    // exec has already joined the pool to fetch the failure, so nothing is left for finish to
    // join.
    EXPECT_THAT(raisedMessage<ex::Exception>([&] { executor.finish(); }), EndsWith(" thread has been joined"));
  }
}

TEST_F(CompositionExecuteTest, CancelDropsLaterAddresses) {
  const std::vector<CompAddress> addresses = writeComposition(1, 1, 3);
  std::mutex mutex;
  std::set<CompAddress> done;
  CompositionExecute executor(
      root(), 2, false,
      [&](CompStore& store, const CompAddress& address) {
        readAll(store, address);
        std::lock_guard<std::mutex> lock(mutex);
        done.insert(address);
      },
      nullptr);
  executor.exec(CompAddress(addresses[0]));
  executor.cancel();
  // Returns without an error, since exec knows about the cancellation. Whether the first address
  // was still processed depends on timing and is therefore not checked.
  executor.exec(CompAddress(addresses[1]));
  EXPECT_FALSE(done.contains(addresses[1]));
  EXPECT_THAT(raisedMessage<ex::Exception>([&] { executor.finish(); }), EndsWith(" thread has been joined"));
}

// The executor goes out of scope with jobs queued and without finish. Its destructor must neither
// wait forever nor throw, as a second exception during unwinding would end the process.
TEST_F(CompositionExecuteTest, DestroyedWhileAnExceptionPropagatesCancels) {
  const std::vector<CompAddress> addresses = writeComposition(1, 1, 3);
  EXPECT_THROW(
      {
        CompositionExecute executor(
            root(), 2, false, [&](CompStore& store, const CompAddress& address) { readAll(store, address); }, nullptr);
        for (CompAddress address : addresses) executor.exec(std::move(address));
        throw std::runtime_error("owner gives up");
      },
      std::runtime_error);
}

TEST_F(CompositionExecuteTest, ProgressReachesTheLevelEndOnlyWhenGiven) {
  const std::vector<CompAddress> addresses = writeComposition(1, 1, 40);
  const tolvkit::testing::TempDir shm;
  auto progress = std::make_shared<Progress>("exec.prog", ProgAct::CreateNew, tolvkit::Path(shm.path()));
  const Progress reader("exec.prog", ProgAct::Read, tolvkit::Path(shm.path()));
  ProgStack level(progress);
  // Sets up stage 3 with one step per address, so 40 finished records make 100 percent.
  level.begin(3, addresses.size(), 1);

  auto run = [&](ProgStack* given) {
    CompositionExecute executor(
        root(), 3, false, [](CompStore& store, const CompAddress& address) { readAll(store, address); }, given);
    for (CompAddress address : addresses) executor.exec(CompAddress(address));
    // Waits for the workers, so all steps have been taken before the percentage is read.
    executor.finish();
  };
  // Without a level the same work leaves the progress at 0.
  run(nullptr);
  EXPECT_FLOAT_EQ(reader.get().percent, 0.0f);

  run(&level);
  EXPECT_EQ(reader.get().stage, 3u);
  EXPECT_FLOAT_EQ(reader.get().percent, 100.0f);
  // Exactly one step per address: the level ends without forcing.
  EXPECT_NO_THROW(level.end(false));
}

}  // namespace
}  // namespace DedupEngine
