// The agent calls that put a secret in the query, failing against the cloud stand-in: the
// secret reaches neither the exception text nor a retry log line, under whatever name it
// travels and whether or not the server echoes it.
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/secret_mask.h>
#include <tolvkit/service_agent/backup_agent.h>

#include "agent_test_support.h"

namespace tolvkit {
namespace {

using agent_test::AgentTest;
using agent_test::failure;
using agent_test::rawReply;

class QuerySecretsTest : public AgentTest {};

TEST_F(QuerySecretsTest, NoCallShowsItsQuerySecretInErrorsOrRetryLines) {
  // Characters that travel percent-encoded, so that both forms are looked for.
  const std::string token = "dedup/tok+en=7";
  const std::string otherToken = "other/stream+token";
  AuthInfo auth = account(0, 2);
  auth.dedupToken = token;
  struct Call {
    const char* name;
    const char* method;
    const char* path;
    std::function<void()> run;
    std::vector<std::string> secrets;
  };
  const std::vector<Call> calls = {
      {"deleteStream", "DELETE", "/umbrixa/backup/v1/stream", [&] { KorviBackupAgent::deleteStream(auth); }, {token}},
      {"getProgressV2",
       "GET",
       "/umbrixa-proxy/backup/v2/stream/progress",
       [&] {
         KorviBackupAgent(auth).getProgressV2({otherToken, token});
       },
       {token, otherToken}},
  };
  for (const Call& call : calls) {
    std::string echo = "server saw";
    for (const std::string& secret : call.secrets) echo += " " + secret;
    // Every attempt fails: with a plain body, then with the service's exception object.
    Json::Value asException = failure(call.method, call.path, 503, "tolvkit::exception::ServiceUnavailable", 3);
    asException["exception"]["error_msg"] = echo;
    for (const Json::Value& rule : {rawReply(call.method, call.path, 500, echo, 3), asException}) {
      cloud().clearScript();
      cloud().clearLog();
      std::ofstream(dir_.file("agent.log"), std::ios::trunc);
      cloud().script(rule);
      std::string message;
      try {
        call.run();
        ADD_FAILURE() << call.name << " succeeded";
      } catch (const exception::Exception& e) {
        message = e.what();
      }
      ASSERT_EQ(requests(call.path).size(), 3u) << call.name;
      const std::string log = logText();
      EXPECT_NE(message.find(fmt::maskSecret(token)), std::string::npos) << call.name << ": " << message;
      EXPECT_NE(log.find("retry[2]"), std::string::npos) << call.name;
      for (const std::string& secret : call.secrets) {
        for (const std::string& form : {secret, RestClient::urlEncode(secret)}) {
          EXPECT_EQ(message.find(form), std::string::npos) << call.name << " shows [" << form << "]: " << message;
          EXPECT_EQ(log.find(form), std::string::npos) << call.name << " logs [" << form << "]";
        }
      }
    }
  }
}

}  // namespace
}  // namespace tolvkit
