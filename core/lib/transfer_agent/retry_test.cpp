// The retry decorators around real requests to the cloud stand-in, with the virtual
// clock: pauses are recorded, never waited.
#include <tolvkit/transfer_agent/retry.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

#include <korvi-crypto-utils/crypto_utils.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/log/logger.h>
#include <tolvkit/testing/cloud_standin.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>
#include <tolvkit/time/time.h>
#include <tolvkit/time/time_source.h>
#include <tolvkit/transfer_agent/transfer.h>
#include <tolvkit/transfer_agent/transfer_response.h>

namespace {

using RestClient::Connection;
using RestClient::Request;
using tolvkit::testing::CloudStandin;
using tolvkit::testing::ScopedEnv;
namespace ex = tolvkit::exception;

// The back-off pauses before retries 0 .. n-1.
std::vector<double> backoff(size_t n) {
  std::vector<double> pauses;
  for (unsigned i = 0; i < n; ++i) pauses.push_back(tolvkit::exponential_retry_seconds(i));
  return pauses;
}

std::vector<double> concat(std::vector<double> a, const std::vector<double>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class RetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(RestClient::init(), 0);
    conn_.SetCAInfoFilePath(cloud_.caFile());
    ASSERT_EQ(Logger::Initialize(Logger::TYPE_FILE, logFile_, "", "", 10, Logger::THREAD_SAFE), 0);
  }
  void TearDown() override { Logger::Destroy(); }

  // One attempt: GET `path`, judged like every remote call.
  void send(const Request& request) {
    const RestClient::Response response = conn_.get(request);
    tolvkit::checkTransferResponse(conn_.GetInfo(), response);
  }
  std::function<void(int, const Request&)> serviceCall() {
    return [this](int, const Request& request) { send(request); };
  }
  std::function<void(int)> transferCall(const Request& request) {
    return [this, request](int) { send(request); };
  }

  // Runs the decorator and gives the class name of what left it ("" for success).
  std::string runService(Request& request, int limit) {
    try {
      tolvkit::korviServiceRetryDecorator(request, serviceCall(), limit);
      return "";
    } catch (const ex::Exception& e) {
      return e.getExceptionName();
    }
  }

  static Request at(const std::string& path) {
    Request request;
    request.path = path;
    return request;
  }

  size_t attempts() { return cloud_.requests("/svc").size(); }

  CloudStandin cloud_;
  Connection conn_{cloud_.baseUrl()};
  tolvkit::testing::TempDir dir_;
  std::string logFile_ = dir_.file("log");
  tolvkit::testing::RecordingTimeSource clock_;
  tolvkit::testing::ScopedTimeSource installed_{clock_};
};

