#include <tolvdedup-engine/worker/protocol/errors.h>

#include <cerrno>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>

#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine::Worker {
namespace {

namespace ex = tolvkit::exception;
using tolvkit::testing::messageTail;

// "<class>: <message tail>" of what `f` raises, "" when nothing.
template <class F>
std::string raisedClassAndText(F&& f) {
  try {
    f();
  } catch (const ex::Exception& e) {
    return e.getExceptionName() + ": " + messageTail(e.what());
  }
  return "";
}

boost::system::error_code sysErr(int value) { return {value, boost::system::system_category()}; }

TEST(WorkerErrorsTest, SocketStatusesMapByErrnoName) {
  const std::string disconnect = "tolvkit::exception::Disconnect";
  struct Case {
    boost::system::error_code ec;
    std::string expected;
  } cases[] = {
      {{}, ""},
      {boost::asio::error::make_error_code(boost::asio::error::eof), disconnect + ": disconnect. err[End of file]"},
      {sysErr(ENOENT), disconnect + ": disconnect. err[No such file or directory]"},
      {sysErr(EPIPE), disconnect + ": disconnect. err[Broken pipe]"},
      {sysErr(ECONNRESET), disconnect + ": disconnect. err[Connection reset by peer]"},
      {sysErr(ENETUNREACH), disconnect + ": disconnect. err[Network is unreachable]"},
      {sysErr(ECONNABORTED), disconnect + ": disconnect. err[Software caused connection abort]"},
      {sysErr(ECONNREFUSED),
       "tolvkit::exception::DedupEngine::FailedConnect: failed to connect. err[Connection refused]"},
      {sysErr(EACCES),
       "tolvkit::exception::DedupEngine::DedupException: failed to access socket. err[13], msg:[Permission denied]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, raisedClassAndText([&] { check_socket_err(c.ec); })) << c.ec.message();
  }
  EXPECT_EQ(disconnect + ": disconnect. err[Broken pipe]", raisedClassAndText([] { check_socket_errno(EPIPE); }));
}

TEST(WorkerErrorsTest, ParsingStatusEndsWithDisconnectOnlyForPeerClose) {
  EXPECT_EQ("", raisedClassAndText([] { check_error_during_parsing_cmd({}); }));
  EXPECT_EQ("tolvkit::exception::Disconnect: error: [End of file]", raisedClassAndText([] {
              check_error_during_parsing_cmd(boost::asio::error::make_error_code(boost::asio::error::eof));
            }));
  EXPECT_EQ("tolvkit::exception::DedupEngine::DedupException: error: [Operation canceled]",
            raisedClassAndText([] { check_error_during_parsing_cmd(boost::asio::error::operation_aborted); }));
}

TEST(WorkerErrorsTest, OnlyBooleanTrueMarksNoneFatal) {
  auto withParams = [](const Json::Value& params) {
    ex::Exception e("x");
    e._setErrorParams(params);
    return e;
  };
  Json::Value marked;
  setNoneFatal(marked);
  Json::Value falseFlag;
  falseFlag["none_fatal_error"] = false;
  Json::Value stringFlag;
  stringFlag["none_fatal_error"] = "true";
  EXPECT_FALSE(isFatalErr(withParams(marked)));
  EXPECT_TRUE(isFatalErr(withParams(Json::Value())));
  EXPECT_TRUE(isFatalErr(withParams(falseFlag)));
  EXPECT_TRUE(isFatalErr(withParams(stringFlag)));
}

TEST(WorkerErrorsTest, ThrowIfErrRebuildsTheNamedClass) {
  EXPECT_EQ("", raisedClassAndText([] { throwIfErr(""); }));
  EXPECT_EQ("", raisedClassAndText([] { throwIfErr("{}"); }));
  EXPECT_EQ("tolvkit::exception::DedupEngine::DedupException: parse err json faield [not json]",
            raisedClassAndText([] { throwIfErr("not json"); }));

  ex::DedupEngine::WriteBufferFull full(17, "buffer is full");
  const std::string json = full.toJson().toStyledString();
  try {
    throwIfErr(json);
    ADD_FAILURE() << "nothing raised";
  } catch (const ex::DedupEngine::WriteBufferFull& e) {
    EXPECT_EQ(full.getErrorCode(), e.getErrorCode());
    EXPECT_NE(std::string(e.what()).find("buffer is full"), std::string::npos);
  }
}

}  // namespace
}  // namespace DedupEngine::Worker
