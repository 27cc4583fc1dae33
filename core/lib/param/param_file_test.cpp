/*
 * Sends values through pushParam and pullParam in a folder below a temporary directory, and checks
 * what is on disk between the two calls. Beside the round trip, the tests pin the size limit to
 * the byte, the refusal of paths and folders of the wrong kind, and the rule that an accepted pull
 * consumes its file even when it fails.
 */
#include <tolvkit/param/param_file.h>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>

#include <tolvkit/checksum/crc32.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

using ::testing::HasSubstr;
using tolvkit::pullParam;
using tolvkit::pushParam;
using tolvkit::testing::raisedMessage;
namespace ex = tolvkit::exception;

// Written out and not shared with the code under test, so a changed limit there shows up as a
// failure here.
constexpr size_t kLimit = 67108864;

using tolvkit::testing::readFile;

bool exists(const tolvkit::Path& p) { return ::access(p.posix_str().c_str(), F_OK) == 0; }

class ParamFileTest : public ::testing::Test {
 protected:
  // Only a name: the folder does not exist until pushParam or the test itself creates it.
  tolvkit::Path base() const { return tolvkit::Path(dir_.file("umbrix_param")); }
  tolvkit::testing::TempDir dir_;
};

TEST_F(ParamFileTest, DefaultFolder) { EXPECT_EQ(tolvkit::BinParamBase.posix_str(), "/tmp/umbrix_param"); }

TEST_F(ParamFileTest, EmptyObjectRoundTrip) {
  // With no umask in force, the modes 0700 and 0600 checked below can only come from the code
  // under test.
  const mode_t old = ::umask(0);
  const auto [path, crc] = pushParam(Json::Value(Json::objectValue), base());
  ::umask(old);
  // Four random bytes give the eight hex digits after the process id.
  EXPECT_TRUE(std::regex_match(path.basename().posix_str(), std::regex(std::to_string(::getpid()) + "_[0-9a-f]{8}")))
      << path.posix_str();
  EXPECT_EQ(path.dirname().posix_str(), base().posix_str());
  EXPECT_EQ(readFile(path.posix_str()), "{}");
  EXPECT_EQ(crc, crc32(0, "{}", 2));
  struct stat st {};
  ASSERT_EQ(::stat(base().posix_str().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.posix_str().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(pullParam(path, crc, base()), Json::Value(Json::objectValue));
  EXPECT_FALSE(exists(path));
  // Pulled once only.
  EXPECT_THROW(pullParam(path, crc, base()), ex::FileNotExist);
}

TEST_F(ParamFileTest, ValueRoundTripAndCrcMismatchConsumesTheFile) {
  Json::Value value;
  value["buckets"].append(1);
  value["buckets"].append("two");
  // Plain variables, not a structured binding: the lambda below captures them, which clang 14 refuses.
  tolvkit::Path path;
  uint32_t crc = 0;
  std::tie(path, crc) = pushParam(value, base());
  EXPECT_EQ(readFile(path.posix_str()), R"({"buckets":[1,"two"]})");
  EXPECT_EQ(pullParam(path, crc, base()), value);

  std::tie(path, crc) = pushParam(value, base());
  // Flipping the lowest bit gives a value that is sure to differ from the right CRC.
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { pullParam(path, crc ^ 1u, base()); }),
              HasSubstr("param crc not match"));
  EXPECT_FALSE(exists(path));
}

TEST_F(ParamFileTest, MissingFileRaisesFileNotExist) {
  pushParam(Json::Value(1), base());  // creates the folder
  tolvkit::Path missing = base();
  // Shaped like a pushed name and placed in a valid folder, so the absent file is the only reason
  // left to fail.
  missing.join("1_00000000");
  EXPECT_THROW(pullParam(missing, 0, base()), ex::FileNotExist);
}

TEST_F(ParamFileTest, ExactlyTheSizeLimitPassesBothWays) {
  // The code refuses only sizes above the limit, so a text of exactly 67108864 bytes has to pass
  // both the push and the pull.
  const Json::Value exact(std::string(kLimit - 2, 'a'));  // plus two quotes
  const auto [path, crc] = pushParam(exact, base());
  EXPECT_EQ(pullParam(path, crc, base()).asString().size(), kLimit - 2);
}

