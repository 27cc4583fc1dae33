// A disk published by the device host against a plain loop device over a file in the same folder: sequential
// 1 MiB direct writes and reads (MB/s), and the round trip of one 4 KiB direct read (p50 and p99, µs). The host's
// disks are served by a null consumer (writes dropped at the pop, reads answered at once with zeros), so the
// figures are the cost of the path itself: loop, FUSE, the disk's queue and the socket to the consumer.
// Needs root, /dev/fuse and loop devices; each case reports an error without them.
#include <korvi-kext/testing/host_connection.h>
#include <korvi-kext/testing/host_process.h>
#include <korvi-kext/testing/popper.h>

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <tolvkit/platform/loop_device.h>
#include <tolvkit/testing/bench_size.h>
#include <tolvkit/testing/temp_dir.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using korvi::kext::testing::HostConnection;
using korvi::kext::testing::HostProcess;
using korvi::kext::testing::Popper;
constexpr uint64_t kMiB = 1024 * 1024;

uint64_t diskBytes() { return tolvkit::testing::benchSize<uint64_t>(256 * kMiB, 8 * kMiB); }

// The disks of the run: on the host, one fresh disk per case (its read cache starts empty); plain, one file.
class Disks {
 public:
  Disks() {
    reason_ = korvi::kext::testing::hostCannotRunReason();
    if (!reason_.empty()) return;
    host_ = std::make_unique<HostProcess>(KORVI_KEXTHOST_PROGRAM, dir_.path());
    client_ = HostConnection::connect(host_->socketPath());
    client_->call(0);
    popper_ = std::make_unique<Popper>(host_->socketPath());
    const std::string file = dir_.file("plain.img");
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(diskBytes())) != 0) reason_ = "cannot make " + file;
    if (fd >= 0) ::close(fd);
    if (!reason_.empty()) return;
    try {
      tolvkit::platform::LoopOptions options;
      options.directIo = true;
      plainLoop_ = tolvkit::platform::attachLoopDevice(file, options);
      plain_ = tolvkit::platform::loopDeviceNode(plainLoop_->minor);
    } catch (const std::exception& e) {
      reason_ = std::string("the plain file cannot be attached: ") + e.what();
    }
  }
  ~Disks() {
    if (plainLoop_) {
      const tolvkit::platform::LoopDetachResult detached =
          tolvkit::platform::detachLoopDevice(*plainLoop_, std::chrono::seconds(20));
      if (detached.outcome != tolvkit::platform::LoopDetached::kDetached &&
          detached.outcome != tolvkit::platform::LoopDetached::kNotBound) {
        std::fprintf(stderr, "%s\n", detached.report.c_str());
      }
    }
    popper_.reset();
    client_.reset();
    host_.reset();
  }

  const std::string& reason() const { return reason_; }
  const std::string& plain() const { return plain_; }
  // A new disk on the host; its loop device, or "".
  std::string published(const std::string& name) {
    const uint32_t id = korvi::kext::testing::addDisk(*client_, name, diskBytes());
    return id == 0 ? "" : host_->listedDisk(id)["loop_device"].asString();
  }

 private:
  tolvkit::testing::TempDir dir_;
  std::string reason_;
  std::optional<tolvkit::platform::LoopBinding> plainLoop_;
  std::unique_ptr<HostProcess> host_;
  std::unique_ptr<HostConnection> client_;
  std::unique_ptr<Popper> popper_;
  std::string plain_;
};

Disks& disks() {
  static Disks instance;
  return instance;
}

struct AlignedBuffer {
  explicit AlignedBuffer(size_t length) {
    if (::posix_memalign(&bytes, 4096, length) != 0) bytes = nullptr;
    if (bytes != nullptr) std::memset(bytes, 0x5a, length);
  }
  ~AlignedBuffer() { std::free(bytes); }
  void* bytes = nullptr;
};

// The device of a case: arg 0 a fresh published disk, 1 the plain loop device.
std::string deviceOf(benchmark::State& state, const char* name) {
  if (!disks().reason().empty()) {
    state.SkipWithError(disks().reason().c_str());
    return "";
  }
  std::string device = state.range(0) == 0 ? disks().published(name) : disks().plain();
  if (device.empty()) state.SkipWithError("the disk was not published");
  state.SetLabel(state.range(0) == 0 ? "published, null consumer" : "plain loop over a file");
  return device;
}

void sequential(benchmark::State& state, bool write) {
  const std::string device = deviceOf(state, write ? "sequential-write" : "sequential-read");
  if (device.empty()) return;
  const int fd = ::open(device.c_str(), (write ? O_WRONLY : O_RDONLY) | O_DIRECT | O_CLOEXEC);
  AlignedBuffer buffer(kMiB);
  uint64_t moved = 0;
  for (auto _ : state) {
    for (uint64_t at = 0; at < diskBytes(); at += kMiB) {
      const ssize_t done = write ? ::pwrite(fd, buffer.bytes, kMiB, static_cast<off_t>(at))
                                 : ::pread(fd, buffer.bytes, kMiB, static_cast<off_t>(at));
      if (done != static_cast<ssize_t>(kMiB)) {
        state.SkipWithError("a transfer failed");
        break;
      }
      moved += kMiB;
    }
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(moved));
}

void BM_SequentialWrite(benchmark::State& state) { sequential(state, true); }
void BM_SequentialRead(benchmark::State& state) { sequential(state, false); }

// Each read at an offset not read before, so no cache on the way answers it.
void BM_ReadRoundTrip(benchmark::State& state) {
  const std::string device = deviceOf(state, "round-trip");
  if (device.empty()) return;
  const int fd = ::open(device.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  AlignedBuffer buffer(4096);
  std::vector<double> micros;
  uint64_t at = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (::pread(fd, buffer.bytes, 4096, static_cast<off_t>(at)) != 4096) {
      state.SkipWithError("a read failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    at = (at + 64 * 1024) % diskBytes();
  }
  ::close(fd);
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

BENCHMARK(BM_SequentialWrite)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SequentialRead)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRoundTrip)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(tolvkit::testing::benchSize(2048, 32))
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