TEST_F(RetryTest, AttemptsPerClassUntilGivingUp) {
  const struct {
    const char* what;
    Json::Value rule;
    int limit;
    bool service;
    size_t attempts;
    const char* name;
  } cases[] = {
      {"NoPerm never", CloudStandin::replyRule("/svc", 403, "forbidden", -1), 5, true, 1, "tolvkit::exception::NoPerm"},
      {"Unauthorized 4 times", CloudStandin::replyRule("/svc", 401, "", -1), 10, true, 4,
       "tolvkit::exception::Unauthorized"},
      {"TimeSkewError 11 times", CloudStandin::replyRule("/svc", 403, "invalid date string", -1), 20, true, 11,
       "tolvkit::exception::TimeSkewError"},
      {"ServerInternalError 20 times", CloudStandin::replyRule("/svc", 500, "", -1), 25, false, 20,
       "tolvkit::exception::ServerInternalError"},
      {"ServiceUnavailable to the limit", CloudStandin::replyRule("/svc", 503, "", -1), 25, true, 26,
       "tolvkit::exception::ServiceUnavailable"},
      {"server::NotFound 404 stops at 20 for services",
       CloudStandin::exceptionRule("/svc", 404, "tolvkit::exception::server::NotFound", "gone", -1), 25, true, 20,
       "tolvkit::exception::server::NotFound"},
      {"server::NotFound 404 goes to the limit for transfers",
       CloudStandin::exceptionRule("/svc", 404, "tolvkit::exception::server::NotFound", "gone", -1), 25, false, 26,
       "tolvkit::exception::server::NotFound"},
      {"NeedResume never", CloudStandin::exceptionRule("/svc", 409, "tolvkit::exception::server::NeedResume", "", -1),
       5, true, 1, "tolvkit::exception::server::NeedResume"},
      {"Cancel never", CloudStandin::exceptionRule("/svc", 500, "tolvkit::exception::Cancel", "", -1), 5, false, 1,
       "tolvkit::exception::Cancel"},
      {"server::DataCorrupt is not DataCorrupt",
       CloudStandin::exceptionRule("/svc", 500, "tolvkit::exception::server::DataCorrupt", "", -1), 5, true, 6,
       "tolvkit::exception::server::DataCorrupt"},
      {"a subclass of a listed class is retried",
       CloudStandin::exceptionRule("/svc", 404, "tolvkit::exception::server::DatabaseTableNotFound", "", -1), 3, true,
       4, "tolvkit::exception::server::DatabaseTableNotFound"},
      {"limit 0: one attempt", CloudStandin::replyRule("/svc", 500, "", -1), 0, true, 1,
       "tolvkit::exception::ServerInternalError"},
      {"negative limit: one attempt", CloudStandin::replyRule("/svc", 503, "", -1), -3, false, 1,
       "tolvkit::exception::ServiceUnavailable"},
  };
  for (const auto& c : cases) {
    cloud_.clearScript();
    cloud_.clearLog();
    clock_.clearSleeps();
    cloud_.script(c.rule);
    Request request = at("/svc");
    std::string name;
    if (c.service) {
      name = runService(request, c.limit);
    } else {
      try {
        tolvkit::transferRetryDecorator(transferCall(request), c.limit);
      } catch (const ex::Exception& e) {
        name = e.getExceptionName();
      }
    }
    EXPECT_EQ(name, c.name) << c.what;
    EXPECT_EQ(attempts(), c.attempts) << c.what;
    EXPECT_EQ(clock_.sleptSeconds(), backoff(c.attempts - 1)) << c.what;
  }
}

TEST_F(RetryTest, CountsArePerClass) {
  cloud_.script(CloudStandin::replyRule("/svc", 401, "", 3));
  cloud_.script(CloudStandin::exceptionRule("/svc", 500, "tolvkit::exception::DataCorrupt", "bad", 3));
  cloud_.script(CloudStandin::replyRule("/svc", 200, "ok", -1));
  Request request = at("/svc");
  EXPECT_EQ(runService(request, 10), "");
  EXPECT_EQ(attempts(), 7u);
  EXPECT_EQ(clock_.sleptSeconds(), backoff(6));
}

TEST_F(RetryTest, OneTransactionIdAcrossSignedAttemptsAndRetryCountIsTheAttempt) {
  const auto [privateKey, publicKey] = KorviTolvern::Crypto::GenerateRSAKey();
  cloud_.addPublicKey(publicKey);
  conn_.SetKorviPrivateKey(privateKey);
  cloud_.script(CloudStandin::replyRule("/svc", 500, "", 2));
  cloud_.script(CloudStandin::replyRule("/svc", 200, "ok", -1));
  Request request = at("/svc");
  request.headers["Umbrixa-Transaction-Id"] = "caller's";
  EXPECT_EQ(runService(request, 5), "");

  const std::vector<Json::Value> sent = cloud_.requests("/svc");
  ASSERT_EQ(sent.size(), 3u);
  const std::string id = CloudStandin::header(sent[0], "Umbrixa-Transaction-Id");
  ASSERT_TRUE(std::regex_match(id, std::regex("[1-9][0-9]{0,9}"))) << id;
  EXPECT_LE(std::stoull(id), 4294967295ull);
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(CloudStandin::header(sent[i], "Umbrixa-Transaction-Id"), id);
    EXPECT_EQ(CloudStandin::header(sent[i], "Umbrixa-Retry-Count"), std::to_string(i));
    EXPECT_EQ(sent[i]["signature"].asString(), "valid") << sent[i]["signature_detail"].asString();
    EXPECT_NE(CloudStandin::header(sent[i], "X-Korvi-Sign-Headers").find("umbrixa-retry-count"), std::string::npos);
  }
  EXPECT_EQ(request.headers["Umbrixa-Transaction-Id"], id);  // the caller keeps them
  EXPECT_EQ(request.headers["Umbrixa-Retry-Count"], "2");

  Request another = at("/svc");
  runService(another, 0);
  EXPECT_NE(another.headers["Umbrixa-Transaction-Id"], id);
}

