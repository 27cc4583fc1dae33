/*
 * Exercises the exception library from raise to rebuild: the prefix a raise site adds, the class
 * an errno value selects, the naming of backtrace frames, and the trip through JSON and back. Many
 * tests raise, catch as the base class and then compare getExceptionName() with a full class name,
 * because the handler alone would accept a derived class too. The JSON tests feed throwFromJson
 * either with the output of toJson or with hand-built objects. The process id and errno are
 * process or thread state that the tests read or set themselves, so expected texts are computed at
 * run time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>
#include <tolvkit/exception/from_json.h>

namespace tolvkit::exception::detail {
// This declaration lets the test call the line formatter directly. Its parameter types have to
// match the definition, otherwise the test program doesn't link.
std::string formatFrameLine(int index, unsigned pid, const std::string& symbol);
}

namespace ex = tolvkit::exception;

// Outside the anonymous namespace: the test program exports it, so its frame has a name in a trace.
namespace exception_test_frames {
// Without noinline the body could merge into its caller and leave no frame of its own, and the
// trace test below counts exactly one line with this name.
[[gnu::noinline]] void raiseFromNamedFrame() { TOLV_THROW(ex::DataCorrupt, "bad record"); }
}  // namespace exception_test_frames

namespace {

std::string prefixOf(int line) {
  return "[" + std::to_string(::getpid()) + "]" + __FILE__ + ":" + std::to_string(line) + " ";
}

TEST(ExceptionTest, RaiseSitePrefixNamesPidFullPathAndLine) {
  // The offset points at the TOLV_THROW statement two lines below. Putting a line between this one
  // and the raise makes the expected number wrong.
  const int line = __LINE__ + 2;
  try {
    TOLV_THROW(ex::NotFound, "missing %s [%d]", "thing", 7);
    FAIL() << "not thrown";
  } catch (const ex::Exception& e) {
    EXPECT_EQ(std::string(e.what()), prefixOf(line) + "missing thing [7]");
    EXPECT_EQ(e.getExceptionName(), "tolvkit::exception::NotFound");
  }
}

// An exception built directly, without the macro, carries its bare text with no raise site prefix.
// Its parameters start as an empty object and not as null, and toJson has to show the same; the
// backtrace is already there after construction.
TEST(ExceptionTest, NewExceptionHasZeroCodesAndEmptyObjectParams) {
  ex::Exception e("plain");
  EXPECT_STREQ(e.what(), "plain");
  EXPECT_EQ(e.getErrorCode(), 0);
  EXPECT_EQ(e.getNetworkCode(), 0);
  EXPECT_TRUE(e.getErrorParams().isObject());
  EXPECT_TRUE(e.getErrorParams().empty());
  EXPECT_FALSE(e.getBacktrace().empty());
  const Json::Value json = e.toJson();
  EXPECT_EQ(json["name"].asString(), "tolvkit::exception::Exception");
  EXPECT_EQ(json["error_code"].asInt(), 0);
  EXPECT_TRUE(json["error_params"].isObject());
  EXPECT_EQ(json["error_msg"].asString(), "plain");
}

TEST(ExceptionTest, ConstructorFormsStoreTheirFields) {
  Json::Value params;
  params["k"] = "v";
  // The arguments before the format choose the overload: one integer is the error code, a second
  // one is the network code, and a JSON value holds the parameters. With (5, 404, params, ...) the
  // 5 must end up as error code and the 404 as network code, so swapped fields would show.
  ex::IOError a(5, "a");
  ex::IOError b(5, 404, "b");
  ex::IOError c(5, params, "c");
  ex::IOError d(params, "d");
  ex::IOError e(5, 404, params, "e %s", "x");
  EXPECT_EQ(a.getErrorCode(), 5);
  EXPECT_EQ(b.getNetworkCode(), 404);
  EXPECT_EQ(c.getErrorParams()["k"].asString(), "v");
  EXPECT_EQ(c.getErrorCode(), 5);
  EXPECT_EQ(d.getErrorParams()["k"].asString(), "v");
  EXPECT_EQ(e.getErrorCode(), 5);
  EXPECT_EQ(e.getNetworkCode(), 404);
  EXPECT_STREQ(e.what(), "e x");
  // Members can still be added after construction; the change is made in the exception itself and
  // is seen through getErrorParams().
  e.updateErrParam("n", 3);
  EXPECT_EQ(e.getErrorParams()["n"].asInt(), 3);
}

TEST(ExceptionTest, MessagesAtTheOnePassBoundaryAreComplete) {
  // In a buffer of 128 bytes, 127 characters plus the terminating zero just fit, while 128
  // characters don't. The lengths 126 to 129 sit on both sides of that edge, and 5000 lies far
  // beyond it, so a message cut short at either point fails the comparison.
  for (size_t len : {126u, 127u, 128u, 129u, 5000u}) {
    const std::string text(len, 'x');
    ex::Exception e("%s", text.c_str());
    EXPECT_EQ(std::string(e.what()), text) << len;
  }
}

// Walks a table of errno values and checks both the class chosen and the text added to the
// message. Several values share one class, such as EPERM and EACCES for NoPerm, so the original
// number must remain readable through getErrorCode().
TEST(ExceptionTest, ErrnoTableChoosesClassAndKeepsCode) {
  struct Case {
    int err;
    const char* name;
  };
  // EINVAL stands for a value without a class of its own: it is expected to arrive as the base
  // Exception, still with its code.
  const Case cases[] = {
      {EPERM, "NoPerm"},          {EACCES, "NoPerm"},           {ENOENT, "FileNotExist"}, {EIO, "IOError"},
      {ENXIO, "NoSuchAddress"},   {ECHILD, "NotFound"},         {EBUSY, "ResourceBusy"},  {EEXIST, "FileExist"},
      {ENOTDIR, "NotDir"},        {ENOSPC, "NoSpace"},          {EROFS, "FsReadonly"},    {EPIPE, "Disconnect"},
      {ECONNRESET, "Disconnect"}, {ECONNREFUSED, "Disconnect"}, {EAGAIN, "Locked"},       {EDQUOT, "NoQuota"},
      {EINVAL, "Exception"},
  };
  for (const auto& c : cases) {
    try {
      // Here errno and the raised code agree, so this loop can't tell which of them the error text
      // came from. The next test sets them apart.
      errno = c.err;
      TOLV_THROW_ERRNO(c.err, "op on [%s]", "/x");
    } catch (const ex::Exception& e) {
      EXPECT_EQ(e.getExceptionName(), std::string("tolvkit::exception::") + c.name) << c.err;
      EXPECT_EQ(e.getErrorCode(), c.err);
      const std::string what = e.what();
      const std::string suffix = ", errno=[" + std::to_string(c.err) + "/" + std::strerror(c.err) + "]";
      // The sizes are unsigned: for a message shorter than the suffix, the subtraction below would
      // wrap to a huge position and substr would throw. The fatal assertion stops the test before
      // that.
      ASSERT_GE(what.size(), suffix.size());
      EXPECT_EQ(what.substr(what.size() - suffix.size()), suffix);
      // rfind with position 0 can match only at the very start, so this is a "begins with" check.
      // The errno macro puts the file first and the process id later in round brackets, unlike
      // TOLV_THROW, which starts with the id in square brackets.
      EXPECT_EQ(what.rfind(std::string(__FILE__) + ":", 0), 0u) << what;
      EXPECT_NE(what.find("(" + std::to_string(::getpid()) + ") op on [/x]"), std::string::npos);
    }
  }
}

TEST(ExceptionTest, ErrnoTextFollowsTheRaisedCodeNotTheLeftoverErrno) {
  // The two values differ in each pair, so text looked up from the leftover errno would not match
  // the expected one. With errno at ENOENT and EEXIST raised, for example, the message must
  // describe EEXIST.
  for (const auto& [left, raised] : {std::pair{ENOENT, EEXIST}, std::pair{EEXIST, ENOENT}, std::pair{0, ENOSPC}}) {
    errno = left;
    // If nothing is raised, this text stays in place, the search below fails and the output says
    // why.
    std::string what = "<nothing raised>";
    try {
      TOLV_THROW_ERRNO(raised, "op");
    } catch (const ex::Exception& e) {
      what = e.what();
    }
    EXPECT_NE(what.find(std::string(", errno=[") + std::to_string(raised) + "/" + std::strerror(raised) + "]"),
              std::string::npos)
        << what;
  }
}

// ENOENT selects FileNotExist, so this passes only while FileNotExist derives from NotFound.
// Handlers written for NotFound depend on that relation.
TEST(ExceptionTest, FileNotExistIsCaughtAsNotFound) { EXPECT_THROW(TOLV_THROW_ERRNO(ENOENT, "open"), ex::NotFound); }

TEST(ExceptionTest, BacktraceLinesAreDemangledWhenTheyHaveAName) {
  // Only the symbol between the opening bracket and the plus sign is replaced: _ZN3foo3barEv
  // becomes foo::bar(), while module, offset and address stay as they were. The frame index and
  // process id are put in front.
  EXPECT_EQ(ex::detail::formatFrameLine(2, 812, "libfoo.so(_ZN3foo3barEv+0x1f) [0x7f00]"),
            "#2 (812) libfoo.so(foo::bar()+0x1f) [0x7f00]");
  // The remaining inputs have nothing to demangle: an empty name, no brackets at all, and a name
  // that isn't a mangled one. Each must come through unchanged behind its prefix and not be
  // dropped.
  EXPECT_EQ(ex::detail::formatFrameLine(0, 9, "prog(+0x12) [0x1]"), "#0 (9) prog(+0x12) [0x1]");
  EXPECT_EQ(ex::detail::formatFrameLine(1, 9, "[0x1234]"), "#1 (9) [0x1234]");
  EXPECT_EQ(ex::detail::formatFrameLine(3, 9, "m(not_mangled+0x1) [0x2]"), "#3 (9) m(not_mangled+0x1) [0x2]");
}

TEST(ExceptionTest, CaptureRecordsThisProcessFrames) {
  ex::Exception e("x");
  const auto trace = e.getBacktrace();
  ASSERT_FALSE(trace.empty());
  // A capture holds at most 64 frames, so deeper stacks are expected to be cut to that number.
  EXPECT_LE(trace.size(), 64u);
  EXPECT_EQ(trace[0].rfind("#0 (" + std::to_string(::getpid()) + ") ", 0), 0u);
}

// Frames are named when the trace is read, not when it is raised: the names must still be those of the
// raising stack, however late, from whichever copy and on whichever thread the trace is read.
TEST(ExceptionTest, TheTraceNamesTheRaisingStackWhereverItIsRead) {
  // The exception object ends with its handler, so a copy is kept here to read the trace after the
  // raising stack has been unwound.
  std::optional<ex::DataCorrupt> kept;
  try {
    exception_test_frames::raiseFromNamedFrame();
  } catch (const ex::DataCorrupt& e) {
    kept.emplace(e);
  }
  ASSERT_TRUE(kept.has_value());
  const std::vector<std::string> trace = kept->getBacktrace();
  const auto named = std::count_if(trace.begin(), trace.end(), [](const std::string& line) {
    // The opening bracket and the "+0x" are part of the search text, so a line counts only if its
    // symbol is exactly this demangled function.
    return line.find("(exception_test_frames::raiseFromNamedFrame()+0x") != std::string::npos;
  });
  EXPECT_EQ(named, 1) << ::testing::PrintToString(trace);
  // A second read must give the same lines as the first, so reading may not use up or alter the
  // captured frames.
  EXPECT_EQ(kept->getBacktrace(), trace);
  const ex::DataCorrupt copy = *kept;
  // Destroying the source before reading the copy shows that the copy doesn't lean on the object
  // it was made from.
  kept.reset();
  EXPECT_EQ(copy.getBacktrace(), trace);
  std::vector<std::string> readElsewhere;
  // The join comes before the comparison, so the other thread has finished writing readElsewhere
  // when it is read here.
  std::thread([&] { readElsewhere = copy.getBacktrace(); }).join();
  EXPECT_EQ(readElsewhere, trace);
}

// toJson -> throwFromJson must give back class, codes, params and message for every
// class of the rebuilding list.
template <class E>
void expectRoundTrip(const char* name) {
  Json::Value params;
  params["retry_sleep_time"] = 3;
  // The formatted text is "100% done 4". It still holds a percent sign followed by " d", which
  // printf would take as a conversion, so a rebuild that used the message as a format would garble
  // it.
  E original(17, params, "100%s done %d", "%", 4);
  const Json::Value json = original.toJson();
  EXPECT_EQ(json["name"].asString(), name);
  try {
    // The network code comes from this argument and not from the JSON: the original was built
    // without one, yet the rebuilt exception must report 503.
    ex::throwFromJson(json, 503);
  } catch (const E& rebuilt) {
    // A handler for E also accepts classes derived from E, so the name comparison is what pins the
    // exact class.
    EXPECT_EQ(rebuilt.getExceptionName(), name);
    EXPECT_EQ(rebuilt.getErrorCode(), 17);
    EXPECT_EQ(rebuilt.getNetworkCode(), 503);
    EXPECT_EQ(rebuilt.getErrorParams(), params);
    EXPECT_STREQ(rebuilt.what(), "100% done 4");
    return;
  } catch (...) {}
  // Reached when nothing was thrown, or when the exception wasn't an E and the catch-all above
  // swallowed it. The success path has returned by then.
  ADD_FAILURE() << "not rebuilt as " << name;
}

// Type and expected name come from the same token, so they can't drift apart: server::NotFound
// gives "tolvkit::exception::server::NotFound".
#define ROUND_TRIP(Cls) expectRoundTrip<ex::Cls>("tolvkit::exception::" #Cls)

// These lines mirror the table in from_json.cpp. A class listed here without a table entry fails,
// since it returns as the base class; a class added only to the table stays untested until it gets
// a line here.
TEST(ExceptionJsonTest, EveryRebuildableClassRoundTrips) {
  ROUND_TRIP(server::ServerException);
  ROUND_TRIP(server::InvalidArgument);
  ROUND_TRIP(server::NotFound);
  ROUND_TRIP(server::DataCorrupt);
  ROUND_TRIP(server::JobNotExist);
  ROUND_TRIP(server::DatabaseTableNotFound);
  ROUND_TRIP(server::DatabaseRecordNotFound);
  ROUND_TRIP(server::DatabaseRecordNotUnique);
  ROUND_TRIP(server::DatabaseDuplicate);
  ROUND_TRIP(server::DatabaseWriteConflict);
  ROUND_TRIP(server::ConnectionLost);
  ROUND_TRIP(server::PortalMissing);
  ROUND_TRIP(server::PortalPathNotFound);
  ROUND_TRIP(server::PortalPathNotDir);
  ROUND_TRIP(server::PortalFileTypeNotSupport);
  ROUND_TRIP(server::KeyPairNotFound);
  ROUND_TRIP(server::APIVersionNotSupport);
  ROUND_TRIP(server::KorviUserNoPermission);
  ROUND_TRIP(server::MSP_UserNoPermission);
  ROUND_TRIP(server::DeviceAccessDenied);
  ROUND_TRIP(server::AgentCapabilitiesNotSupported);
  ROUND_TRIP(server::ServerCapabilitiesNotSupported);
  ROUND_TRIP(server::PodShutdown);
  ROUND_TRIP(server::NeedResume);
  ROUND_TRIP(server::CanNotResume);
  // InvalidArgument, NotFound and DataCorrupt occur in both groups. Only the "server::" part of
  // the name separates them, so this half also shows that the lookup compares the full name.
  ROUND_TRIP(InvalidArgument);
  ROUND_TRIP(InvalidRequest);
  ROUND_TRIP(Cancel);
  ROUND_TRIP(NotFound);
  ROUND_TRIP(FileNotExist);
  ROUND_TRIP(FileExist);
  ROUND_TRIP(FileContentChange);
  ROUND_TRIP(NotDir);
  ROUND_TRIP(NoSpace);
  ROUND_TRIP(NoPerm);
  ROUND_TRIP(NoQuota);
  ROUND_TRIP(FsReadonly);
  ROUND_TRIP(IOError);
  ROUND_TRIP(DataCorrupt);
  ROUND_TRIP(Locked);
  ROUND_TRIP(Timeout);
  ROUND_TRIP(Disconnect);
  ROUND_TRIP(VerifyFail);
  ROUND_TRIP(VerifyNotYet);
  ROUND_TRIP(DbError);
  ROUND_TRIP(SqlConnectionFail);
  ROUND_TRIP(SqlNoRec);
  ROUND_TRIP(SqlMultiRec);
  ROUND_TRIP(SqlWriteConflict);
  ROUND_TRIP(SqlDuplicate);
  ROUND_TRIP(SqlNoTable);
  ROUND_TRIP(ResourceBusy);
  ROUND_TRIP(InvalidToken);
  ROUND_TRIP(NetworkError);
  ROUND_TRIP(NoSuchAddress);
  ROUND_TRIP(BadRequest);
  ROUND_TRIP(Unauthorized);
  ROUND_TRIP(RequestTimeout);
  ROUND_TRIP(TooManyRequests);
  ROUND_TRIP(ServerInternalError);
  ROUND_TRIP(ServiceUnavailable);
  ROUND_TRIP(ImgNotFound);
  ROUND_TRIP(NotEnoughMemory);
  ROUND_TRIP(VersionNotSupport);
  ROUND_TRIP(TimeSkewError);
  ROUND_TRIP(WrongHeadMagicError);
  ROUND_TRIP(WrongTailCrcError);
  ROUND_TRIP(QuotaUpdateError);
  ROUND_TRIP(QuotaExceeded);
  ROUND_TRIP(CreateStreamTwice);
  ROUND_TRIP(ServerTerminated);
  ROUND_TRIP(InvalidDecryptPassword);
  ROUND_TRIP(JobConflict);
  ROUND_TRIP(JobForbidden);
  ROUND_TRIP(AccountSuspended);
  ROUND_TRIP(StopServeConnection);
  ROUND_TRIP(PollingTimeout);
  ROUND_TRIP(NoRetryException);
}

// Classes outside the list, unknown and empty names all come back as the base class.
TEST(ExceptionJsonTest, UnlistedNamesRebuildTheBaseClass) {
  // The last names are near misses: wrong case, a trailing space, and no namespace. They show that
  // the lookup is an exact comparison without trimming or case folding.
  for (const char* name : {"tolvkit::exception::RemoteFile::LruCacheMiss", "tolvkit::exception::QueueStuck",
                           "tolvkit::exception::EndOfQueue", "", "tolvkit::exception::notfound",
                           "tolvkit::exception::NotFound ", "NotFound"}) {
    Json::Value json;
    json["name"] = name;
    json["error_code"] = 9;
    json["error_msg"] = "m";
    try {
      ex::throwFromJson(json, 0);
    } catch (const ex::Exception& e) {
      EXPECT_EQ(e.getExceptionName(), "tolvkit::exception::Exception") << name;
      EXPECT_EQ(e.getErrorCode(), 9);
      EXPECT_STREQ(e.what(), "m");
    }
  }
}

TEST(ExceptionJsonTest, ServerRecordNotFoundIsCaughtAsServerNotFound) {
  Json::Value json;
  // Only the name is given; the missing code and message must not prevent the rebuild. The two
  // checks each throw anew, because one handler can prove only one base class.
  json["name"] = "tolvkit::exception::server::DatabaseRecordNotFound";
  EXPECT_THROW(ex::throwFromJson(json, 404), ex::server::NotFound);
  EXPECT_THROW(ex::throwFromJson(json, 404), ex::server::ServerException);
}

TEST(ExceptionJsonTest, LenientMembersAndEmptyObject) {
  try {
    ex::throwFromJson(Json::Value(Json::objectValue), 0);
  } catch (const ex::Exception& e) {
    EXPECT_EQ(e.getExceptionName(), "tolvkit::exception::Exception");
    EXPECT_EQ(e.getErrorCode(), 0);
    // The parameters are null here, while a freshly built exception has an empty object: an absent
    // member is passed on as the null value.
    EXPECT_TRUE(e.getErrorParams().isNull());
    EXPECT_STREQ(e.what(), "");
  }
  Json::Value json;
  // A code given as text and parameters given as an array are skipped without an error, and the
  // fields keep their defaults.
  json["error_code"] = "5";
  json["error_params"] = Json::Value(Json::arrayValue);
  const auto info = ex::parseFromJson(json);
  EXPECT_EQ(info.errorCode, 0);
  EXPECT_TRUE(info.errorParams.isNull());
}

TEST(ExceptionJsonTest, NonStringNameIsRefusedWithTheBaseClass) {
  Json::Value json;
  // Unlike a wrongly typed code, a wrongly typed name is an error. The message must quote the
  // whole input as compact JSON, so that the bad report can be recognised.
  json["name"] = 12;
  try {
    ex::parseFromJson(json);
    FAIL();
  } catch (const ex::Exception& e) {
    EXPECT_EQ(e.getExceptionName(), "tolvkit::exception::Exception");
    const std::string what = e.what();
    EXPECT_NE(what.find("parse json[{\"name\":12}] failed, what ["), std::string::npos) << what;
  }
}

}  // namespace
