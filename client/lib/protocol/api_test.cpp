#include <gtest/gtest.h>

#include <json/value.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <korvi-daemon/protocol/api.h>
#include <korvi-daemon/protocol/http_sender.h>
#include <tolvkit/testing/cloud_standin.h>
#include <tolvkit/transfer_agent/restclient/restclient.h>

namespace {

using Korvi::API;
using Korvi::Http::Method;

// Names the service a row belongs to, so that the table does not depend on a zone. None stands for
// an empty base URL, and Outside for an address that does not come from UrlInfo.
enum class Base { None, Backup, Auth, Key, Outside };

struct Row {
  // A plain number, cast to API when used, so that a row can also cover a value that has no
  // operation behind it.
  int value;
  Method method;
  Base base;
  const char* path;
};

// The whole table, including the values without a template.
const Row kTable[] = {
    {0, Method::POST, Base::Backup, "/agent-backup/v1/device"},
    {1, Method::GET, Base::None, ""},
    {2, Method::PATCH, Base::Backup, "/agent-backup/v1/device/:deviceId"},
    {3, Method::GET, Base::Backup, "/agent-backup/v1/agent/running-task"},
    {4, Method::GET, Base::Backup, "/agent-backup/v1/agent/running-task/result/:resultId"},
    {5, Method::POST, Base::Backup, "/agent-backup/v2/event"},
    {6, Method::DELETE, Base::Backup, "/agent-backup/v1/event"},
    {7, Method::GET, Base::Backup, "/agent-backup/v1/backup/base-object"},
    {8, Method::GET, Base::None, ""},
    {9, Method::POST, Base::Backup, "/agent-backup/v1/backup/start"},
    {10, Method::POST, Base::Backup, "/agent-backup/v1/backup/resume"},
    {11, Method::POST, Base::Backup, "/agent-backup/v1/backup/finish"},
    {12, Method::POST, Base::Backup, "/agent-backup/v1/device/:deviceId/progress"},
    {13, Method::PATCH, Base::Backup, "/agent-backup/v1/event/web-ui"},
    {14, Method::POST, Base::Backup, "/agent-backup/v1/agent/device-spec"},
    {15, Method::PATCH, Base::Backup, "/agent-backup/v1/agent/target-object"},
    {16, Method::GET, Base::Backup, "/agent-backup/v1/device/:deviceId/backup-policy"},
    {17, Method::POST, Base::Backup, "/agent-backup/v1/log"},
    {18, Method::POST, Base::Backup, "/agent-backup/v1/result-detail"},
    {19, Method::GET, Base::Backup, "/image-restore/v1/device/:platformType"},
    {20, Method::GET, Base::Backup, "/image-restore/v1/info"},
    {21, Method::POST, Base::Backup, "/agent-backup/v1/version/search"},
    {22, Method::POST, Base::Backup, "/image-restore/v1/restore"},
    {23, Method::POST, Base::Backup, "/image-restore/v1/restore/finish"},
    {24, Method::POST, Base::Auth, "/api/v1/logout"},
    {25, Method::GET, Base::Backup, "/agent-api/v1/upgrade-info"},
    {26, Method::GET, Base::None, ""},
    {27, Method::GET, Base::None, ""},
    {28, Method::GET, Base::Backup, "/billing/v1/user/info"},
    {29, Method::GET, Base::Key, "/api/v1/accounts"},
    {30, Method::GET, Base::Backup, "/agent-backup/v1/user/korvi-user/role"},
    {31, Method::GET, Base::Backup, "/billing/v2/user/site-info"},
    {32, Method::GET, Base::Backup, "/agent-backup/v1/backup-policy/preview"},
    {33, Method::GET, Base::Backup, "/umbrixa/backup/v1/key/publickey"},
    {34, Method::GET, Base::Backup, "/agent-backup/v1/user/info"},
    {35, Method::GET, Base::Auth, "/api/v2/auth"},
    {36, Method::GET, Base::Auth, "/api/v1/tokens"},
    {37, Method::POST, Base::Backup, "/agent-backup/v1/device/:deviceId/authfork"},
    {38, Method::GET, Base::Outside, "/fwlink/?linkid=873065"},
    {39, Method::GET, Base::None, ""},
    {40, Method::GET, Base::None, ""},
};

Korvi::UrlInfo urlsOf(const std::string& zone) {
  Korvi::UrlInfo urls;
  urls.baseUrl = "https://backup." + zone + ".korvi.test";
  urls.authUrl = "https://auth." + zone + ".korvi.test";
  urls.encryptionKeyUrl = "https://encryption-key." + zone + ".korvi.test";
  return urls;
}

TEST(ApiTableTest, EveryValue) {
  const Korvi::UrlInfo urls = urlsOf("us");
  // Taken from the factory itself, with empty service URLs, so the value cannot come from the
  // zone. The same call with the eu URLs at the end of the test must return the same address.
  const std::string outside = Korvi::RequestFactory::create(Korvi::UrlInfo(), API::DownloadLinkedFile).base_url;
  EXPECT_EQ(outside.rfind("https://", 0), 0u) << outside;
  const std::map<Base, std::string> bases = {{Base::None, ""},
                                             {Base::Backup, urls.baseUrl},
                                             {Base::Auth, urls.authUrl},
                                             {Base::Key, urls.encryptionKeyUrl},
                                             {Base::Outside, outside}};
  for (const Row& row : kTable) {
    const Korvi::Http::Request r = Korvi::RequestFactory::create(urls, static_cast<API>(row.value));
    EXPECT_EQ(r.method, row.method) << row.value;
    // at() throws for a Base value without an entry, so a newly added kind cannot pass unnoticed.
    EXPECT_EQ(r.base_url, bases.at(row.base)) << row.value;
    EXPECT_EQ(r.path, row.path) << row.value;
    // Only the three are set.
    EXPECT_TRUE(r.payload.isNull() && r.queries.empty() && r.headers.empty() && r.cookies.empty() &&
                r.download_location.empty() && r.upload_file.empty() && r.raw_body.empty() && !r.proxy.use_proxy)
        << row.value;
  }
  EXPECT_EQ(Korvi::RequestFactory::create(urlsOf("eu"), API::DownloadLinkedFile).base_url, outside);
  // A number outside the table gives an empty path, like the unused numbers within it.
  EXPECT_EQ(Korvi::RequestFactory::create(urls, static_cast<API>(-1)).path, "");
}

// The stand-in answers every operation of the table on the host it names, also under "/scope".
TEST(ApiTableTest, StandinServesTheTable) {
  // Prepares the REST client library before the first sender is created.
  RestClient::init();
  const Korvi::UrlInfo urls = urlsOf("eu");
  tolvkit::testing::CloudStandin::Options options;
  // The certificate has to cover every name the sender will ask for, or the handshake fails on the
  // host name. The address comes first and the three service names follow.
  options.certHosts = {"127.0.0.1", "backup.eu.korvi.test", "auth.eu.korvi.test", "encryption-key.eu.korvi.test"};
  tolvkit::testing::CloudStandin cloud(options);
  Korvi::Http::CurlSender sender(0, {200});
  sender.setCAPath(cloud.caFile());
  std::vector<std::string> connectTo;
  for (size_t i = 1; i < options.certHosts.size(); ++i) {
    connectTo.push_back(cloud.connectTo(options.certHosts[i]));
  }
  sender.setConnectTo(connectTo);

  for (const Row& row : kTable) {
    // 29 and 33 are the key service's and backup service's signed calls, tested with them.
    if (row.base != Base::Backup && row.base != Base::Auth && row.base != Base::Key) continue;
    if (row.value == 29 || row.value == 33) continue;
    for (const std::string prefix : {"", "/scope"}) {
      Korvi::Http::Request r = Korvi::RequestFactory::create(urls, static_cast<API>(row.value));
      // The factory returns the bare path, so the prefix is added by hand. Placeholders are not
      // filled in either: row 2 is sent as "/scope/agent-backup/v1/device/:deviceId".
      r.path = prefix + r.path;
      Korvi::Http::Response response;
      std::string error;
      // Stops at the first transport failure, as the checks below would have no response to look
      // at.
      ASSERT_EQ(sender.send(r, response, &error), 0) << row.value << " " << error;
      EXPECT_EQ(response.code, 200) << row.value << prefix;
      EXPECT_TRUE(response.data["operation"].isString()) << row.value << prefix;
    }
  }
}

}  // namespace
