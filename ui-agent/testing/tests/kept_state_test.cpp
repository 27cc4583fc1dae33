// What a desktop run takes over from a working folder an earlier run kept, judged by what a real daemon says: whether
// it holds a sign-in (the service's record is kept before the daemon stores one), and the upload limit a walk set,
// kept before it is set so that a run killed during the walk leaves the next run what to put back.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <json/value.h>

#include <tolvkit/testing/cloud_standin.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/temp_dir.h>
#include <tolvkit/transfer_agent/restclient/connection.h>

#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/protocol/http_types.h>
#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/testing/sqlite_peer.h>
#include <korvi-daemon/utility/json_text.h>
#include <korvi-ui/testing/backup_service.h>
#include <korvi-ui/testing/desktop_test.h>
#include <korvi-ui/testing/kept_sign_in.h>
#include <korvi-ui/testing/kept_upload_limit.h>

namespace {

using korvi::ui::testing::BackupService;
using korvi::ui::testing::DesktopWorld;
using korvi::ui::testing::KeptSignIn;
using korvi::ui::testing::KeptUploadLimit;
using tolvkit::testing::CloudStandin;

// One daemon for the suite (its start costs seconds under the sanitizers); no case leaves a setting of its own.
class KeptStateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(RestClient::init(), 0);
    world_ = new DesktopWorld();
  }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(world_->serving()) << world_->daemonOutput();
    service_.control("POST", "account", Json::Value(Json::objectValue));
    played_ = std::make_unique<BackupService>(service_, storage_, "77", world_->folders().socket);
  }

  static DesktopWorld* world_;
  CloudStandin service_;
  CloudStandin storage_;
  std::unique_ptr<BackupService> played_;
  tolvkit::testing::TempDir dir_;
};
DesktopWorld* KeptStateTest::world_ = nullptr;

// A daemon that never stored a sign-in says so; one that does not answer is no answer, never a "no".
TEST_F(KeptStateTest, TheDaemonSaysWhetherItHoldsASignIn) {
  EXPECT_EQ(played_->signedIn(), std::optional<bool>(false));
  const BackupService nobody(service_, storage_, "77", dir_.file("none.sock"));
  EXPECT_EQ(nobody.signedIn(), std::nullopt);
}

// The daemon's system database of a device that signed in, before the daemon starts.
void storeSignIn(const DesktopWorld& world) {
  const std::string database = world.folders().workingSpace + "/system-db.sqlite";
  SystemDB::destroy();
  ASSERT_EQ(SystemDB::initialize(database), 0);
  ConnectionInfo info;
  info.device_id = 1001;
  info.main_account_id = "77";
  info.token = "kept-token";
  info.username = "tester";
  EXPECT_EQ(SystemDB::addConnection(info, Korvi::Http::ProxyInfo()), 0);
  SystemDB::destroy();
}

std::string stepName(KeptSignIn::Step step) {
  switch (step) {
    case KeptSignIn::Step::kGoOn: return "go on";
    case KeptSignIn::Step::kSignInAgain: return "sign in again";
    case KeptSignIn::Step::kStartAfresh: return "start afresh";
    case KeptSignIn::Step::kKeep: return "keep";
  }
  return "?";
}

