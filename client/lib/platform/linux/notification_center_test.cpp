#include <korvi-daemon/platform/notification_center.h>

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/macos_standin.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

using Platform::NotificationAuthorization;
using Platform::NotificationCategory;
using Platform::NotificationContent;
using Platform::NotificationResponse;
using tolvkit::testing::eventually;
using tolvkit::testing::ScopedEnv;
using tolvkit::testing::TempDir;

constexpr const char* kApp = "com.example.notifying-app";

// gtest builds a new fixture for each test, so no stored state carries over from one to the next.
class NotificationCenterTest : public ::testing::Test {
 protected:
  // Reads the file afresh on each call. Without a file the value stays null, and its members then
  // read as null and empty, so a check such as store()["delivered"].empty() holds for a missing
  // list as well as for an empty one.
  Json::Value store() const {
    Json::Value value;
    std::ifstream in(Platform::notificationStorePath(kApp));
    Json::CharReaderBuilder reader;
    std::string errors;
    if (in) Json::parseFromStream(reader, in, &value, &errors);
    return value;
  }

  // Replaces the whole file, so it has to come before anything is added. `state` is pasted in
  // without escaping and must be a plain word.
  void setAuthorization(const std::string& state) const {
    const std::string path = Platform::notificationStorePath(kApp);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The stream is a temporary, closed at the end of this statement, so the text is written out
    // before a center is opened.
    std::ofstream(path) << "{\"authorization\":\"" + state + "\"}";
  }

  // Adds a notification and returns the error its completion reported.
  static std::string add(Platform::NotificationCenter& center, const std::string& identifier,
                         const NotificationContent& content) {
    // The completion captures `done` by reference, which holds because get() keeps this frame
    // alive until the value is set. For the same reason add must not be called from a completion:
    // it would block the thread that has to fulfil the promise.
    std::promise<std::string> done;
    center.add(identifier, content, [&](const std::string& error) { done.set_value(error); });
    return done.get_future().get();
  }

  // Declared before platformRoot_, whose initializer reads its path; destruction runs the other
  // way round, so the directory outlasts the variable that points to it.
  TempDir root_;
  ScopedEnv platformRoot_{"KORVI_PLATFORM_ROOT", root_.path()};
  // The user's home counts, not the environment's.
  ScopedEnv homeEnv_{"HOME", "/nowhere"};
};

TEST_F(NotificationCenterTest, AUserNeverAskedGrantsAndTheSameIdentifierReplaces) {
  // The home directory is appended to the root: with root /tmp/r and home /home/u the file lies
  // below /tmp/r/home/u/Library. HOME is set to /nowhere, so a path built from it would fail here.
  EXPECT_EQ(Platform::notificationStorePath(kApp), root_.path() + ::getpwuid(::getuid())->pw_dir +
                                                       "/Library/Application Support/NotificationCenter/" + kApp +
                                                       ".json");
  auto center = Platform::notificationCenter(kApp);
  std::promise<NotificationAuthorization> before;
  center->getAuthorization([&](NotificationAuthorization state) { before.set_value(state); });
  EXPECT_EQ(before.get_future().get(), NotificationAuthorization::notDetermined);

  std::promise<std::pair<bool, std::thread::id>> asked;
  center->requestAuthorization([&](bool granted, const std::string& error) {
    // Folds two conditions into one flag: a grant that comes with an error text counts as a
    // failure.
    asked.set_value({granted && error.empty(), std::this_thread::get_id()});
  });
  const auto [granted, thread] = asked.get_future().get();
  EXPECT_TRUE(granted);
  EXPECT_NE(thread, std::this_thread::get_id()) << "completions run on the center's own thread";
  // Nothing waits between the completion and this read, so the state has to be in the file by the
  // time the completion reports.
  EXPECT_EQ(store()["authorization"], "authorized");

  const NotificationContent first{"t1", "b1", "default", "https://c.test", "/img.png", "Policy"};
  const NotificationContent second{"t2", "b2 \"q\"\n", "default", "https://c.test", "", "Policy"};
  EXPECT_EQ(add(*center, "Policy", first), "");
  EXPECT_EQ(add(*center, "FDA", first), "");
  EXPECT_EQ(add(*center, "Policy", second), "");
  const Json::Value delivered = store()["delivered"];
  ASSERT_EQ(delivered.size(), 2u) << delivered;
  // A replacement moves to the end instead of keeping its place: adding Policy, FDA, Policy leaves
  // FDA, Policy.
  EXPECT_EQ(delivered[0]["identifier"], "FDA");
  EXPECT_EQ(delivered[1]["identifier"], "Policy");
  EXPECT_EQ(delivered[1]["title"], "t2");
  // The quotes and the line break have to survive being written to JSON and parsed again.
  EXPECT_EQ(delivered[1]["body"], "b2 \"q\"\n");
  EXPECT_EQ(delivered[1]["summary_argument"], "https://c.test");
  EXPECT_EQ(delivered[1]["category_identifier"], "Policy");
  EXPECT_EQ(delivered[0]["attachment"], "/img.png");
}

