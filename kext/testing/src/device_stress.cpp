/*
 * Checks that a disk under overlapping load never gives a reader older data than it was owed.
 * Writers draw versions from one counter and publish a version per block once the write has
 * returned; readers note the published versions before a read and compare afterwards. The daemon
 * thread applies popped writes to its model and answers reads from it. All threads work on one
 * Shared, so it must outlive them, and the daemon must run until the last writer and reader has
 * ended.
 */
#include <korvi-kext/platform/little_endian.h>
#include <korvi-kext/testing/block_layer.h>
#include <korvi-kext/testing/daemon_side.h>
#include <korvi-kext/testing/device_stress.h>
#include <korvi-kext/testing/scoped_registry.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace korvi::kext::testing {

namespace {

constexpr uint64_t kSector = 512;
constexpr uint64_t kStripe = 64 * 1024;

struct Shared {
  // The extra mutex covers a last stripe that is not full: a disk of 100 KiB has one whole stripe
  // and needs two mutexes. The options are held by reference and must outlive this object.
  explicit Shared(const StressOptions& options)
      : options(options),
        sectors(options.deviceBytes / kSector),
        completed(std::make_unique<std::atomic<uint64_t>[]>(sectors)),
        stripes(std::make_unique<std::mutex[]>(options.deviceBytes / kStripe + 1)) {
    for (uint64_t i = 0; i < sectors; ++i) completed[i] = 0;
  }

  // Counts each violation but keeps the text of the first alone. It takes reportMutex, so a caller
  // must not hold that already.
  void violation(const std::string& what) {
    std::lock_guard lock(reportMutex);
    if (report.violations++ == 0) report.firstViolation = what;
  }

  const StressOptions& options;
  uint64_t sectors;
  std::unique_ptr<std::atomic<uint64_t>[]> completed;  // per block: the newest version whose write completed
  std::unique_ptr<std::mutex[]> stripes;
  std::atomic<uint64_t> nextVersion{0};
  std::atomic<bool> done{false};
  std::mutex reportMutex;
  StressReport report;
};

void writer(Shared& shared, com_tolvern_korvibackup_blockdevice_v2* device, uint32_t seed) {
  std::mt19937 random(seed);
  const uint64_t sectors = shared.sectors;
  for (int op = 0; op < shared.options.operationsPerThread; ++op) {
    const uint64_t count = 1 + random() % 256;
    // The range ends at the disk's end at the latest. This needs a disk of at least 256 blocks
    // (128 KiB), the longest write, or the unsigned subtraction goes wrong.
    const uint64_t first = random() % (sectors - count + 1);
    const uint64_t firstStripe = first * kSector / kStripe;
    // Taken from the last byte, not the one after it: blocks 0 to 127 end at byte 65535 and lock
    // stripe 0 alone, while blocks 120 to 135 end at byte 69631 and lock stripes 0 and 1.
    const uint64_t lastStripe = ((first + count) * kSector - 1) / kStripe;
    // Locked in ascending order, so two writers whose ranges overlap cannot each wait for a stripe
    // the other holds.
    for (uint64_t s = firstStripe; s <= lastStripe; ++s) shared.stripes[s].lock();
    // Drawn under the stripe locks, so that of two writes to a block the later one has the higher
    // version. The first is 1, which leaves 0 for a block never written.
    const uint64_t version = ++shared.nextVersion;
    std::vector<uint8_t> data(count * kSector);
    for (uint64_t word = 0; word < data.size() / 8; ++word) std::memcpy(data.data() + word * 8, &version, 8);
    const BlockIo io = writeBlocks(device, first * kSector, data);
    if (!io.ok(data.size())) shared.violation("a write did not complete with success");
    // Published only after the write returned, as a reader may then insist on it, and still under
    // the locks, so that a block's value never goes back.
    for (uint64_t i = first; i < first + count; ++i) shared.completed[i].store(version);
    // The test comes before the decrement, so the unsigned count also ends when firstStripe is 0.
    for (uint64_t s = lastStripe + 1; s-- > firstStripe;) shared.stripes[s].unlock();
    std::lock_guard lock(shared.reportMutex);
    ++shared.report.writes;
  }
}

void reader(Shared& shared, com_tolvern_korvibackup_blockdevice_v2* device, uint32_t seed) {
  std::mt19937 random(seed);
  const uint64_t sectors = shared.sectors;
  for (int op = 0; op < shared.options.operationsPerThread; ++op) {
    const uint64_t count = 1 + random() % 128;
    const uint64_t first = random() % (sectors - count + 1);
    std::vector<uint64_t> floor(count);
    // Noted before the read begins. A write that completes during the read may show or not, and
    // both are accepted.
    for (uint64_t i = 0; i < count; ++i) floor[i] = shared.completed[first + i].load();
    const BlockIo io = readBlocks(device, first * kSector, count * kSector);
    if (!io.ok(count * kSector)) {
      shared.violation("a read did not complete with success");
      continue;
    }
    for (uint64_t i = 0; i < count; ++i) {
      const uint8_t* block = io.data.data() + i * kSector;
      uint64_t version = 0;
      std::memcpy(&version, block, 8);
      bool torn = false;
      // The other 63 words must equal the first, else the block mixes two writes. A version above
      // the floor is fine.
      for (uint64_t word = 1; word < kSector / 8; ++word) torn |= std::memcmp(block + word * 8, &version, 8) != 0;
      if (torn || version < floor[i]) {
        std::ostringstream what;
        what << "block " << first + i << " read " << (torn ? "torn" : "stale") << ": version " << version
             << ", a write of version " << floor[i] << " had completed before the read began";
        shared.violation(what.str());
      }
    }
    std::lock_guard lock(shared.reportMutex);
    ++shared.report.reads;
  }
}

// Answers in queue order from its model of the disk, each answer running some way past the read.
void daemon(Shared& shared, com_tolvern_korvibackup_main_v2* registry, uint32_t seed) {
  std::mt19937 random(seed);
  // Starts as zeros, which is what unwritten blocks read as with the all-clear bitmap. Only this
  // thread touches it, so it needs no lock.
  std::vector<uint8_t> model(shared.options.deviceBytes, 0);
  // Most answers run a little past the read; a few far past the window writes are recorded over.
  const uint64_t extras[] = {0, 0, 0, 4096, 4096, 64 * 1024, 768 * 1024, 2 * 1024 * 1024 + 64 * 1024};
  // Room for a full queue of the longest writes.
  std::vector<uint8_t> buffer(1024 * 1024, 0);
  while (!shared.done) {
    Pop pop = popRequestsInto(registry, buffer);
    if (pop.status != com_tolvern_korvibackup_blockdevice_v2::kPopDone) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    for (const PoppedRequest& request : pop.requests) {
      if (request.type == 1) {
        // Applied in the order popped, so a read later in the batch is answered with this write
        // included.
        std::memcpy(model.data() + request.offset, request.data.data(), request.length);
        continue;
      }
      // Cut at the disk's end: on a 4 MiB disk, a read of 64 KiB at 3 MiB with the largest extra
      // would end past 5 MiB and is answered with 1 MiB.
      const uint64_t end =
          std::min<uint64_t>(request.offset + request.length + extras[random() % std::size(extras)], model.size());
      // Built without data to get the header, cut back to its 20 bytes, then followed by the
      // model's bytes. The length field says 0 until it is set below.
      std::vector<uint8_t> answer = answerBytes(request.deviceId, request.offset, {});
      answer.resize(20);
      answer.insert(answer.end(), model.begin() + static_cast<std::ptrdiff_t>(request.offset),
                    model.begin() + static_cast<std::ptrdiff_t>(end));
      putLittleEndian64(answer.data() + 12, end - request.offset);
      if (answer.size() <= 4096) answer.resize(4097, 0);
      if (sendAnswerInput(registry, std::move(answer)) != kIOReturnSuccess) {
        shared.violation("an answer was refused");
      }
      std::lock_guard lock(shared.reportMutex);
      ++shared.report.answers;
    }
  }
}

}  // namespace

