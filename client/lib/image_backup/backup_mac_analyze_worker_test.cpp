#include <korvi-daemon/image_backup/backup_mac_analyze_worker.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/machine_needs.h>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/testing/kext_host_controller.h>
#include <korvi-daemon/testing/log_capture.h>

// A namespace of its own: the unity build joins this file with others of the folder.
namespace backup_mac_analyze_worker_test {

using korvi::testing::KextHostController;
using korvi::testing::LogCapture;
using tolvkit::testing::eventually;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr size_t kBatchBytes = 4 * kMiB;

struct Record {
  uint32_t device;
  uint32_t id;
  uint32_t type;
  uint64_t offset;
  uint64_t length;
  char fill = 0;  // a write's data: `length` bytes of it
};

void putHeader(std::vector<char>& bytes, size_t at, const Record& r) {
  std::memcpy(bytes.data() + at, &r.device, 4);
  std::memcpy(bytes.data() + at + 4, &r.id, 4);
  std::memcpy(bytes.data() + at + 8, &r.type, 4);
  std::memcpy(bytes.data() + at + 12, &r.offset, 8);
  std::memcpy(bytes.data() + at + 20, &r.length, 8);
}

// Records laid back to back from `at` into `bytes`, as the extension writes them; returns the end.
size_t lay(std::vector<char>& bytes, size_t at, const std::vector<Record>& records) {
  for (const Record& r : records) {
    putHeader(bytes, at, r);
    at += 28;
    if (r.type == 1) {
      std::memset(bytes.data() + at, r.fill, r.length);
      at += r.length;
    }
  }
  return at;
}

// A batch owning a C-allocated copy of `bytes`, of which the first `length` are the batch.
RWRequest* batchOf(const std::vector<char>& bytes, size_t length) {
  char* buffer = static_cast<char*>(std::malloc(bytes.size()));
  std::memcpy(buffer, bytes.data(), bytes.size());
  return new RWRequest(buffer, length);
}

class AnalyzeWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOLVKIT_SKIP_UNLESS(Need::kRoot);  // the daemon's side admits only an extension host running as root
    ASSERT_TRUE(host_.initialized());
    const int id = host_.addDevice("disk", 64 * kMiB);
    ASSERT_GE(id, 0);
    device_ = static_cast<uint32_t>(id);
  }

  KextHostController host_;
  uint32_t device_ = 0;
  BackupContext context_;
  LogCapture log_{Logger::DEFAULT_NAME, {"running_task_backup"}};
};

