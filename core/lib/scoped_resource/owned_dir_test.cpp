#include <tolvkit/scoped_resource/owned_dir.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

using ::testing::HasSubstr;
using tolvkit::testing::raisedMessage;
namespace ex = tolvkit::exception;

TEST(OwnedDirTest, AcceptsOnlyAPrivateRealDirectory) {
  tolvkit::testing::TempDir dir;
  const std::string good = dir.file("good");
  ASSERT_EQ(::mkdir(good.c_str(), 0755), 0);
  EXPECT_GE(tolvkit::openOwnedDir(good).getFd(), 0);

  const std::string link = dir.file("link");
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  EXPECT_THROW(tolvkit::openOwnedDir(link), ex::Exception);

  const std::string file = dir.file("file");
  std::ofstream(file) << "x";
  EXPECT_THROW(tolvkit::openOwnedDir(file), ex::NotDir);

  for (mode_t mode : {0775, 0757, 0777 | S_ISVTX}) {
    ASSERT_EQ(::chmod(good.c_str(), mode), 0);
    EXPECT_THAT(raisedMessage<ex::NoPerm>([&] { tolvkit::openOwnedDir(good); }), HasSubstr("unsafe folder[" + good));
  }
  ASSERT_EQ(::chmod(good.c_str(), 0700), 0);
  if (::chown(good.c_str(), 65534, 65534) == 0) {  // possible only with privileges
    EXPECT_THAT(raisedMessage<ex::NoPerm>([&] { tolvkit::openOwnedDir(good); }), HasSubstr("owner[65534]"));
  }
}

}  // namespace
