/*
 * Tests that the connection holder returns whole records or none. Records are generated from a
 * single number, so any mixture of two writes can be recognised by rebuilding the expected record.
 * The tests cover the change between connected and cleared, the single instance, and four readers
 * running against one writer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <korvi-daemon/protocol/connection_manager.h>

namespace {

// Every field derived from n, so that a reader can tell a record mixed from two writes.
ConnectionInfo connectionNumbered(int n) {
  ConnectionInfo info;
  info.device_id = static_cast<uint64_t>(n);
  info.token = "token-" + std::to_string(n);
  info.username = "user-" + std::to_string(n);
  info.main_account_id = "main-" + std::to_string(n);
  info.account_type = "type-" + std::to_string(n);
  info.login_user = "login-" + std::to_string(n);
  info.email = std::to_string(n) + "@example.test";
  info.backup_role = n;
  return info;
}

// The flags reveal only whether n is even, while the strings and the port carry n itself: 2 gives
// true, "proxy-2" and port 2.
Korvi::Http::ProxyInfo proxyNumbered(int n) {
  Korvi::Http::ProxyInfo proxy;
  proxy.use_proxy = n % 2 == 0;
  proxy.active_auth = n % 2 == 0;
  proxy.url = "proxy-" + std::to_string(n);
  proxy.port = n;
  proxy.username = "pu-" + std::to_string(n);
  proxy.password = "pp-" + std::to_string(n);
  return proxy;
}

bool consistent(const ConnectionInfo& info, const Korvi::Http::ProxyInfo& proxy) {
  // Takes the number from one field and checks the rest against it. A record with role 5 and
  // "token-4" fails, and so does a proxy from another write.
  const int n = info.backup_role;
  const ConnectionInfo wantInfo = connectionNumbered(n);
  const Korvi::Http::ProxyInfo wantProxy = proxyNumbered(n);
  return info.device_id == wantInfo.device_id && info.token == wantInfo.token && info.username == wantInfo.username &&
         info.main_account_id == wantInfo.main_account_id && info.account_type == wantInfo.account_type &&
         info.login_user == wantInfo.login_user && info.email == wantInfo.email &&
         proxy.use_proxy == wantProxy.use_proxy && proxy.active_auth == wantProxy.active_auth &&
         proxy.url == wantProxy.url && proxy.port == wantProxy.port && proxy.username == wantProxy.username &&
         proxy.password == wantProxy.password;
}

TEST(ConnectionManagerTest, ReadsFailUntouchedWithoutConnection) {
  ConnectionManager manager;
  // Record 7 is never stored, so finding it after a failed read proves that the outputs were left
  // alone.
  ConnectionInfo info = connectionNumbered(7);
  Korvi::Http::ProxyInfo proxy = proxyNumbered(7);
  EXPECT_EQ(manager.getConnectionInfo(info, proxy), -1);
  EXPECT_EQ(info.token, "token-7");
  EXPECT_EQ(proxy.port, 7);

  manager.setConnectionInfo(connectionNumbered(1), proxyNumbered(1));
  ASSERT_EQ(manager.getConnectionInfo(info, proxy), 0);
  EXPECT_TRUE(consistent(info, proxy));
  EXPECT_EQ(info.device_id, 1u);
  EXPECT_EQ(proxy.password, "pp-1");

  manager.clearConnectionInfo();
  // Filled again because the successful read overwrote both outputs with record 1.
  info = connectionNumbered(7);
  proxy = proxyNumbered(7);
  EXPECT_EQ(manager.getConnectionInfo(info, proxy), -1);
  EXPECT_EQ(info.token, "token-7");
  EXPECT_EQ(proxy.url, "proxy-7");

  manager.setConnectionInfo(connectionNumbered(2), proxyNumbered(2));
  ASSERT_EQ(manager.getConnectionInfo(info, proxy), 0);
  EXPECT_EQ(info.token, "token-2");
  EXPECT_EQ(proxy.url, "proxy-2");
}

TEST(ConnectionManagerTest, InstanceIsOneForTheProcess) {
  EXPECT_EQ(ConnectionManager::getInstance(), ConnectionManager::getInstance());
  EXPECT_NE(ConnectionManager::getInstance(), nullptr);
}

TEST(ConnectionManagerTest, ThreadsReadWholeRecordsWhileOneWrites) {
  ConnectionManager manager;
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        ConnectionInfo info;
        Korvi::Http::ProxyInfo proxy;
        if (manager.getConnectionInfo(info, proxy) == 0) {
          if (!consistent(info, proxy)) ++mixed;
          ++reads;
        }
      }
    });
  }
  // Goes on past 2000 writes until 100 reads have succeeded; otherwise slow-starting readers could
  // let the test pass without having compared anything.
  for (int n = 1; n <= 2000 || reads.load() < 100; ++n) {
    manager.setConnectionInfo(connectionNumbered(n), proxyNumbered(n));
    // Lets readers meet the cleared state as well. Their failed reads are not counted.
    if (n % 7 == 0) manager.clearConnectionInfo();
  }
  // Readers loop until this is set, so it has to come before the joins.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
