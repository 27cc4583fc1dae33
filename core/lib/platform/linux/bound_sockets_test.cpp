// The bound paths come from the kernel's table: a listening socket's path is there until the socket
// closes, though its file stays; a file that only looks like a socket's is never there.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include <tolvkit/platform/bound_sockets.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/listening_socket.h>
#include <tolvkit/testing/temp_dir.h>

namespace tolvkit::platform {
namespace {

using tolvkit::testing::listenAt;

TEST(BoundSocketsTest, AListeningPathIsBoundUntilItsSocketCloses) {
  tolvkit::testing::TempDir dir;
  const std::string live = dir.file("live.sock");
  const std::string dead = dir.file("dead.sock");
  const std::string plain = dir.file("plain.sock");
  tolvkit::testing::writeFile(plain, "");
  const int liveFd = listenAt(live);
  ::close(listenAt(dead));
  const std::set<std::string> bound = systemBoundSockets().boundPaths();
  EXPECT_EQ(1u, bound.count(live));
  EXPECT_EQ(0u, bound.count(dead));
  EXPECT_EQ(0u, bound.count(plain));
  EXPECT_EQ(0, ::access(dead.c_str(), F_OK));
  ::close(liveFd);
  EXPECT_EQ(0u, systemBoundSockets().boundPaths().count(live));
}

}  // namespace
}  // namespace tolvkit::platform
