/*
 * Feeds GetStatusWorker hand-written replies and checks what it stores in ServiceStatusManager,
 * what it announces and what it asks for. A reply comes in either through the GlobalConnecter
 * signal, which also shows that the worker ignores replies meant for other objects, or by a direct
 * call of its slot. Signal spies record the outgoing side. The store and the connecter outlive a
 * test, so the fixture resets the store around each case.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <json/reader.h>

#include <QtTest/QSignalSpy>

#include <korvi-ui/link/get_status_worker.h>
#include <korvi-ui/link/global_connecter.h>
#include <korvi-ui/link/service_status_manager.h>
#include <tolvmira-qt/testing/gui_environment.h>

namespace {

using korvi::ui::ConnectionInfo;
using korvi::ui::GetStatusWorker;
using korvi::ui::GlobalConnecter;
using korvi::ui::ServiceStatus;
using korvi::ui::ServiceStatusManager;

// Parse errors are not reported, so the text passed in has to be valid JSON. newCharReader() hands
// its reader to the caller, and the unique_ptr frees it at the end of the statement.
Json::Value statusJson(const std::string& text) {
  Json::Value value;
  std::unique_ptr<Json::CharReader>(Json::CharReaderBuilder().newCharReader())
      ->parse(text.data(), text.data() + text.size(), &value, nullptr);
  return value;
}

// The store is the process's one; each case starts it afresh.
class StatusPollerTest : public tolvmira::testing::GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    // Status 0 is the old value that the first announcement of a case reports.
    store().setServiceStatus(0, Json::Value());
    store().clearConnectionInfo();
  }
  // Resets the store once more, so a later test that uses it without this fixture does not find
  // this case's status or connection.
  void TearDown() override { SetUp(); }
  static ServiceStatusManager& store() { return ServiceStatusManager::getInstance(); }
};

// Both replies carry 8192, which is 0x2000. The first announcement goes from 0 to 0x2000, the
// second from 0x2000 to 0x2000: an equal status is still announced, with the old code, the new
// code and the content as arguments.
TEST_F(StatusPollerTest, EachReplyIsStoredAndAnnouncedEvenWhenNothingChanged) {
  GetStatusWorker worker;
  // The spy has to exist before the replies are emitted, as it records nothing from earlier.
  QSignalSpy changes(GlobalConnecter::getInstance(), &GlobalConnecter::sigNotifyStatusChange);
  GlobalConnecter* hub = GlobalConnecter::getInstance();
  const char* const reply = R"({"status": 8192, "content": {"connected": true}})";
  emit hub->sigQueryServiceDone(&worker, statusJson(reply));
  emit hub->sigQueryServiceDone(&worker, statusJson(reply));
  ASSERT_EQ(changes.size(), 2);
  EXPECT_EQ(changes[0][0].value<ServiceStatus>(), 0);
  EXPECT_EQ(changes[0][1].value<ServiceStatus>(), 0x2000);
  EXPECT_EQ(changes[1][0].value<ServiceStatus>(), 0x2000);
  EXPECT_EQ(changes[1][1].value<ServiceStatus>(), 0x2000);
  EXPECT_EQ(changes[1][2].value<Json::Value>(), statusJson(R"({"connected": true})"));

  // Replies to another object never reach the store through the worker.
  QObject other;
  emit hub->sigQueryServiceDone(&other, statusJson(R"({"status": 4096})"));
  EXPECT_EQ(changes.size(), 2);
  ServiceStatus code = 0;
  Json::Value content;
  store().getServiceStatus(code, content);
  EXPECT_EQ(code, 0x2000);
}

// Only the low 32 bits of "status" become the code: 4294979584 is 0x100003000 and gives 0x3000,
// and 64 one bits give -1 as a signed number. Without a "status" the code is 0, and without
// "content" the stored content is null, which differs from an empty object.
TEST_F(StatusPollerTest, TheCodeIsTheLowHalfAndMissingPartsReadAsEmpty) {
  struct Case {
    const char* reply;
    ServiceStatus code;
    const char* content;  // nullptr: null
  };
  const Case cases[] = {
      {R"({"status": 4294979584, "content": {}})", 0x3000, "{}"},  // 0x1'0000'3000
      {R"({"status": 61440})", 0xF000, nullptr},
      {R"({"content": {"error": {"code": 5}}})", 0, R"({"error": {"code": 5}})"},
      {R"({"status": 18446744073709551615})", -1, nullptr},
  };
  GetStatusWorker worker;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    worker.slotQueryServiceDone(&worker, statusJson(c.reply));
    // A value that no case expects, so a getter that wrote nothing would show up.
    ServiceStatus code = 12345;
    Json::Value content;
    store().getServiceStatus(code, content);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(content, c.content ? statusJson(c.content) : Json::Value());
  }
}

// Three replies in a row: one without "connection" leaves the seeded record alone, a full one
// replaces it, and a sparse one replaces it again, with nothing of the full one left over.
TEST_F(StatusPollerTest, AConnectionInReplyReplacesTheWholeRecordAndItsAbsenceKeepsIt) {
  GetStatusWorker worker;
  ConnectionInfo before;
  before.address = QStringLiteral("old.example");
  before.ssl_allow_untrust = true;
  store().setConnectionInfo(before);

  worker.slotQueryServiceDone(&worker, statusJson(R"({"status": 8192, "content": {}})"));
  ConnectionInfo kept;
  ASSERT_EQ(store().getConnectionInfo(kept), 0);
  EXPECT_EQ(kept.address, QStringLiteral("old.example"));
  EXPECT_TRUE(kept.ssl_allow_untrust);

  worker.slotQueryServiceDone(&worker, statusJson(R"({"status": 8192, "connection": {
      "address": "nas.example", "username": "ana", "port": 5001, "account_type": "tolv",
      "backup_role": 3, "is_auth_fork": "1", "ssl_allow_untrust": true},
      "proxy": {"use_proxy": true, "proxy_ip": "10.0.0.1", "proxy_port": 3128, "proxy_password": "pw"}})"));
  ConnectionInfo full;
  ASSERT_EQ(store().getConnectionInfo(full), 0);
  EXPECT_EQ(full.address, QStringLiteral("nas.example"));
  EXPECT_EQ(full.username, QStringLiteral("ana"));
  EXPECT_EQ(full.port, 5001);
  // Follows from the account type: "tolv" sets it, while "other" in the sparse reply below does
  // not.
  EXPECT_TRUE(full.is_tolv_account);
  EXPECT_EQ(full.backup_role, 3);
  // The string "1" counts as true here; the number 1 in the sparse reply reads as false.
  EXPECT_TRUE(full.is_auth_fork);
  // The seeded record had true and the reply says true inside "connection", yet the stored flag is
  // false: it is neither carried over nor taken from there.
  EXPECT_FALSE(full.ssl_allow_untrust);
  // The proxy settings come from beside "connection" in the reply, not from inside it, but end up
  // in the same record.
  EXPECT_TRUE(full.proxy.use_proxy);
  EXPECT_EQ(full.proxy.proxy_ip, QStringLiteral("10.0.0.1"));
  EXPECT_EQ(full.proxy.proxy_port, 3128);
  EXPECT_EQ(full.proxy.proxy_password, QStringLiteral("pw"));

  // The daemon's own replies carry neither "proxy" nor a "port": they read as empty.
  worker.slotQueryServiceDone(&worker, statusJson(R"({"status": 8192, "connection": {
      "address": "nas.example", "account_type": "other", "is_auth_fork": 1}})"));
  ConnectionInfo sparse;
  ASSERT_EQ(store().getConnectionInfo(sparse), 0);
  EXPECT_EQ(sparse.port, 0);
  EXPECT_FALSE(sparse.is_tolv_account);
  EXPECT_FALSE(sparse.is_auth_fork);
  EXPECT_FALSE(sparse.proxy.use_proxy);
  EXPECT_TRUE(sparse.proxy.proxy_ip.isEmpty());
  EXPECT_TRUE(sparse.username.isEmpty());
}

TEST_F(StatusPollerTest, AfterClearingTheRecordIsGoneAndPollsAskFromTheStart) {
  GetStatusWorker worker;
  QSignalSpy asked(&worker, &GetStatusWorker::sigQueryService);
  store().setConnectionInfo(ConnectionInfo());
  store().setCurrentLogId(41);
  worker.slotQueryServiceStatus();
  // Answers the first poll. While it is unanswered, the second tick below would send nothing and
  // there would be no request to check after the clearing.
  worker.slotQueryServiceDone(&worker, statusJson(R"({"status": 8192})"));
  store().clearConnectionInfo();
  worker.slotQueryServiceStatus();

  ConnectionInfo out;
  // Marks the output, so the check below proves that a failed read leaves the caller's record as
  // it was.
  out.address = QStringLiteral("untouched");
  EXPECT_EQ(store().getConnectionInfo(out), -1);
  EXPECT_EQ(out.address, QStringLiteral("untouched"));
  ASSERT_EQ(asked.size(), 2);
  // The first request carries the id set above, the second the 0 that clearConnectionInfo() put
  // back.
  const uint64_t logIds[] = {41, 0};
  for (int i = 0; i < 2; ++i) {
    const auto request = asked[i][1].value<Json::Value>();
    EXPECT_EQ(request["action"].asString(), "get_status");
    EXPECT_EQ(request["log_id"].asUInt64(), logIds[i]) << i;
    // "action" and "log_id" are the whole request.
    EXPECT_EQ(request.size(), 2u);
  }
}

// A poll stays open until a reply or a failure addressed to this worker arrives. Counted in
// requests: two ticks give 1, its own reply lets the next tick make 2, and its own failure lets
// the one after make 3.
TEST_F(StatusPollerTest, ATickWhileAPollIsUnansweredSendsNothing) {
  GetStatusWorker worker;
  QSignalSpy asked(&worker, &GetStatusWorker::sigQueryService);
  worker.slotQueryServiceStatus();
  worker.slotQueryServiceStatus();
  EXPECT_EQ(asked.size(), 1);
  // Another object's reply does not answer the poll; its own does.
  QObject other;
  emit GlobalConnecter::getInstance()->sigQueryServiceDone(&other, statusJson(R"({"status": 8192})"));
  worker.slotQueryServiceStatus();
  EXPECT_EQ(asked.size(), 1);
  emit GlobalConnecter::getInstance()->sigQueryServiceDone(&worker, statusJson(R"({"status": 8192})"));
  worker.slotQueryServiceStatus();
  EXPECT_EQ(asked.size(), 2);
  // Another object's failure leaves the poll out; its own frees the next tick.
  const Json::Value request = asked.back()[1].value<Json::Value>();
  emit GlobalConnecter::getInstance()->sigQueryServiceFailed(&other, request);
  worker.slotQueryServiceStatus();
  EXPECT_EQ(asked.size(), 2);
  emit GlobalConnecter::getInstance()->sigQueryServiceFailed(&worker, request);
  worker.slotQueryServiceStatus();
  EXPECT_EQ(asked.size(), 3);
}

// After two starts a single stop is enough to end polling, and a stop on a worker that never
// started is harmless.
TEST_F(StatusPollerTest, StartKeepsOneTimerAndStopBeforeStartDoesNothing) {
  GetStatusWorker worker;
  worker.stop();
  EXPECT_FALSE(worker.isRunning());
  worker.start();
  worker.start();
  EXPECT_TRUE(worker.isRunning());
  worker.stop();
  EXPECT_FALSE(worker.isRunning());
}

}  // namespace