TEST_F(RetryTest, PodShutdownSleepsOutsideTheLimitAndRaisesTheRetryNumber) {
  cloud_.script(CloudStandin::replyRule("/svc", 503, "", 5));
  cloud_.script(CloudStandin::exceptionRule("/svc", 503, "tolvkit::exception::server::PodShutdown", "bye", 1));
  cloud_.script(CloudStandin::replyRule("/svc", 503, "", -1));
  Request request = at("/svc");
  EXPECT_EQ(runService(request, 5), "tolvkit::exception::ServiceUnavailable");
  EXPECT_EQ(attempts(), 7u);
  EXPECT_EQ(clock_.sleptSeconds(), backoff(6));  // 26 s for the shut-down at retry 5
  EXPECT_EQ(CloudStandin::header(cloud_.requests("/svc").back(), "Umbrixa-Retry-Count"), "6");
  // Six failures went through the check and were logged; the shut-down reply was not.
  size_t logged = 0;
  for (const std::string& line : lines(logFile_)) {
    logged += line.find("transfer failed, exception[tolvkit::exception::ServiceUnavailable]") != std::string::npos;
    EXPECT_EQ(line.find("PodShutdown"), std::string::npos) << line;
  }
  EXPECT_EQ(logged, 6u);
}

TEST_F(RetryTest, PodShutdownIsWaitedOutUntilTheBudgetIsSpent) {
  cloud_.script(CloudStandin::exceptionRule("/svc", 503, "tolvkit::exception::server::PodShutdown", "bye", -1));
  Request request = at("/svc");
  EXPECT_EQ(runService(request, 0), "tolvkit::exception::server::PodShutdown");
  // 10, 11, 12, 14, 18, 26, 42, 74, 138, then 266: the reply that finds 1941 s slept passes.
  EXPECT_EQ(clock_.sleptSeconds(), concat(backoff(9), std::vector<double>(6, 266)));
  EXPECT_EQ(attempts(), 16u);

  cloud_.clearLog();
  clock_.clearSleeps();
  ScopedEnv none("SERVICE_AGENT_POD_SHUTDOWN_MAX_RETRY_SECONDS", "0");
  EXPECT_EQ(runService(request, 10), "tolvkit::exception::server::PodShutdown");
  EXPECT_EQ(attempts(), 1u);
  EXPECT_TRUE(clock_.sleptSeconds().empty());
}

TEST_F(RetryTest, BadShutdownBudgetFailsBeforeTheFirstAttempt) {
  ScopedEnv bad("SERVICE_AGENT_POD_SHUTDOWN_MAX_RETRY_SECONDS", "soon");
  Request request = at("/svc");
  EXPECT_EQ(runService(request, 3), "tolvkit::exception::InvalidArgument");
  EXPECT_EQ(attempts(), 0u);
}

