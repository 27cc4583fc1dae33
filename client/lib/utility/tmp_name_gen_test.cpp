#include <gtest/gtest.h>

#include <sys/time.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <korvi-daemon/utility/tmp_name_gen.h>
#include <tolvkit/path/path.h>
#include <tolvkit/process/sub_process.h>

namespace {

constexpr const char* kFreshProcessEnv = "KORVI_TMPNAME_FRESH_PROCESS";

bool wellFormed(const std::string& name) {
  return name.size() == 8 &&
         std::all_of(name.begin(), name.end(), [](char c) { return std::strchr(TmpNameGen::kAlphabet, c) && c; });
}

// RC4 and the 6-bit cut written out again, apart from the generator.
std::vector<std::string> reference(const uint8_t (&key)[256], int draws) {
  uint8_t s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + key[i] + s[i]) % 256;
    std::swap(s[i], s[j]);
  }
  std::vector<std::string> names;
  for (int d = 0; d < draws; ++d) {
    int i = 0;
    int j = 0;
    uint64_t bits = 0;
    for (int k = 0; k < 6; ++k) {
      i = (i + 1) % 256;
      j = (j + s[i]) % 256;
      std::swap(s[i], s[j]);
      bits = (bits << 8) | s[(s[i] + s[j]) % 256];
    }
    std::string name;
    for (int k = 7; k >= 0; --k) name += TmpNameGen::kAlphabet[(bits >> (6 * k)) & 63];
    names.push_back(name);
  }
  return names;
}

TEST(TmpNameGenTest, DrawsMatchIndependentRc4) {
  uint8_t key[256] = {};
  const char text[] = "1700000000-123456";  // the old clock-shaped key, zero padded
  std::memcpy(key, text, sizeof(text));
  TmpNameGen generator = TmpNameGen::keyedForTesting(key);
  const std::vector<std::string> expected = reference(key, 20);
  for (const auto& name : expected) EXPECT_EQ(generator.getTmpName(), name);
  EXPECT_NE(expected[0], expected[1]);

  TmpNameGen again = TmpNameGen::keyedForTesting(key);
  EXPECT_EQ(again.getTmpName(), expected[0]);
}

TEST(TmpNameGenTest, NamesAndPaths) {
  TmpNameGen& generator = TmpNameGen::getInstance();
  EXPECT_EQ(&generator, &TmpNameGen::getInstance());
  const std::string name = generator.getTmpName();
  EXPECT_TRUE(wellFormed(name)) << name;
  const std::string path = generator.getTmpPath("/tmp/upd");
  ASSERT_EQ(path.size(), std::string("/tmp/upd-").size() + 8);
  EXPECT_EQ(path.substr(0, 9), "/tmp/upd-");
  EXPECT_TRUE(wellFormed(path.substr(9)));
}

// Keyed from the clock, the installer's temporary path could be predicted by anyone who knew
// when the daemon first drew a name. In a fresh process (where the first draw keys the
// generator) no clock reading around that moment may give the name that came out.
TEST(TmpNameGenTest, FirstDrawIsNotClockKeyed) {
  if (std::getenv(kFreshProcessEnv) == nullptr) {
    tolvkit::process::SubProcess child(tolvkit::Path::exePath(),
                                       {"--gtest_filter=TmpNameGenTest.FirstDrawIsNotClockKeyed"});
    child.setEnv(kFreshProcessEnv, "1");
    const int status = child.call();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return;
  }
  timeval before{};
  ::gettimeofday(&before, nullptr);
  const std::string first = TmpNameGen::getInstance().getTmpName();
  timeval after{};
  ::gettimeofday(&after, nullptr);
  const int64_t from = int64_t{before.tv_sec} * 1000000 + before.tv_usec - 10000;
  const int64_t to = int64_t{after.tv_sec} * 1000000 + after.tv_usec + 10000;
  for (int64_t micros = from; micros <= to; ++micros) {
    uint8_t key[256] = {};
    std::snprintf(reinterpret_cast<char*>(key), sizeof(key), "%lu-%lu", static_cast<unsigned long>(micros / 1000000),
                  static_cast<unsigned long>(micros % 1000000));
    ASSERT_NE(reference(key, 1)[0], first) << "keyed from the clock at " << micros;
  }
}

TEST(TmpNameGenTest, ThreadsGetWellFormedDistinctNames) {
  std::mutex mutex;
  std::vector<std::string> names;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      for (int i = 0; i < 500; ++i) mine.push_back(TmpNameGen::getInstance().getTmpName());
      std::lock_guard<std::mutex> lock(mutex);
      names.insert(names.end(), mine.begin(), mine.end());
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(std::all_of(names.begin(), names.end(), wellFormed));
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
}

}  // namespace
