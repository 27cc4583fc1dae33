#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <tolvkit/config/process_env.h>
#include <tolvkit/env/env.h>
#include <tolvkit/log/logger.h>
#include <tolvkit/testing/child_environment.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/transfer_agent/service_url.h>

extern char** environ;

namespace {

using tolvkit::testing::childEnvironment;
using tolvkit::testing::ScopedEnv;

std::vector<std::string> environmentEntries() {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return entries;
}

// Another thread may call getenv at any moment (the C library's time zone, libcurl, OpenSSL), and
// setenv may move or free what it reads: the run-time setters must leave the environment alone,
// while this process's readers and the children that keep the environment see the new value.
TEST(ProcessEnvTest, RunTimeSettersLeaveTheEnvironmentItselfAlone) {
  struct Case {
    const char* name;
    std::function<void()> set;
    std::string expected;
    std::function<std::string()> read;
  };
  const Case cases[] = {
      {tolvkit::logTraceEnv, [] { tolvkit::setLogTrace("task", "9"); }, "task,9", tolvkit::getLogTrace},
      {"KORVISERVICE_URL", [] { tolvkit::setKorviURLEnv("eu"); }, "https://backup.eu.korvi.example",
       tolvkit::getKorviServiceUrl},
      {"KORVI_KEY_SERVICE_URL", [] { tolvkit::setKorviInternalURLEnv("tw"); }, "https://key.tw.korvi.example",
       tolvkit::getKorviKeyServiceUrl},
      {"SWIFT_TOKEN_INTERNAL", [] { tolvkit::setEnvSwiftTokenByInternal(true); }, "true",
       [] { return std::string(tolvkit::getEnvSwiftTokenByInternal() ? "true" : "false"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv inherited(c.name, "inherited");
    char** const array = environ;
    const std::vector<std::string> before = environmentEntries();

    c.set();

    EXPECT_EQ(environ, array);
    EXPECT_EQ(environmentEntries(), before);
    EXPECT_EQ(c.read(), c.expected);
    EXPECT_EQ(tolvkit::getProcessEnv(c.name), c.expected);
    const auto kept = childEnvironment(true);
    ASSERT_EQ(kept.count(c.name), 1u);
    EXPECT_EQ(kept.find(c.name)->second, c.expected);
    EXPECT_EQ(childEnvironment(false).count(c.name), 0u);
  }
}

// A child's explicit value wins over what the process set, which wins over the inherited one; what
// the process never set passes through unchanged.
TEST(ProcessEnvTest, ChildrenSeeExplicitThenProcessThenInheritedValues) {
  const ScopedEnv inheritedOnly("KORVI_TEST_INHERITED_ONLY", "inherited");
  const ScopedEnv shadowed("KORVI_TEST_SHADOWED", "inherited");
  const ScopedEnv overridden("KORVI_TEST_OVERRIDDEN", "inherited");
  tolvkit::setProcessEnv("KORVI_TEST_SHADOWED", "process");
  tolvkit::setProcessEnv("KORVI_TEST_OVERRIDDEN", "process");
  tolvkit::setProcessEnv("KORVI_TEST_SET_ONLY", "process");

  const auto seen = childEnvironment(true, {{"KORVI_TEST_OVERRIDDEN", "explicit"}});
  tolvkit::clearProcessEnv("KORVI_TEST_SET_ONLY");
  for (const auto& [name, value] : std::map<std::string, std::string>{{"KORVI_TEST_INHERITED_ONLY", "inherited"},
                                                                      {"KORVI_TEST_SHADOWED", "process"},
                                                                      {"KORVI_TEST_OVERRIDDEN", "explicit"},
                                                                      {"KORVI_TEST_SET_ONLY", "process"}}) {
    ASSERT_EQ(seen.count(name), 1u) << name;
    EXPECT_EQ(seen.find(name)->second, value) << name;
  }
  EXPECT_EQ(tolvkit::getProcessEnv("KORVI_TEST_SET_ONLY"), std::nullopt);
}

// A test's ScopedEnv is what every reader sees while it lives, whatever the process set before, and
// what the process set shows again after it.
TEST(ProcessEnvTest, ScopedEnvSetsAsideWhatTheProcessSetAndPutsItBack) {
  const ScopedEnv outer("KORVI_TEST_SETTING", "inherited");
  tolvkit::setProcessEnv("KORVI_TEST_SETTING", "process");
  {
    const ScopedEnv inner("KORVI_TEST_SETTING", "test");
    EXPECT_EQ(tolvkit::getProcessEnv("KORVI_TEST_SETTING"), "test");
    EXPECT_EQ(tolvkit::processEnvSettings().count("KORVI_TEST_SETTING"), 0u);
  }
  EXPECT_EQ(tolvkit::getProcessEnv("KORVI_TEST_SETTING"), "process");
  tolvkit::clearProcessEnv("KORVI_TEST_SETTING");
  EXPECT_EQ(tolvkit::getProcessEnv("KORVI_TEST_SETTING"), "inherited");
}

// Readers on other threads, and children started meanwhile, see one whole value of those set while the
// values change under them.
TEST(ProcessEnvTest, OtherThreadsSeeWholeValuesWhileTheyChange) {
  const ScopedEnv trace(tolvkit::logTraceEnv, std::nullopt);
  const ScopedEnv service("KORVISERVICE_URL", std::nullopt);
  const ScopedEnv key("KORVI_KEY_SERVICE_URL", std::nullopt);
  const char* const regions[] = {"us", "eu", "tw", "dev", "qa", "staging"};
  std::set<std::string> urls;
  for (const char* region : regions) urls.insert("https://backup." + std::string(region) + ".korvi.example");
  tolvkit::setKorviURLEnv("us");

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<int> childReads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        const std::string value = tolvkit::getLogTrace();
        if (!value.empty() && value.rfind("run,", 0) != 0) ++torn;
        if (urls.count(tolvkit::getKorviServiceUrl()) == 0) ++torn;
      }
    });
  }
  readers.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      const auto values = childEnvironment(true);
      const auto it = values.find("KORVISERVICE_URL");
      if (it == values.end() || urls.count(it->second) == 0) ++torn;
      ++childReads;
    }
  });
  for (int i = 0; i < 20000 || childReads < 20; ++i) {
    tolvkit::setLogTrace("run", std::to_string(i));
    tolvkit::setKorviURLEnv(regions[i % 6]);
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
