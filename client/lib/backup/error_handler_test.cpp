#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/backup/error_handler.h>
#include <korvi-daemon/log/client_log_service.h>
#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/utility/agent_errors.h>
#include <tolvkit/exception/classes.h>

#include <korvi-daemon/testing/backup_run.h>

namespace backup_errors_testing {
// Shares NoSpace's behaviour but not its name.
class TightSpace : public tolvkit::exception::NoSpace {
 public:
  using NoSpace::NoSpace;
};
}  // namespace backup_errors_testing

namespace {

using backup_errors_testing::TightSpace;
using korvi::backup_testing::BackupRunTest;
using korvi::backup_testing::RunLog;

class ErrorHandlerTest : public BackupRunTest {
 protected:
  // Whether an activity log waits for the log report.
  static bool queuedForUpload() { return UploadLogManager::getInstance().isUploading(); }
};

TEST_F(ErrorHandlerTest, EachClassGetsItsActivityLog) {
  struct Case {
    std::string what;
    std::function<void(BackupContext&)> fail;
    std::string exception;
    int logType;  // 0: none
    bool internalLine;
  };
  auto raise = [](auto error) {
    return [error](BackupContext& ctx) { Helper::handleBackupError(&ctx, "setup stream", error, 7); };
  };
  const Case cases[] = {
      {"no space", raise(tolvkit::exception::NoSpace("disk full")), "tolvkit::exception::NoSpace", 8001, false},
      {"secure token", raise(Korvi::Agent::SecureTokenAccessFailed("no token")),
       "Korvi::Agent::SecureTokenAccessFailed", 7098, false},
      {"time skew", raise(tolvkit::exception::TimeSkewError("clock")), "tolvkit::exception::TimeSkewError", 7085,
       false},
      {"capabilities", raise(tolvkit::exception::server::AgentCapabilitiesNotSupported("old")),
       "tolvkit::exception::server::AgentCapabilitiesNotSupported", 8020, false},
      {"suspended", raise(tolvkit::exception::AccountSuspended("suspended")), "tolvkit::exception::AccountSuspended", 0,
       false},
      {"kext", raise(Korvi::Agent::KextInitFailed("kext")), "Korvi::Agent::KextInitFailed", 0, true},
      {"subclass of a listed class", raise(TightSpace("tight")), "backup_errors_testing::TightSpace", 0, true},
      {"base of a listed class", raise(tolvkit::exception::server::ServerException("server")),
       "tolvkit::exception::server::ServerException", 0, true},
  };
  for (const Case& c : cases) {
    std::list<LogData> drained;
    UploadLogManager::getInstance().getUploadActivityLog(drained);
    ASSERT_FALSE(queuedForUpload());
    ASSERT_EQ(LogDB::clearLogs(), 0);
    RunLog log;
    BackupContext ctx;
    c.fail(ctx);
    const BackupContext::BackupError error = ctx.getBackupError();
    EXPECT_EQ(error.exception, c.exception) << c.what;
    EXPECT_EQ(error.code, 7) << c.what;
    EXPECT_FALSE(error.message.empty()) << c.what;
    EXPECT_EQ(storedLogTypes(), c.logType ? std::vector<int>{c.logType} : std::vector<int>{}) << c.what;
    EXPECT_EQ(queuedForUpload(), c.logType != 0) << c.what;
    EXPECT_EQ(log.contains("internal error excetion\n"), c.internalLine) << c.what;
    EXPECT_EQ(log.count("[ERROR]"), c.internalLine ? 1u : 0u) << c.what;
    EXPECT_TRUE(log.contains("action: setup stream throw exception: " + error.message)) << c.what;
  }
}

TEST_F(ErrorHandlerTest, CodeZeroRecordsTheCallersErrno) {
  BackupContext ctx;
  errno = ENOSPC;
  Helper::handleBackupError(&ctx, "open file", tolvkit::exception::IOError("io"), 0);
  EXPECT_EQ(ctx.getBackupError().code, ENOSPC);
  errno = EACCES;
  Helper::handleBackupError(&ctx, "open file", tolvkit::exception::IOError("io"), 1);
  EXPECT_EQ(ctx.getBackupError().code, 1);
  EXPECT_EQ(ctx.getBackupError().message, "io");
}

TEST_F(ErrorHandlerTest, AKeptErrorStillGetsTheNewActivityLog) {
  RunLog log;
  BackupContext ctx;
  Helper::handleBackupError(&ctx, "remap snapshot", Korvi::Agent::SnapshotFailed("no snapshot"), 3);
  Helper::handleBackupError(&ctx, "create repo", tolvkit::exception::NoSpace(""), 28);
  EXPECT_EQ(ctx.getBackupError().exception, "Korvi::Agent::SnapshotFailed");
  EXPECT_EQ(ctx.getBackupError().code, 3);
  EXPECT_EQ(storedLogTypes(), std::vector<int>{8001});
  EXPECT_TRUE(log.contains("already get known 'Korvi::Agent::SnapshotFailed'"));
}

TEST_F(ErrorHandlerTest, TheFactoryMakesThreeKinds) {
  EXPECT_EQ(Helper::createErrorHandler(static_cast<Helper::ErrorHandleType>(0)), nullptr);
  EXPECT_EQ(Helper::createErrorHandler(static_cast<Helper::ErrorHandleType>(4)), nullptr);
  EXPECT_NE(dynamic_cast<CollectBackupErrorHandler*>(
                Helper::createErrorHandler(Helper::ErrorHandleType::CollectBackupError).get()),
            nullptr);
  EXPECT_NE(
      dynamic_cast<SnapshotMissingHandler*>(Helper::createErrorHandler(Helper::ErrorHandleType::SnapshotMissing).get()),
      nullptr);
  EXPECT_NE(dynamic_cast<DeviceSpecInConsistencyHandler*>(
                Helper::createErrorHandler(Helper::ErrorHandleType::DeviceSpecInConsistency).get()),
            nullptr);
}

TEST_F(ErrorHandlerTest, TheSnapshotHandlersRetakeTheSnapshot) {
  const std::pair<Helper::ErrorHandleType, SnapshotInfo::SnapshotError> cases[] = {
      {Helper::ErrorHandleType::SnapshotMissing, SnapshotInfo::SnapshotError::SnapshotMissing},
      {Helper::ErrorHandleType::DeviceSpecInConsistency, SnapshotInfo::SnapshotError::DeviceSpecInconsistent},
  };
  for (const auto& [type, snapshotError] : cases) {
    BackupContext ctx;
    startRun(ctx);
    ctx.setBackupError({9, "x", "Korvi::Agent::SnapshotFailed"});
    const auto handler = Helper::createErrorHandler(type);
    EXPECT_EQ(handler->handle(&ctx, tolvkit::exception::Exception(""), 0), 0);
    EXPECT_EQ(storedSnapshot(ctx.getSnapshotInfo().id).error, snapshotError);
    EXPECT_EQ(storedEvent().snapshot_id, 0);
    EXPECT_EQ(ctx.getBackupError().exception, "");
  }
  BackupContext ctx;
  startRun(ctx);
  SystemDB::destroy();
  EXPECT_EQ(Helper::createErrorHandler(Helper::ErrorHandleType::SnapshotMissing)
                ->handle(&ctx, tolvkit::exception::Exception(""), 0),
            -1);
}

}  // namespace