// Each batch is cut into its records and every record becomes one merged request, in order; a write owns a copy
// of its bytes. The batch ends at the first all-zero header or where no whole header is left in it, and nothing
// past its length is read, whatever lies there.
TEST_F(AnalyzeWorkerTest, BatchesBecomeOneMergedRequestPerRecordWithinTheirLength) {
  struct Expected {
    int32_t type;
    int32_t id;
    uint64_t offset;
    uint64_t size;
    char fill;
  };
  struct Case {
    const char* name;
    std::function<std::vector<char>(uint32_t device)> bytes;
    size_t length;  // 0: the whole buffer
    int analyzed;
    std::vector<Expected> merged;
  };
  const std::vector<Case> cases = {
      {"three writes and a read",
       [](uint32_t d) {
         std::vector<char> b(kBatchBytes, 0);
         lay(b, 0,
             {{d, 7, 1, 0, 4096, 'a'},
              {d, 8, 1, 4096, 512, 'b'},
              {d, 9, 0, 65536, 8192},
              {d, 10, 1, 1 * kMiB, 1024, 'c'}});
         return b;
       },
       0,
       0,
       {{1, 7, 0, 4096, 'a'}, {1, 8, 4096, 512, 'b'}, {0, 9, 65536, 8192, 0}, {1, 10, kMiB, 1024, 'c'}}},
      {"an all-zero first header", [](uint32_t) { return std::vector<char>(kBatchBytes, 0); }, 0, 0, {}},
      {"a header that starts 27 bytes before the end is not read",
       [](uint32_t d) {
         std::vector<char> b(kBatchBytes, 0);
         const uint64_t fill = kBatchBytes - 27 - 28;
         lay(b, 0, {{d, 1, 1, 0, fill, 'w'}});
         std::memset(b.data() + kBatchBytes - 27, 0x7f, 27);
         return b;
       },
       0,
       0,
       {{1, 1, 0, kBatchBytes - 27 - 28, 'w'}}},
      {"a header that ends the batch exactly is read",
       [](uint32_t d) {
         std::vector<char> b(kBatchBytes, 0);
         const uint64_t fill = kBatchBytes - 28 - 28;
         lay(b, 0, {{d, 1, 1, 0, fill, 'w'}, {d, 2, 0, 8192, 4096}});
         return b;
       },
       0,
       0,
       {{1, 1, 0, kBatchBytes - 28 - 28, 'w'}, {0, 2, 8192, 4096, 0}}},
      {"a status-2 batch of one large write, followed by bytes that are no part of it",
       [](uint32_t d) {
         std::vector<char> b(28 + 5 * kMiB + 28, 0);
         const size_t end = lay(b, 0, {{d, 3, 1, 12 * kMiB, 5 * kMiB, 'L'}});
         putHeader(b, end, {d, 4, 0, 0, 4096});  // what a longer buffer would have held
         return b;
       },
       28 + 5 * kMiB,
       0,
       {{1, 3, 12 * kMiB, 5 * kMiB, 'L'}}},
      {"a write whose data runs past the batch",
       [](uint32_t d) {
         std::vector<char> b(kBatchBytes, 0);
         const size_t end = lay(b, 0, {{d, 1, 0, 0, 4096}});
         putHeader(b, end, {d, 2, 1, 0, kBatchBytes});
         return b;
       },
       0,
       -1,
       {{0, 1, 0, 4096, 0}}},
      {"a write whose length wraps the position",
       [](uint32_t d) {
         std::vector<char> b(kBatchBytes, 0);
         putHeader(b, 0, {d, 2, 1, 0, ~0ULL - 10});
         return b;
       },
       0,
       -1,
       {}},
      {"a record of another type",
       [](uint32_t d) {
         std::vector<char> b(kBatchBytes, 0);
         lay(b, 0, {{d, 1, 1, 0, 512, 'x'}, {d, 2, 2, 0, 512}});
         return b;
       },
       0,
       -1,
       {{1, 1, 0, 512, 'x'}}},
  };
  BackupMacAnalyzeWorker worker(&context_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<char> bytes = c.bytes(device_);
    RWRequest* batch = batchOf(bytes, c.length == 0 ? bytes.size() : c.length);
    std::vector<Request> requests;
    EXPECT_EQ(worker.analyzeRequests(batch, requests), c.analyzed);
    ASSERT_EQ(worker.mergeRequests(batch, requests), 0);
    ASSERT_EQ(batch->merged_requests.size(), c.merged.size());
    for (size_t i = 0; i < c.merged.size(); ++i) {
      const MergedRequest& m = batch->merged_requests[i];
      const Expected& e = c.merged[i];
      EXPECT_EQ(m.device_id, static_cast<int32_t>(device_));
      EXPECT_EQ(m.type, e.type);
      EXPECT_EQ(m.request_id, e.id);
      EXPECT_EQ(m.offset, e.offset);
      EXPECT_EQ(m.size, e.size);
      EXPECT_FALSE(m.unfilled);
      EXPECT_EQ(m.reserved, 0u);
      if (e.type == 0) {
        EXPECT_EQ(m.data, nullptr);
        continue;
      }
      ASSERT_NE(m.data, nullptr);
      EXPECT_TRUE(m.data < batch->batch || m.data >= batch->batch + bytes.size()) << "a copy, not the batch";
      EXPECT_EQ(std::string(m.data, m.size), std::string(m.size, e.fill));
    }
    if (c.analyzed != 0) {
      EXPECT_TRUE(log_.contains("[ERROR]")) << log_.text();
    }
    deleteRWRequest(batch);
  }
}