TEST_F(NotificationCenterTest, CategoriesAreReplacedWhole) {
  auto center = Platform::notificationCenter(kApp);
  const std::vector<NotificationCategory> categories{{"Policy", "Policy", "Open"}, {"FDA", "FDA", "Settings"}};
  center->setCategories(categories);
  std::promise<std::vector<NotificationCategory>> read;
  // setCategories takes no completion, so this relies on a later getCategories seeing what was set
  // before it.
  center->getCategories([&](std::vector<NotificationCategory> all) { read.set_value(std::move(all)); });
  EXPECT_EQ(read.get_future().get(), categories);
  // Another center of the same application and user sees them.
  auto other = Platform::notificationCenter(kApp);
  std::promise<std::vector<NotificationCategory>> again;
  // Sets one category where two were stored; reading back exactly one shows that the earlier list
  // is not merged in.
  other->setCategories({categories[1]});
  other->getCategories([&](std::vector<NotificationCategory> all) { again.set_value(std::move(all)); });
  EXPECT_EQ(again.get_future().get(), (std::vector<NotificationCategory>{categories[1]}));
}

TEST_F(NotificationCenterTest, ADeniedApplicationPostsNothing) {
  setAuthorization("denied");
  auto center = Platform::notificationCenter(kApp);
  std::promise<bool> asked;
  center->requestAuthorization([&](bool granted, const std::string&) { asked.set_value(granted); });
  EXPECT_FALSE(asked.get_future().get());
  // A refusal is reported through the completion as a non-empty text, so the caller still gets its
  // answer.
  EXPECT_NE(add(*center, "Policy", {"t", "b", "default", "s", "", "Policy"}), "");
  EXPECT_EQ(store()["authorization"], "denied");
  EXPECT_TRUE(store()["delivered"].empty());
}

// A click stored before the delegate is set and one stored while it is set both reach it, once each,
// and a set delegate counts as a running application.
TEST_F(NotificationCenterTest, ClicksReachTheDelegateStoredBeforeAndWhileItRuns) {
  setAuthorization("authorized");
  {
    // This center has no delegate and is gone after the block, so the first click below finds no
    // running application.
    auto poster = Platform::notificationCenter(kApp);
    EXPECT_EQ(add(*poster, "Policy", {"t", "b", "default", "https://c.test", "", "Policy"}), "");
    EXPECT_EQ(add(*poster, "FDA", {"f", "b", "default", "https://c.test", "", "FDA"}), "");
  }
  // The result tells three cases apart: -1 for an identifier that was not delivered, 0 for a click
  // stored with no application running, 1 for a click stored while one runs.
  EXPECT_EQ(Platform::respondToNotification(kApp, "Agent", Platform::kDefaultNotificationAction), -1);
  EXPECT_EQ(Platform::respondToNotification(kApp, "Policy", "Policy"), 0) << "no application runs";
  // A click takes its notification off the delivered list, so of Policy and FDA only FDA is left.
  EXPECT_EQ(store()["delivered"].size(), 1u);

  // The mutex and the list are declared before the center, so they outlive it even when a failed
  // ASSERT leaves the test early and the delegate could still be running.
  std::mutex mutex;
  std::vector<NotificationResponse> seen;
  auto center = Platform::notificationCenter(kApp);
  center->setDelegate([&](const NotificationResponse& response, std::function<void()> done) {
    const std::lock_guard<std::mutex> guard(mutex);
    seen.push_back(response);
    done();
  });
  const auto count = [&] {
    const std::lock_guard<std::mutex> guard(mutex);
    return seen.size();
  };
  // The click stored earlier must arrive first; waiting for it before sending the second fixes the
  // order that seen[0] and seen[1] rely on.
  ASSERT_TRUE(eventually([&] { return count() == 1; }));
  EXPECT_EQ(Platform::respondToNotification(kApp, "FDA", Platform::kDefaultNotificationAction), 1);
  ASSERT_TRUE(eventually([&] { return count() == 2; }));
  // Destroying the center ends the delegate calls, so `seen` can be read below without the lock,
  // and a click delivered twice would have shown up in its size.
  center.reset();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].identifier, "Policy");
  EXPECT_EQ(seen[0].actionIdentifier, "Policy");
  EXPECT_EQ(seen[0].content.summaryArgument, "https://c.test");
  EXPECT_EQ(seen[0].content.categoryIdentifier, "Policy");
  EXPECT_EQ(seen[1].identifier, "FDA");
  EXPECT_EQ(seen[1].actionIdentifier, Platform::kDefaultNotificationAction);
  EXPECT_EQ(seen[1].content.title, "f");
  EXPECT_TRUE(store()["responses"].empty());
  EXPECT_TRUE(store()["delivered"].empty());
}