StressReport runDeviceStress(const StressOptions& options) {
  Shared shared(options);
  ScopedRegistry registry;
  DeviceRef device = registry.add("stress", options.deviceBytes);
  if (!device) return StressReport{0, 0, 0, 1, "the disk could not be added"};
  if (options.withBitmap) {
    constexpr int32_t kBytesPerBit = 4096;
    // One bitmap byte covers 8 * 4096 = 32768 bytes of disk, rounded up: 4 MiB needs 128 bytes,
    // and one byte more needs 129.
    const uint64_t length = (options.deviceBytes + 8 * kBytesPerBit - 1) / (8 * kBytesPerBit);
    if (sendBitmap(registry.get(), device->getDeviceId(), kBytesPerBit, std::vector<uint8_t>(length, 0)) !=
        kIOReturnSuccess) {
      return StressReport{0, 0, 0, 1, "the bitmap was refused"};
    }
  }
  std::thread daemonThread(daemon, std::ref(shared), registry.get(), options.seed);
  std::vector<std::thread> threads;
  for (int i = 0; i < options.writers; ++i) {
    threads.emplace_back(writer, std::ref(shared), device.get(), options.seed * 7919 + static_cast<uint32_t>(i));
  }
  for (int i = 0; i < options.readers; ++i) {
    threads.emplace_back(reader, std::ref(shared), device.get(), options.seed * 104729 + static_cast<uint32_t>(i));
  }
  for (std::thread& thread : threads) thread.join();
  // Set only after the joins, because reads wait for the daemon's answers. Once the daemon is
  // joined too, the report can be copied without its mutex.
  shared.done = true;
  daemonThread.join();
  return shared.report;
}

}  // namespace korvi::kext::testing