// A read of a disk whose size is not known cannot be served: the merge stops there, keeping what came before.
TEST_F(AnalyzeWorkerTest, AReadOfAnUnknownDiskFailsTheMerge) {
  std::vector<char> bytes(kBatchBytes, 0);
  lay(bytes, 0, {{device_, 1, 1, 0, 512, 'x'}, {device_ + 5, 2, 0, 0, 512}, {device_, 3, 1, 512, 512, 'y'}});
  RWRequest* batch = batchOf(bytes, bytes.size());
  BackupMacAnalyzeWorker worker(&context_);
  std::vector<Request> requests;
  ASSERT_EQ(worker.analyzeRequests(batch, requests), 0);
  EXPECT_EQ(worker.mergeRequests(batch, requests), -1);
  EXPECT_EQ(batch->merged_requests.size(), 1u);
  EXPECT_TRUE(log_.contains("cannot get image size in device id " + std::to_string(device_ + 5))) << log_.text();
  EXPECT_TRUE(log_.contains("merge request failed"));
  deleteRWRequest(batch);
}

// A stage whose body the test gives.
class Stage : public PipelineWorker {
 public:
  explicit Stage(std::function<void(Stage&)> body) : body_(std::move(body)) {}
  void run() override { body_(*this); }

 private:
  std::function<void(Stage&)> body_;
};

// The stage hands every batch on, an empty one too, until its input ends; a batch it cannot trust ends it with the
// run's status "error", and the manager frees what is left.
TEST_F(AnalyzeWorkerTest, TheStageHandsBatchesOnAndStopsAtOneItCannotParse) {
  struct Case {
    const char* name;
    std::vector<std::vector<Record>> batches;
    size_t handedOn;
    const char* status;
    const char* line;
  };
  const uint32_t d = device_;
  const std::vector<Case> cases = {
      {"good batches", {{{d, 1, 1, 0, 512, 'a'}}, {}, {{d, 2, 0, 0, 4096}}}, 3, "", nullptr},
      {"a record of another type",
       {{{d, 1, 1, 0, 512, 'a'}}, {{d, 2, 9, 0, 0}}, {{d, 3, 0, 0, 4096}}},
       1,
       "error",
       "unknown type 9"},
      {"a read of an unknown disk",
       {{{d + 9, 1, 0, 0, 512}}, {{d, 2, 0, 0, 4096}}},
       0,
       "error",
       "Merge request failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackupContext context;
    std::atomic<size_t> handedOn{0};
    {
      Stage source([&](Stage& self) {
        for (const std::vector<Record>& records : c.batches) {
          std::vector<char> bytes(kBatchBytes, 0);
          lay(bytes, 0, records);
          RWRequest* batch = batchOf(bytes, bytes.size());
          ASSERT_TRUE(self.manager().requestNewObject(batch, deleteRWRequest));
          self.handoverObject(batch);
        }
      });
      BackupMacAnalyzeWorker analysis(&context);
      Stage sink([&](Stage& self) {
        while (!self.manager().isAbort() && !self.noMoreIncomingObject()) {
          void* batch = self.input().pop(1);
          if (batch == nullptr) continue;
          ++handedOn;
          self.handoverObject(batch);
        }
      });
      PipelineManager manager;
      manager.pushWorker(&source);
      manager.pushWorker(&analysis);
      manager.pushWorker(&sink);
      manager.process();
      ASSERT_TRUE(eventually([&] { return manager.isFinished(); }));
    }
    EXPECT_EQ(handedOn.load(), c.handedOn);
    EXPECT_EQ(context.getStatus(), c.status);
    EXPECT_TRUE(log_.contains("BackupMacAnalyzeWorker: start to run"));
    EXPECT_TRUE(log_.contains("BackupMacAnalyzeWorker: stop"));
    if (c.line != nullptr) {
      EXPECT_TRUE(log_.contains(c.line)) << log_.text();
    }
  }
}

}  // namespace backup_mac_analyze_worker_test