// A running application counts as frontmost: what it adds is presented as its presentation delegate answers,
// and not at all without an answer; what is added while it does not run carries no presentation of its own.
TEST_F(NotificationCenterTest, AFrontmostApplicationsNotificationIsPresentedAsItsDelegateAnswers) {
  setAuthorization("authorized");
  auto center = Platform::notificationCenter(kApp);
  const NotificationContent content{"Title", "Body", "default", "https://c.test", "", "Policy"};
  ASSERT_EQ(add(*center, "not running", content), "");
  // From here on the center counts as a running application; the add above came before that and
  // must get no presentation.
  center->setDelegate([](const NotificationResponse&, std::function<void()> done) { done(); });
  ASSERT_EQ(add(*center, "no presentation delegate", content), "");
  std::vector<std::string> asked;
  center->setPresentationDelegate(
      [&asked](const NotificationContent& c, std::function<void(Platform::NotificationPresentation)> answer) {
        asked.push_back(c.title);
        // The fields are banner, list and sound in that order, so this answer reads as "011"
        // below.
        answer({false, true, true});
      });
  ASSERT_EQ(add(*center, "listed with its sound", content), "");
  // Drops the answer function without calling it. The add that follows must still complete, with
  // every option off.
  center->setPresentationDelegate(
      [](const NotificationContent&, std::function<void(Platform::NotificationPresentation)>) {});
  ASSERT_EQ(add(*center, "never answered", content), "");

  std::map<std::string, Json::Value> presentation;
  // The loop walks an array inside this named copy; looping over store()["delivered"] directly
  // would leave it with a destroyed temporary. Being const, lookups of a missing key give null and
  // insert nothing.
  const Json::Value all = store();
  for (const Json::Value& d : all["delivered"]) presentation[d["identifier"].asString()] = d["presentation"];
  // Checked before the lookups below, since operator[] on the map would add a null entry for a
  // missing name.
  ASSERT_EQ(presentation.size(), 4u);
  EXPECT_TRUE(presentation["not running"].isNull()) << presentation["not running"];
  // Writes each flag as 0 or 1. A null value also reads as "000", so the notification added while
  // not running is checked with isNull instead.
  const auto options = [](const Json::Value& v) {
    return std::to_string(v["banner"].asBool()) + std::to_string(v["list"].asBool()) +
           std::to_string(v["sound"].asBool());
  };
  EXPECT_EQ(options(presentation["no presentation delegate"]), "000");
  EXPECT_EQ(options(presentation["listed with its sound"]), "011");
  EXPECT_EQ(options(presentation["never answered"]), "000");
  // Only one of the four adds reached the recording delegate: two came before it was set and one
  // after it was replaced.
  EXPECT_EQ(asked, std::vector<std::string>{"Title"});
}

// The notification list exists from macOS 11: the world's version tells.
TEST(NotificationListTest, TheListOptionFollowsTheSystemsVersion) {
  tolvkit::testing::MacosStandin mac;
  // 10.15.7 lies below the boundary, 11.0 is the boundary itself, and 13.4.1 has a third
  // component. The version changes within one process, so the answer has to follow the world at
  // each call.
  for (const auto& [version, listed] : {std::pair{"10.15.7", false}, {"11.0", true}, {"13.4.1", true}}) {
    Json::Value world = mac.world();
    world["system"]["os_version"] = version;
    mac.setWorld(world);
    EXPECT_EQ(Platform::listPresentationAvailable(), listed) << version;
  }
}

}  // namespace