TEST_F(RetryTest, AbortSwitchEndsServiceCallsWithCancelAndSendsNothing) {
  // The switch is never cleared, so it is set in a child process of its own.
  EXPECT_EXIT(
      {
        tolvkit::gIsServiceTransferAborted.store(true);
        Request request = at("/svc");
        bool cancelled = false;
        try {
          tolvkit::korviServiceRetryDecorator(request, serviceCall(), 5);
        } catch (const ex::Cancel& e) {
          cancelled = std::string(e.what()).find("action is aborted") != std::string::npos;
        }
        size_t logged = 0;
        for (const std::string& line : lines(logFile_)) {
          logged += line.find("transfer failed, exception[tolvkit::exception::Cancel]") != std::string::npos;
        }
        std::_Exit(cancelled && logged == 1 && clock_.sleptSeconds().empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(tolvkit::gIsServiceTransferAborted.load());
  EXPECT_EQ(attempts(), 0u);
}

// A process that ends aborts its transfers: the pause under way ends at once, on the real clock, and no decorator
// pauses or tries again after it.
TEST_F(RetryTest, AnAbortEndsThePauseUnderWayAndEveryLaterOne) {
  const auto inChild = [] {
    tolvkit::setTimeSourceForTesting(nullptr);
    const auto down = [] { throw TOLV_EXCEPTION(ex::Exception, "the service is down"); };
    struct Case {
      const char* name;
      std::function<void()> run;
    };
    const Case cases[] = {
        {"service, woken in its pause",
         [&] {
           Request request = at("/svc");
           tolvkit::korviServiceRetryDecorator(
               request, [&](int, const Request&) { down(); }, 5);
         }},
        {"object store", [&] { tolvkit::transferRetryDecorator([&](int) { down(); }, 5); }},
        {"dedup token",
         [&] {
           Request request = at("/svc");
           tolvkit::korviServiceRetryByErrorParamsDecorator(
               request, [&](int, const Request&) { down(); }, 5);
         }},
        {"polling", [] { tolvkit::pollingRetryDecorator([](int) { return false; }, 5); }},
    };
    std::thread aborter([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      tolvkit::TransferAgent::enableAborted();
    });
    bool ok = true;
    for (const Case& c : cases) {
      // The first pause alone is ten seconds.
      const auto start = std::chrono::steady_clock::now();
      std::string ended;
      try {
        c.run();
      } catch (const ex::Cancel& e) {
        ended = e.what();
      } catch (const std::exception& e) {
        ended = std::string("other: ") + e.what();
      }
      const bool prompt = std::chrono::steady_clock::now() - start < std::chrono::seconds(5);
      if (!prompt || !ended.ends_with("action is aborted")) {
        std::fprintf(stderr, "%s: %s%s\n", c.name, ended.c_str(), prompt ? "" : " (late)");
        ok = false;
      }
    }
    aborter.join();
    return ok ? 0 : 1;
  };
  // The abort is never undone, so it happens in a child process of its own.
  EXPECT_EXIT(std::_Exit(inChild()), ::testing::ExitedWithCode(0), "");
}

TEST_F(RetryTest, ServerRetrySleepTimeIsHonouredAndCapped) {
  const struct {
    Json::Value wish;
    double slept;
  } cases[] = {{Json::Value(3), 3},
               {Json::Value(100000), 3600},
               {Json::Value(Json::UInt64(4294967296u)), 3600},  // beyond 32 bits
               {Json::Value(Json::UInt64(UINT64_MAX)), 3600},
               {Json::Value(1e30), 3600},
               {Json::Value(-5), 10},
               {Json::Value("abc"), 10},
               {Json::Value(), 10}};
  for (const auto& c : cases) {
    cloud_.clearScript();
    cloud_.clearLog();
    clock_.clearSleeps();
    Json::Value params(Json::objectValue);
    if (!c.wish.isNull()) params["retry_sleep_time"] = c.wish;
    cloud_.script(CloudStandin::exceptionRule("/svc", 503, "tolvkit::exception::server::PodShutdown", "", 1, params));
    cloud_.script(CloudStandin::replyRule("/svc", 200, "ok", -1));
    Request request = at("/svc");
    tolvkit::korviServiceRetryByErrorParamsDecorator(request, serviceCall(), 3);
    EXPECT_EQ(attempts(), 2u);
    EXPECT_EQ(clock_.sleptSeconds(), std::vector<double>{c.slept}) << tolvkit::fmt::to_string(c.wish);
    const std::vector<Json::Value> sent = cloud_.requests("/svc");
    EXPECT_EQ(CloudStandin::header(sent[0], "Umbrixa-Transaction-Id"),
              CloudStandin::header(sent[1], "Umbrixa-Transaction-Id"));
    EXPECT_EQ(CloudStandin::header(sent[1], "Umbrixa-Retry-Count"), "1");
  }
}

TEST_F(RetryTest, TransferFailuresAreLoggedWithClassCodeMessageAndRetry) {
  cloud_.script(CloudStandin::replyRule("/svc", 500, "down", -1));
  EXPECT_THROW(tolvkit::transferRetryDecorator(transferCall(at("/svc")), 1), ex::ServerInternalError);
  const std::vector<std::string> logged = lines(logFile_);
  ASSERT_EQ(logged.size(), 2u);
  for (int retry = 0; retry < 2; ++retry) {
    const std::string& line = logged[static_cast<size_t>(retry)];
    EXPECT_NE(line.find("[ERROR][retry.cpp:"), std::string::npos) << line;
    EXPECT_NE(line.find("transfer failed, exception[tolvkit::exception::ServerInternalError], http status/curl[500] "
                        "[transfer failed url["),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("http status=[500/down]], retry[" + std::to_string(retry) + "]"), std::string::npos) << line;
  }
}

TEST_F(RetryTest, ForeignExceptionsBecomeTheBaseClassWithoutRetry) {
  const auto message = [](const std::function<void()>& run) {
    try {
      run();
    } catch (const ex::Exception& e) {
      EXPECT_EQ(e.getExceptionName(), "tolvkit::exception::Exception");
      return std::string(e.what());
    }
    return std::string("no exception");
  };
  const std::string standard =
      message([] { tolvkit::transferRetryDecorator([](int) { throw std::runtime_error("boom"); }, 5); });
  EXPECT_NE(standard.find("transfer failed, unkown exception, [boom], retry[0]"), std::string::npos) << standard;
  Request request = at("/svc");
  const std::string other = message([&request] {
    tolvkit::korviServiceRetryDecorator(
        request, [](int, const Request&) { throw 42; }, 5);
  });
  EXPECT_NE(other.find("transfer failed, unkown exception, retry[0]"), std::string::npos) << other;
  EXPECT_TRUE(clock_.sleptSeconds().empty());
}

TEST(PollingRetry, PollsUntilSuccessOrTheLimit) {
  tolvkit::testing::RecordingTimeSource clock;
  tolvkit::testing::ScopedTimeSource installed(clock);
  std::vector<int> seen;
  EXPECT_TRUE(tolvkit::pollingRetryDecorator(
      [&seen](int retry) {
        seen.push_back(retry);
        return retry == 2;
      },
      5));
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(clock.sleptSeconds(), backoff(2));

  clock.clearSleeps();
  try {
    tolvkit::pollingRetryDecorator([](int) { return false; }, 2);
    ADD_FAILURE() << "no exception";
  } catch (const ex::PollingTimeout& e) {
    EXPECT_NE(std::string(e.what()).find("polling too many time maxRetry[2]"), std::string::npos);
  }
  EXPECT_EQ(clock.sleptSeconds(), backoff(2));  // also after the last failed poll
  EXPECT_THROW(tolvkit::pollingRetryDecorator([](int) { return true; }, 0), ex::PollingTimeout);
  EXPECT_THROW(tolvkit::pollingRetryDecorator([](int) -> bool { throw ex::NoPerm("x"); }, 3), ex::NoPerm);
}

TEST(RandomNum, StaysWithinTheClosedRange) {
  EXPECT_EQ(tolvkit::randomNum<unsigned>(5, 5), 5u);
  for (int i = 0; i < 50; ++i) {
    const unsigned value = tolvkit::randomNum<unsigned>(1, 3);
    EXPECT_GE(value, 1u);
    EXPECT_LE(value, 3u);
  }
}

}  // namespace