TEST_F(ParamFileTest, OneByteOverTheSizeLimitIsRefusedBothWays) {
  // 67108863 letters and two quotes make 67108865 bytes, the number expected in the message.
  const Json::Value over(std::string(kLimit - 1, 'a'));
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { pushParam(over, base()); }),
              HasSubstr("param size too large[67108865]"));
  EXPECT_FALSE(exists(base()));  // nothing written, not even the folder

  // An oversized file is refused unread and consumed.
  ASSERT_EQ(::mkdir(base().posix_str().c_str(), 0700), 0);
  tolvkit::Path big = base();
  big.join("9_0badf00d");
  { std::ofstream out(big.posix_str()); }
  // Extends the empty file to one byte over the limit without writing any data.
  ASSERT_EQ(::truncate(big.posix_str().c_str(), kLimit + 1), 0);
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { pullParam(big, 0, base()); }),
              HasSubstr("param size too large[67108865]"));
  EXPECT_FALSE(exists(big));
}

TEST_F(ParamFileTest, EmptyFileParsesToNullWithTheCrcOfNothing) {
  pushParam(Json::Value(1), base());
  tolvkit::Path empty = base();
  empty.join("7_00000000");
  { std::ofstream out(empty.posix_str()); }
  // Zero bytes read match a size of zero, and the CRC of no data is 0, so both checks pass and the
  // empty text reaches the parser.
  EXPECT_TRUE(pullParam(empty, 0, base()).isNull());
  EXPECT_FALSE(exists(empty));
}

TEST_F(ParamFileTest, PullTakesOnlyPlainNamesInsideTheFolder) {
  pushParam(Json::Value(1), base());
  const std::string outside = dir_.file("outside");
  { std::ofstream(outside) << "{}"; }
  const uint32_t crc = crc32(0, "{}", 2);
  for (const std::string& path : {outside, base().posix_str() + "/../outside", base().posix_str() + "/",
                                  base().posix_str() + "/./x", std::string("relative_name")}) {
    // The paths fail for different reasons: another parent folder, a ".." part, an empty basename,
    // a "." part, and a relative name whose dirname is empty.
    EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { pullParam(tolvkit::Path(path), crc, base()); }),
                HasSubstr("param path not in param folder"))
        << path;
  }
  // A refused path must leave its file alone, though its CRC was right.
  EXPECT_EQ(readFile(outside), "{}");

  // A link planted in the folder is not followed; only the link goes.
  tolvkit::Path link = base();
  link.join("1_deadbeef");
  ASSERT_EQ(::symlink(outside.c_str(), link.posix_str().c_str()), 0);
  // O_NOFOLLOW makes the open fail on the link, and unlink then removes the link and not its
  // target.
  EXPECT_THROW(pullParam(link, crc, base()), ex::Exception);
  EXPECT_EQ(readFile(outside), "{}");
  struct stat st {};
  // lstat looks at the link itself; access, as used in exists(), would follow it to the outside
  // file.
  EXPECT_NE(::lstat(link.posix_str().c_str(), &st), 0);
}

TEST_F(ParamFileTest, FolderMustBeAPrivateRealDirectory) {
  { std::ofstream(base().posix_str()) << "not a folder"; }
  // mkdir fails with EEXIST here, which pushParam lets pass, so the error must come from the
  // folder check.
  EXPECT_THROW(pushParam(Json::Value(1), base()), ex::NotDir);
  ::unlink(base().posix_str().c_str());

  const std::string real = dir_.file("real");
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(real.c_str(), base().posix_str().c_str()), 0);
  // The link leads to a proper 0700 directory, so being a link is the only ground for refusal.
  EXPECT_THROW(pushParam(Json::Value(1), base()), ex::Exception);
  ::unlink(base().posix_str().c_str());

  ASSERT_EQ(::mkdir(base().posix_str().c_str(), 0700), 0);
  // Set by chmod because the umask could strip the group bits from the mode given to mkdir.
  ASSERT_EQ(::chmod(base().posix_str().c_str(), 0730), 0);
  EXPECT_THROW(pushParam(Json::Value(1), base()), ex::NoPerm);
}

}  // namespace
