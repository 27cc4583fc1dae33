#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <tolvdedup-engine/util/exception.h>

namespace ex = tolvkit::exception;
namespace dex = tolvkit::exception::DedupEngine;

namespace {

Json::Value errorJson(const std::string& name, int code, const std::string& message) {
  Json::Value json;
  json["name"] = name;
  json["error_code"] = code;
  json["error_params"]["stream"] = 7;
  json["error_params"]["path"] = "/repo/@data";
  json["error_msg"] = message;
  return json;
}

// Rebuilds `json` and returns the caught exception's class name.
std::string rebuiltName(const Json::Value& json) {
  try {
    dex::throwDedupFromJson(json);
  } catch (const ex::Exception& e) {
    return e.getExceptionName();
  }
  return "nothing thrown";
}

TEST(DedupExceptionTest, ServerBusyCancelIsCaughtAsServerBusyAndDedupExceptionWithEverythingIntact) {
  const std::string message = "[77]/src/worker.cpp:12 stream busy 100% [%s][%d]";
  const Json::Value json = errorJson("tolvkit::exception::DedupEngine::ServerBusyCancel", 42, message);
  try {
    dex::throwDedupFromJson(json);
    FAIL() << "not thrown";
  } catch (const dex::ServerBusy& e) {
    EXPECT_EQ(e.getExceptionName(), "tolvkit::exception::DedupEngine::ServerBusyCancel");
    EXPECT_EQ(e.getErrorCode(), 42);
    EXPECT_EQ(e.getErrorParams()["stream"].asInt(), 7);
    EXPECT_EQ(e.getErrorParams()["path"].asString(), "/repo/@data");
    EXPECT_EQ(std::string(e.what()), message);
  }
  try {
    dex::throwDedupFromJson(json);
    FAIL() << "not thrown";
  } catch (const dex::DedupException& e) {
    EXPECT_EQ(e.getErrorCode(), 42);
    EXPECT_EQ(std::string(e.what()), message);
  }
}

TEST(DedupExceptionTest, EveryEngineClassSurvivesItsOwnJsonForm) {
  // Each class raised in process, turned into JSON and rebuilt, comes back as itself.
  const std::vector<std::function<void()>> raisers = {
      [] { TOLV_THROW_CODE(dex::DedupException, 1, "a"); },
      [] { TOLV_THROW_CODE(dex::DataNotExist, 2, "b"); },
      [] { TOLV_THROW_CODE(dex::NotSupportOlderVersion, 3, "c"); },
      [] { TOLV_THROW_CODE(dex::NotSupportNewerVersion, 4, "d"); },
      [] { TOLV_THROW_CODE(dex::NeedRollback, 5, "e"); },
      [] { TOLV_THROW_CODE(dex::NeedUpgrade, 6, "f"); },
      [] { TOLV_THROW_CODE(dex::NeedRebuild, 7, "g"); },
      [] { TOLV_THROW_CODE(dex::NeedCheckpoint, 8, "h"); },
      [] { TOLV_THROW_CODE(dex::Canceled, 9, "i"); },
      [] { TOLV_THROW_CODE(dex::WriteOverSize, 10, "j"); },
      [] { TOLV_THROW_CODE(dex::CryptoFail, 11, "k"); },
      [] { TOLV_THROW_CODE(dex::WriteBufferFull, 12, "l"); },
      [] { TOLV_THROW_CODE(dex::CheckpointPending, 13, "m"); },
      [] { TOLV_THROW_CODE(dex::ResourceOccupied, 14, "n"); },
      [] { TOLV_THROW_CODE(dex::FailedConnect, 15, "o"); },
      [] { TOLV_THROW_CODE(dex::ServerBusy, 16, "p"); },
      [] { TOLV_THROW_CODE(dex::ServerBusyWrite, 17, "q"); },
      [] { TOLV_THROW_CODE(dex::ServerBusyUnlink, 18, "r"); },
      [] { TOLV_THROW_CODE(dex::ServerBusyUpgrade, 19, "s"); },
      [] { TOLV_THROW_CODE(dex::ServerBusyIntegrityCheck, 20, "t"); },
      [] { TOLV_THROW_CODE(dex::ServerBusyRollback, 21, "u"); },
      [] { TOLV_THROW_CODE(dex::ServerBusyCheckPoint, 22, "v"); },
      [] { TOLV_THROW_CODE(dex::ServerBusyCancel, 23, "w"); },
      [] { TOLV_THROW_CODE(dex::InvalidStream, 24, "x"); },
      [] { TOLV_THROW_CODE(dex::SkipAction, 25, "y"); },
  };
  ASSERT_EQ(raisers.size(), 25u);
  for (const auto& raise : raisers) {
    Json::Value json;
    std::string original;
    try {
      raise();
    } catch (const dex::DedupException& e) {
      json = e.toJson();
      original = e.getExceptionName();
    }
    ASSERT_FALSE(original.empty());
    try {
      dex::throwDedupFromJson(json);
    } catch (const dex::DedupException& e) {
      EXPECT_EQ(e.getExceptionName(), original);
      EXPECT_EQ(e.toJson(), json) << original;
    }
  }
}

TEST(DedupExceptionTest, OtherNamesGoToTheCoreRebuild) {
  struct Case {
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {"", "tolvkit::exception::Exception"},
      {"tolvkit::exception::FileNotExist", "tolvkit::exception::FileNotExist"},
      {"tolvkit::exception::server::PodShutdown", "tolvkit::exception::server::PodShutdown"},
      // Near misses of engine names are not matched here.
      {"tolvkit::exception::DedupEngine::serverbusy", "tolvkit::exception::Exception"},
      {"ServerBusy", "tolvkit::exception::Exception"},
      {"DedupEngine::ServerBusy", "tolvkit::exception::Exception"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rebuiltName(errorJson(c.name, 3, "msg %d")), c.expected) << c.name;
  }
}

TEST(DedupExceptionTest, EmptyNameGivesTheBaseClassNotDedupException) {
  bool caughtDedup = false;
  try {
    dex::throwDedupFromJson(errorJson("", 9, "plain 50%"));
  } catch (const dex::DedupException&) {
    caughtDedup = true;
  } catch (const ex::Exception& e) {
    EXPECT_EQ(e.getErrorCode(), 9);
    EXPECT_STREQ(e.what(), "plain 50%");
  }
  EXPECT_FALSE(caughtDedup);
}

TEST(DedupExceptionTest, RaiseSitePrefixAndClassHierarchy) {
  try {
    TOLV_THROW(dex::ServerBusyWrite, "busy[%d]", 3);
  } catch (const dex::ServerBusy& e) {
    EXPECT_NE(std::string(e.what()).find("exception_test.cpp:"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find(" busy[3]"), std::string::npos);
  }
  EXPECT_THROW(dex::throwDedupFromJson(Json::Value("not an object")), ex::Exception);
}

}  // namespace
