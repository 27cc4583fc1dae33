#include <gtest/gtest.h>

#include <string>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/backup/job.h>
#include <korvi-daemon/protocol/api_errors.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <tolvkit/exception/classes.h>

#include <korvi-daemon/testing/backup_run.h>

namespace {

using korvi::backup_testing::BackupRunTest;
using korvi::backup_testing::RunLog;

struct Counts {
  int handled = 0;
  int released = 0;
};

// Counts its calls and releases; ends the chain with `result` unless that is -1.
class CountingJob : public Job {
 public:
  CountingJob(Counts& counts, Job* next, int result = -1) : Job(next), counts_(counts), result_(result) {}
  ~CountingJob() override { ++counts_.released; }
  int handle(BackupContext* ctx) override {
    ++counts_.handled;
    return result_ == -1 ? doNext(ctx) : result_;
  }

 private:
  Counts& counts_;
  int result_;
};

class JobChainTest : public BackupRunTest {};

TEST_F(JobChainTest, AChainOfJobsEndsDoneFromTheLastDoNext) {
  Counts counts;
  BackupContext ctx;
  {
    std::unique_ptr<Job> head(
        new CountingJob(counts, new CountingJob(counts, new CountingJob(counts, new CountingJob(counts, nullptr)))));
    EXPECT_EQ(head->handle(&ctx), JobResponse::Done);
    EXPECT_EQ(counts.handled, 4);
    EXPECT_EQ(counts.released, 0);
  }
  EXPECT_EQ(counts.released, 4);
}

TEST_F(JobChainTest, AJobThatAnswersItselfEndsTheChain) {
  Counts counts;
  BackupContext ctx;
  {
    CountingJob head(counts, new CountingJob(counts, new CountingJob(counts, nullptr), JobResponse::Retry));
    EXPECT_EQ(head.handle(&ctx), JobResponse::Retry);
    EXPECT_EQ(counts.handled, 2);
  }
  EXPECT_EQ(counts.released, 3);
}

TEST_F(JobChainTest, TheChainStopsBetweenJobs) {
  struct Case {
    std::string what;
    bool abort;
    ServiceAbortReason reason;
    bool updating;
    int expected;
    bool logged;
  };
  const Case cases[] = {
      {"connection removed", true, ABORT_REASON_UNLINK, false, JobResponse::Abort, false},
      {"connection removed while updating", true, ABORT_REASON_UNLINK, true, JobResponse::Abort, false},
      {"device removed", true, ABORT_REASON_DEVICE_REMOVED, false, JobResponse::Abort, false},
      {"abort without a reason", true, ABORT_REASON_NONE, false, JobResponse::Postpone, true},
      {"daemon stopping", true, ABORT_REASON_STOPPED, false, JobResponse::Postpone, true},
      {"agent updating", false, ABORT_REASON_NONE, true, JobResponse::Postpone, true},
  };
  for (const Case& c : cases) {
    resetState();
    state().setServiceAbort(c.abort, c.reason);
    state().setAgentUpdating(c.updating);
    ASSERT_EQ(state().getServiceAbortReason(), c.abort ? c.reason : ABORT_REASON_NONE) << c.what;
    RunLog log;
    Counts counts;
    BackupContext ctx;
    CountingJob head(counts, new CountingJob(counts, nullptr));
    EXPECT_EQ(head.handle(&ctx), c.expected) << c.what;
    EXPECT_EQ(counts.handled, 1) << c.what << ": the next job is not called";
    EXPECT_EQ(log.contains("agent updating or aborting, return backup event"), c.logged) << c.what;
    EXPECT_EQ(log.text().empty(), !c.logged) << c.what;
  }
  resetState();
}

TEST(ServiceErrorResponseTest, ACallsErrorBecomesTheJobsAnswer) {
  struct Case {
    std::string what;
    std::function<void()> fail;
    int expected;
    std::string line;  // "" when nothing is logged
  };
  const Case cases[] = {
      {"suspended", [] { throw tolvkit::exception::AccountSuspended("suspended"); }, JobResponse::Fail,
       "account been suspend\n"},
      {"bad request", [] { throw Korvi::Http::BadRequest("bad body"); }, JobResponse::Fail, "exception: bad body\n"},
      {"not found", [] { throw Korvi::Http::NotFound("no task"); }, JobResponse::Fail, "exception: no task\n"},
      {"server error", [] { throw Korvi::Http::InternalServerError("busy"); }, JobResponse::RetryError,
       "exception: busy\n"},
      {"connection", [] { throw Korvi::Http::ConnectionError("refused"); }, JobResponse::RetryError,
       "exception: refused\n"},
      {"other error", [] { throw tolvkit::exception::IOError("disk"); }, JobResponse::RetryError, ""},
      {"agent error", [] { throw Korvi::Agent::RunningTaskNotFound("gone"); }, JobResponse::RetryError, ""},
  };
  for (const Case& c : cases) {
    RunLog log;
    int response = -1;
    try {
      c.fail();
    } catch (...) {
      response = serviceErrorResponse();
    }
    EXPECT_EQ(response, c.expected) << c.what;
    if (c.line.empty()) {
      EXPECT_EQ(log.text(), "") << c.what;
    } else {
      EXPECT_TRUE(log.contains("[ERROR]")) << c.what;
      EXPECT_TRUE(log.contains(c.line)) << c.what << "\n" << log.text();
    }
  }
  bool passedOn = false;
  try {
    try {
      throw std::runtime_error("not ours");
    } catch (...) {
      serviceErrorResponse();
    }
  } catch (const std::runtime_error&) {
    passedOn = true;
  }
  EXPECT_TRUE(passedOn);
}

}  // namespace
