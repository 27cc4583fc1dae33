#include <tolvdedup-engine/worker/shm_name.h>

#include <unistd.h>

#include <gtest/gtest.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>

namespace DedupEngine::Worker {
namespace {

std::vector<std::string> splitAtUnderscore(const std::string& text) {
  std::vector<std::string> pieces;
  std::string::size_type start = 0;
  for (;;) {
    const auto end = text.find('_', start);
    pieces.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return pieces;
    start = end + 1;
  }
}

TEST(SharedMemNameTest, SixPiecesWithDigestAndRandomTail) {
  struct Case {
    uint64_t number;
    uint8_t stream;
    std::string numberText, streamText;
  } cases[] = {{0, 0, "0", "0"}, {UINT64_MAX, 255, "18446744073709551615", "255"}, {42, 7, "42", "7"}};
  for (const Case& c : cases) {
    const std::string name = getSharedMemName("/repo/root", c.number, c.stream);
    const auto pieces = splitAtUnderscore(name);
    ASSERT_EQ(6u, pieces.size()) << name;
    EXPECT_EQ("bkp-dedup-engine", pieces[0]);
    // md5("/repo/root"), as `printf %s /repo/root | md5sum` gives it.
    EXPECT_EQ("e31adc2c688fbb92efc7c3605dddeabe", pieces[1]);
    EXPECT_EQ(c.numberText, pieces[2]);
    EXPECT_EQ(c.streamText, pieces[3]);
    EXPECT_EQ(std::to_string(::getpid()), pieces[4]);
    ASSERT_EQ(16u, pieces[5].size());
    EXPECT_EQ(std::string::npos,
              pieces[5].find_first_not_of("0987654321abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"));
  }
}

TEST(SharedMemNameTest, CallsDifferOnlyInTheTail) {
  const std::string a = getSharedMemName("/r", 3, 1);
  const std::string b = getSharedMemName("/r", 3, 1);
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(a.substr(0, a.size() - 16), b.substr(0, b.size() - 16));
  EXPECT_NE(a.substr(a.size() - 16), b.substr(b.size() - 16));
}

TEST(SharedMemNameTest, EmptyKeyIsRefused) {
  EXPECT_EQ("empty input []",
            tolvkit::testing::messageTail(tolvkit::testing::raisedMessage<tolvkit::exception::InvalidArgument>(
                [] { getSharedMemName("", 1, 1); })));
}

}  // namespace
}  // namespace DedupEngine::Worker
