#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/hot_id.h>

namespace dex = tolvkit::exception::DedupEngine;
using DedupEngine::getHotID;

namespace {

TEST(HotIdTest, NamesBitnessAndSpaces) {
  struct Case {
    const char* name;
    uint16_t id;
  };
  const Case cases[] = {
      {"Windows 10 (64-bit)", 109},
      {"Windows 7 (32-bit)", 0x806B},
      {"Windows 10", 109},
      {"Windows 10   ", 109},
      {"Ubuntu 18.04 (64-bit) Server", 502},
      {"Unknown", 0},
      {"Mac OS X 10", 1601},
      {"SUSE Enterprise 15", 807},
      {"Asianux 7", 1203},
      {"Asianux 5", 1204},
      {"Linux 4.x", 2000},
      {"Saas Image (32-bit)", 2100 | 0x8000},
      {"CentOS 4/5", 1001},
  };
  for (const auto& c : cases) EXPECT_EQ(getHotID(c.name), c.id) << c.name;
}

TEST(HotIdTest, UnknownNamesAreRefused) {
  // Only "(32-bit)" is cut when both appear, so the "(64-bit)" before it stays.
  for (const char* name :
       {"windows 10", " Windows 10", "", "(32-bit)", "Oracle 5", "Windows 11", "Debian 10 (64-bit) (32-bit)"}) {
    try {
      getHotID(name);
      FAIL() << name;
    } catch (const dex::DedupException& e) {
      EXPECT_NE(std::string(e.what()).find("Invalid OS key["), std::string::npos);
    }
  }
}

TEST(HotIdTest, ConcurrentFirstUse) {
  std::vector<std::thread> threads;
  std::vector<uint16_t> results(8);
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&results, i] { results[i] = getHotID("RedHat Enterprise 8 (64-bit)"); });
  }
  for (auto& t : threads) t.join();
  for (uint16_t id : results) EXPECT_EQ(id, 607);
}

}  // namespace