// A kept state's service record (service.json) tells nothing of the daemon's sign-in: the judgement goes by what the
// daemon says, whatever the record holds. Holding its sign-in, the run goes on, even beside a record that names no key
// (one an earlier build kept, or lost); holding none, a walk starts afresh and a person on a display signs in again,
// even beside a record that names the daemon's key (a run stopped after the service saw it, before the daemon stored
// its sign-in); where the daemon could not read the sign-in it stored, the state stays as it is.
TEST_F(KeptStateTest, TheKeptStateIsJudgedByTheDaemonsSignIn) {
  const std::string state = dir_.path();
  const std::string withKey = R"({"backups": 1, "completed": 1, "keys": ["key"]})";
  const std::string withoutKey = R"({"backups": 0, "completed": 0, "keys": []})";
  struct Case {
    const char* name;
    // The daemon's database before it starts; null: the suite's daemon, which never stored a sign-in.
    void (*before)(DesktopWorld&);
    std::string record;
    KeptSignIn::Step walk;
    KeptSignIn::Step display;
    const char* said;
  };
  const Case cases[] = {
      {"holds its sign-in", [](DesktopWorld& world) { storeSignIn(world); }, withoutKey, KeptSignIn::Step::kGoOn,
       KeptSignIn::Step::kGoOn, ""},
      {"holds none", nullptr, withKey, KeptSignIn::Step::kStartAfresh, KeptSignIn::Step::kSignInAgain,
       "holds no sign-in"},
      {"cannot read the one it stored",
       [](DesktopWorld& world) {
         storeSignIn(world);
         // The stored row stays; its read fails.
         korvi::testing::SqlitePeer(world.folders().workingSpace + "/system-db.sqlite")
             .exec(
                 "ALTER TABLE connection_table RENAME TO kept_connection; "
                 "CREATE TABLE connection_table (id INTEGER PRIMARY KEY);");
       },
       withKey, KeptSignIn::Step::kKeep, KeptSignIn::Step::kSignInAgain, "could not read the sign-in it stored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<DesktopWorld> own;
    if (c.before != nullptr) {
      own = std::make_unique<DesktopWorld>(c.before);
      ASSERT_TRUE(own->serving()) << own->daemonOutput();
    }
    const DesktopWorld& world = own ? *own : *world_;
    tolvkit::testing::writeFile(state + "/service.json", c.record);
    const BackupService daemon(service_, storage_, "77", world.folders().socket);
    for (const bool onDisplay : {false, true}) {
      const KeptSignIn::Judgement judged = KeptSignIn::judge(daemon, state, onDisplay);
      EXPECT_EQ(stepName(judged.step), stepName(onDisplay ? c.display : c.walk))
          << "on a display: " << onDisplay << "; " << judged.said;
      EXPECT_NE(judged.said.find(c.said), std::string::npos) << judged.said;
      if (judged.step != KeptSignIn::Step::kGoOn) {
        EXPECT_NE(judged.said.find(state), std::string::npos);
      }
    }
  }
  const BackupService nobody(service_, storage_, "77", dir_.file("none.sock"));
  EXPECT_THROW(KeptSignIn::judge(nobody, state, false), std::runtime_error) << "no answer is no judgement";
}

// The walk's limit holds while the object lives and the earlier one is back after; a run killed in between (here a
// child that ends without unwinding, as kill -9 ends one) leaves its record, by which the next run puts the earlier
// limit back where the daemon still holds the walk's, and leaves one set since.
TEST_F(KeptStateTest, TheUploadLimitIsKeptBeforeTheWalksAndPutBackByTheNextRun) {
  const Json::Value earlier = played_->uploadLimit();
  ASSERT_FALSE(earlier.isNull());
  const Json::Value walk = BackupService::uploadLimitSetting(24);
  const std::string record = dir_.file("upload-limit.json");
  {
    const KeptUploadLimit kept(*played_, record, walk);
    EXPECT_EQ(kept.earlier(), earlier);
    EXPECT_EQ(played_->uploadLimit()["bandwidth_rate"], 24);
    EXPECT_TRUE(std::filesystem::exists(record));
  }
  EXPECT_EQ(played_->uploadLimit(), earlier);
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_EQ(KeptUploadLimit::putBackLeft(*played_, record), "") << "no record, nothing to do";

  struct Case {
    const char* name;
    // What the daemon holds when the next run comes, null: the killed walk's.
    Json::Value since;
    bool earlierBack;
  };
  const Case cases[] = {{"the walk's limit still held", Json::Value(), true},
                        {"a limit set since", BackupService::uploadLimitSetting(5), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t killed = ::fork();
    if (killed == 0) {
      const KeptUploadLimit kept(*played_, record, walk);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(killed, &status, 0), killed);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(played_->uploadLimit()["bandwidth_rate"], 24);
    EXPECT_TRUE(std::filesystem::exists(record));
    if (!c.since.isNull()) {
      ASSERT_TRUE(played_->setUploadLimit(c.since));
    }

    const std::string said = KeptUploadLimit::putBackLeft(*played_, record);
    if (c.earlierBack) {
      EXPECT_EQ(played_->uploadLimit(), earlier);
      EXPECT_NE(said.find("the limit it held before is back"), std::string::npos) << said;
    } else {
      EXPECT_EQ(played_->uploadLimit()["bandwidth_rate"], 5);
      EXPECT_NE(said.find("left as it is"), std::string::npos) << said;
    }
    EXPECT_FALSE(std::filesystem::exists(record));
    ASSERT_TRUE(played_->setUploadLimit(earlier));
  }

  // Two walks killed with no put-back between (the daemon did not take it): the second keeps the first's earlier
  // limit, not the walk's it found.
  for (int walks = 0; walks < 2; ++walks) {
    const pid_t killed = ::fork();
    if (killed == 0) {
      const KeptUploadLimit kept(*played_, record, walk);
      ::_exit(kept.earlier() == earlier ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(killed, &status, 0), killed);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "walk " << walks << ": " << status;
  }
  const std::string said = KeptUploadLimit::putBackLeft(*played_, record);
  EXPECT_EQ(played_->uploadLimit(), earlier) << said;
  EXPECT_FALSE(std::filesystem::exists(record));
}

}  // namespace
