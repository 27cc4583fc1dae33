#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>
#include <unistd.h>

#include <korvi-daemon/platform/notification_center.h>
#include <korvi-daemon/platform/system_paths.h>
#include <korvi-daemon/utility/notify_log.h>
#include <korvi-daemon/utility/user_log_folder.h>

#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/macos_standin.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

#include "noti_sender.h"

namespace {

using korvi::kNotifierBundle;
using korvi::notifier::kNotifierBundleId;
using tolvkit::testing::readFile;
using tolvkit::testing::ScopedEnv;
using tolvkit::testing::TempDir;

using Args = std::vector<std::string>;

// The notifier run as a program over a platform root of the test's own (the notification store lies below it),
// its image installed.
class NotifierPostingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(std::filesystem::path(image_).parent_path());
    std::filesystem::copy_file(KORVI_NOTIFIER_IMAGE, image_);
    std::filesystem::create_directories(ws_.path() + "/log");
    ASSERT_TRUE(korvi::user_log::prepare(ws_.path() + "/log", ::geteuid()));  // as the daemon makes it
  }

  // Runs the notifier with `args` over a fresh store holding `authorization` and `categories`.
  int notifier(const Args& args, const std::string& authorization = "authorized",
               const std::string& categories = "[]") {
    std::filesystem::remove(store_);
    std::filesystem::create_directories(std::filesystem::path(store_).parent_path());
    std::ofstream(store_) << R"({"authorization":")" + authorization + R"(","categories":)" + categories + "}";
    std::filesystem::remove(log());
    Args argv{KORVI_NOTIFIER_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    tolvkit::process::SubProcess process(argv);
    process.keepEnv(true);
    const int status = process.call();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  Json::Value store() const {
    Json::Value value;
    std::ifstream in(store_);
    Json::CharReaderBuilder reader;
    std::string errors;
    Json::parseFromStream(reader, in, &value, &errors);
    return value;
  }

  // Each delivered notification as "identifier|title|body|category|summary".
  std::vector<std::string> delivered() const {
    std::vector<std::string> out;
    const Json::Value all = store();
    for (const Json::Value& d : all["delivered"]) {
      out.push_back(d["identifier"].asString() + "|" + d["title"].asString() + "|" + d["body"].asString() + "|" +
                    d["category_identifier"].asString() + "|" + d["summary_argument"].asString());
    }
    return out;
  }

  // Each category as "identifier|action identifier|action title".
  std::vector<std::string> categories() const {
    std::vector<std::string> out;
    const Json::Value all = store();
    for (const Json::Value& c : all["categories"]) {
      out.push_back(c["identifier"].asString() + "|" + c["action_identifier"].asString() + "|" +
                    c["action_title"].asString());
    }
    return out;
  }

  std::string log() const { return korvi::notify_log::path(ws_.path() + "/log"); }

  static size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  TempDir root_;
  TempDir ws_;
  ScopedEnv platformRoot_{"KORVI_PLATFORM_ROOT", root_.path()};
  ScopedEnv workingSpace_{"KORVI_WORKING_SPACE", ws_.path()};
  std::string store_ = Platform::notificationStorePath(kNotifierBundleId);
  std::string image_ = Platform::systemPath(std::string(kNotifierBundle) + "/Contents/Resources/app_img.png");
};

TEST_F(NotifierPostingTest, EachValidGroupIsPostedUnderItsKindAndTheNotifierQuits) {
  const std::string site = "https://c.test";
  const struct {
    const char* name;
    Args args;
    std::vector<std::string> delivered;
    std::vector<std::string> categories;
    std::vector<std::string> logged;
  } cases[] = {
      {"two kinds",
       {"1", site, "2", "T1", "B1", "Open", "2", "T2", "B2 \"$x\"\n`y`", "Settings", "5"},
       {"Policy|T1|B1|Policy|" + site, "FDA|T2|B2 \"$x\"\n`y`|FDA|" + site},
       {"Policy|Policy|Open", "FDA|FDA|Settings"},
       {}},
      {"none", {"1", site, "0", "T1", "B1", "Open", "2"}, {}, {}, {}},
      {"type 0 skipped, later posted",
       {"1", site, "2", "T0", "B0", "Open", "0", "T4", "B4", "Open", "4"},
       {"Device|T4|B4|Device|" + site},
       {"Device|Device|Open"},
       {"] not support action type: 0\n"}},
      {"an unknown type ends the posting, the earlier kept",
       {"1", site, "3", "T2", "B2", "Open", "2", "T9", "B9", "Open", "9", "T3", "B3", "Log", "3"},
       {"Policy|T2|B2|Policy|" + site},
       {"Policy|Policy|Open"},
       {}},
      {"an unknown type first posts nothing",
       {"1", site, "2", "T7", "B7", "Open", "-3", "T5", "B5", "Go", "5"},
       {},
       {},
       {}},
      {"a half group ignored",
       {"1", site, "3", "T2", "B2", "Open", "2", "T5", "B5", "Go", "5", "T6", "B6"},
       {"Policy|T2|B2|Policy|" + site, "FDA|T5|B5|FDA|" + site},
       {"Policy|Policy|Open", "FDA|FDA|Go"},
       {}},
      {"only the counted groups",
       {"1", site, " +1xyz", "T6", "B6", "Help", "6", "T2", "B2", "Open", "2"},
       {"KbKext|T6|B6|KbKext|" + site},
       {"KbKext|KbKext|Help"},
       {}},
      {"a repeated type replaces, its category keeps the first title",
       {"1", site, "2", "T2", "B2", "First", "2", "U2", "C2", "Second", "2"},
       {"Policy|U2|C2|Policy|" + site},
       {"Policy|Policy|First"},
       {}},
      {"count not a number", {"1", site, "many", "T2", "B2", "Open", "2"}, {}, {}, {}},
      {"count negative", {"1", site, "-1", "T2", "B2", "Open", "2"}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(notifier(c.args), 0) << c.name;
    EXPECT_EQ(delivered(), c.delivered) << c.name;
    EXPECT_EQ(categories(), c.categories) << c.name;
    const std::string written = readFile(log());
    for (const auto& line : c.logged) {
      EXPECT_NE(written.find(line), std::string::npos) << c.name << "\n" << written;
    }
    if (c.logged.empty()) {
      EXPECT_EQ(written.find("not support action type"), std::string::npos) << c.name << "\n" << written;
    }
    if (!c.delivered.empty()) {
      EXPECT_EQ(store()["delivered"][0]["attachment"], image_) << c.name;
    }
  }
}

TEST_F(NotifierPostingTest, AnEarlierCategoryKeepsItsButtonTitle) {
  EXPECT_EQ(notifier({"1", "s", "1", "T2", "B2", "New", "2"}, "authorized",
                     R"([{"identifier":"Policy","action_identifier":"Policy","action_title":"Old"}])"),
            0);
  EXPECT_EQ(delivered(), (std::vector<std::string>{"Policy|T2|B2|Policy|s"}));
  EXPECT_EQ(categories(), (std::vector<std::string>{"Policy|Policy|Old"}));
}

TEST_F(NotifierPostingTest, ADeniedUserGetsNothingAndOneLinePerGroup) {
  EXPECT_EQ(notifier({"1", "s", "3", "T2", "B2", "Open", "2", "T5", "B5", "Go", "5", "T0", "B0", "X", "0"}, "denied"),
            0);
  EXPECT_TRUE(delivered().empty());
  EXPECT_TRUE(categories().empty());
  const std::string written = readFile(log());
  EXPECT_EQ(occurrences(written, " [ERRO] [noti_sender:"), 3u) << written;
  EXPECT_EQ(occurrences(written, "] user not authorized\n"), 3u) << written;
  EXPECT_EQ(written.find("not support action type"), std::string::npos) << written;
}

TEST_F(NotifierPostingTest, WithoutItsImageANotificationIsPostedPlain) {
  std::filesystem::remove(image_);
  EXPECT_EQ(notifier({"1", "s", "1", "T5", "B5", "Go", "5"}), 0);
  EXPECT_EQ(delivered(), (std::vector<std::string>{"FDA|T5|B5|FDA|s"}));
  EXPECT_EQ(store()["delivered"][0]["attachment"], "");
  EXPECT_NE(readFile(log()).find(" [ERRO] [noti_sender:"), std::string::npos) << readFile(log());
  EXPECT_NE(readFile(log()).find("] error: "), std::string::npos) << readFile(log());
}

// The notifier is frontmost while it posts (open brings it to the front): each notification goes into the
// notification list with its sound, or plays its sound alone on a system without that list.
TEST_F(NotifierPostingTest, WhatItPostsWhileFrontmostIsListedWithItsSound) {
  tolvkit::testing::MacosStandin mac;
  // The world for its version; the store and the image stay below the test's own platform root.
  const ScopedEnv ownRoot("KORVI_PLATFORM_ROOT", root_.path());
  for (const auto& [version, listed] : {std::pair{"13.4.1", true}, {"10.15.7", false}}) {
    SCOPED_TRACE(version);
    Json::Value world = mac.world();
    world["system"]["os_version"] = version;
    mac.setWorld(world);
    ASSERT_EQ(notifier({"1", "s", "2", "T1", "B1", "Open", "2", "T2", "B2", "Go", "4"}), 0);
    const Json::Value all = store()["delivered"];
    ASSERT_EQ(all.size(), 2u) << all;
    for (const Json::Value& d : all) {
      const Json::Value& presentation = d["presentation"];
      EXPECT_EQ(presentation["list"], listed) << d;
      EXPECT_EQ(presentation["sound"], true) << d;
      EXPECT_EQ(presentation["banner"], false) << d;
    }
  }
}

}  // namespace
