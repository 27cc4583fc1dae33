/*
 * Runs prepareTask and prepareSAASTask against a scripted cloud and checks what they return, send
 * and log. The first test makes two clean calls, then reads the recorded requests and the log. The
 * second scripts failures before a call and judges it by the request count, the recorded sleeps or
 * the exception. Requests add up within a test, so they are cleared between scenarios that count
 * the same path.
 */
#include <tolvdedup-engine/test_support/backup_task.h>

#include <gtest/gtest.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/secret_mask.h>
#include <tolvkit/testing/object_store_test_support.h>

#include <tolvdedup-engine/util/exception.h>

namespace DedupEngineTest {
namespace {

constexpr char kTaskPath[] = "/umbrixa-proxy/backup/internal/v1/task";
constexpr char kTokenPath[] = "/umbrixa-proxy/backup/v1/task/token";

class BackupTaskTest : public tolvkit::objstore_test::ObjectStoreTest {
 protected:
  static Json::Value connectionLost(const std::string& path, int times) {
    return tolvkit::testing::CloudStandin::exceptionRule(path, 500, "tolvkit::exception::server::ConnectionLost",
                                                         "lost", times);
  }
};

// The task's token reaches the result; the log shows it only by its first characters and length, on information
// lines: a task made without a hitch logs no error.
TEST_F(BackupTaskTest, TheTaskTokenIsKeptAndLoggedMasked) {
  const tolvkit::AuthInfo task = prepareTask(account(), "tgt-1", 60);
  // rfind from position 0 can match there alone, so this is a prefix test.
  ASSERT_EQ(task.dedupToken.rfind("dt_", 0), 0u);
  EXPECT_EQ(prepareSAASTask(account(), "tgt-2", 60).dedupToken.rfind("dt_", 0), 0u);
  const std::vector<Json::Value> created = cloud().requests(kTaskPath);
  ASSERT_EQ(created.size(), 2u);
  EXPECT_NE(created[0]["body"].asString().find("\"action\":\"backup\""), std::string::npos);
  EXPECT_NE(created[1]["body"].asString().find("\"action\":\"saas_backup\""), std::string::npos);
  const std::string log = logText();
  // Returns the whole line around the first hit, newline included: with newlines at 10 and 20 it
  // takes 10 characters from 11. On the log's first line start is npos, and subtracting it wraps
  // to add one. Absent text gives an empty string, which fails the [INFO] checks.
  const auto lineOf = [&log](const std::string& text) {
    const size_t at = log.find(text);
    if (at == std::string::npos) return std::string();
    const size_t start = log.rfind('\n', at);
    return log.substr(start == std::string::npos ? 0 : start + 1, log.find('\n', at) - start);
  };
  EXPECT_NE(lineOf("create task on target [tgt-1]").find("[INFO]"), std::string::npos) << log;
  EXPECT_NE(lineOf("get dedup token [" + tolvkit::fmt::maskSecret(task.dedupToken) + "]").find("[INFO]"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
  EXPECT_EQ(log.find(task.dedupToken), std::string::npos);
}

// A failed token request is asked again after 1 s, 11 times at most; a lost connection starts the task over, 3
// passes at most.
TEST_F(BackupTaskTest, TokenRetriesAndLostConnectionsStartOver) {
  // Two failures and the success make three requests with two pauses between them.
  cloud().script(tolvkit::testing::CloudStandin::replyRule(kTokenPath, 503, "busy", 2));
  EXPECT_FALSE(prepareTask(account(), "tgt-1", 60).dedupToken.empty());
  EXPECT_EQ(clock_.sleptSeconds(), (std::vector<double>{1, 1}));
  EXPECT_EQ(cloud().requests(kTokenPath).size(), 3u);

  cloud().clearLog();
  // Two losses use up two passes; the third succeeds.
  cloud().script(connectionLost(kTaskPath, 2));
  EXPECT_FALSE(prepareTask(account(), "tgt-2", 60).dedupToken.empty());
  EXPECT_EQ(cloud().requests(kTaskPath).size(), 3u);

  cloud().clearLog();
  // A third loss leaves no pass, so the exception reaches the caller and no fourth request goes
  // out.
  cloud().script(connectionLost(kTaskPath, 3));
  EXPECT_THROW(prepareTask(account(), "tgt-3", 60), tolvkit::exception::server::ConnectionLost);
  EXPECT_EQ(cloud().requests(kTaskPath).size(), 3u);

  cloud().clearLog();
  // A reply with status 200 but an empty token counts as a failure.
  cloud().script(tolvkit::testing::CloudStandin::replyRule(kTokenPath, 200, R"({"token":""})", 1));
  EXPECT_THROW(prepareTask(account(), "tgt-4", 60), tolvkit::exception::DedupEngine::DedupException);
}

}  // namespace
}  // namespace DedupEngineTest
