// The whole system on this machine, as a person starts it (scripts/run.sh desktop):
//   korvi-desktop WORKING_FOLDER
// A stand-in Mac whose container is btrfs on a loop device (its volume group and the volume "Projects" holding a few
// files), the installation laid out below its platform root by this build's install rules, the daemon as installed
// (its markers set, the extension host loadable through the world's kextload), the cloud stand-in with the account
// "tester", the storage stand-in and the service's side of a backup played on them. The app runs as a person's does:
// as an unprivileged user logged in at the Mac's console (the user who ran sudo, else nobody), in their home, so the
// daemon starts its notification relay as them and the app reaches the daemon through its socket with their rights.
// With $DISPLAY the app runs there for the desktop's user (in their own home) until Ctrl-C (SIGINT or SIGTERM);
// without, the first run, its first backup and one after a change are walked on a virtual display, the app, its tray
// host and the accessibility buses that user's, the app's home WORKING_FOLDER/home-<uid>, a picture of each step saved
// into WORKING_FOLDER/screenshots, and the program ends. WORKING_FOLDER/state keeps the whole world between runs: the
// stand-in Mac (its world, the btrfs image of its disk with the volumes' files and the snapshots the backups took,
// attached again on the next run, and the installation below its platform root with the daemon's working space:
// sign-in, keys, settings, activity log, the record of each version), the engine's local repository and cache (on the
// Mac's cache volume), the cloud stand-in's and the storage stand-in's objects and memory, and the service's record of
// the device. A later run starts signed in with the last backup shown and its next backup is an incremental one that
// uploads about what changed (without a display it walks such a backup after a change). Kept state that cannot be used
// (an earlier layout, a damaged image) is said in one line and replaced by a fresh world, as is one whose daemon holds
// no sign-in (on a display the person signs in again instead); one whose daemon could not read the sign-in it stored
// stays as it is, said in one line, and the walk goes no further. Exit status: 0 done, 1 a step failed, 2 this machine
// lacks what it needs or another run holds the folder (said before anything starts).
// WORKING_FOLDER/run-record names what the run attaches (tolvkit/process/run_record.h); a run killed earlier is ended
// by it before anything starts.
//   korvi-desktop --leftovers WORKING_FOLDER
// prints one line per thing of the folder's recorded run that still exists (a process by its pid, start time and
// command, a mount, a loop device, a folder; the run itself while it runs), each with the rule that names it: exit
// status 1 when any, 0 when none, 2 on a usage error.
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QtCore/QDir>
#include <QtCore/QRegularExpression>
#include <QtGui/QImage>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/process/leftovers.h>
#include <tolvkit/process/run_record.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/scoped_resource/scoped_flock.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/leftover_sweep.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/macos_standin.h>
#include <tolvkit/testing/mount_table.h>
#include <tolvkit/testing/nats_server.h>
#include <tolvkit/testing/other_user.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/testing/backed_world.h>
#include <korvi-daemon/testing/json_text.h>
#include <korvi-daemon/testing/world_volume.h>
#include <korvi-daemon/threads/backup_restore_worker.h>
#include <korvi-daemon/utility/json_text.h>
#include <korvi-daemon/utility/user_log_folder.h>
#include <korvi-kext/testing/standin_extension.h>
#include <korvi-ui/controller/client_manager.h>
#include <korvi-ui/testing/accessibility_bus.h>
#include <korvi-ui/testing/accessible.h>
#include <korvi-ui/testing/app_process.h>
#include <korvi-ui/testing/app_resources.h>
#include <korvi-ui/testing/backup_service.h>
#include <korvi-ui/testing/console_session.h>
#include <korvi-ui/testing/desktop_test.h>
#include <korvi-ui/testing/kept_json.h>
#include <korvi-ui/testing/kept_sign_in.h>
#include <korvi-ui/testing/kept_upload_limit.h>
#include <korvi-ui/testing/screen_grab.h>
#include <korvi-ui/testing/shown_windows.h>
#include <korvi-ui/testing/sign_in_browser.h>
#include <korvi-ui/testing/tray_host.h>
#include <korvi-ui/testing/withheld_permissions.h>
#include <korvi-ui/testing/x_pointer.h>
#include <korvi-ui/texts/str_table.h>
#include <tolvdedup-engine/testing/key_standin.h>
#include <tolvmira-qt/testing/gui_environment.h>

namespace {

using korvi::testing::BackedWorld;
using korvi::ui::testing::AccessibilityBus;
using korvi::ui::testing::Accessible;
using korvi::ui::testing::AppProcess;
using korvi::ui::testing::BackupService;
using korvi::ui::testing::ConsoleSession;
using korvi::ui::testing::DesktopWorld;
using tolvkit::testing::eventually;
namespace StrTable = korvi::ui::StrTable;
using StrTable::LoadStr;

// The account who signs in at the stand-in's page, and the token the page hands the app.
constexpr const char* kUser = "tester";
constexpr const char* kAccountId = "77";
constexpr const char* kAccount = R"({"sign_in_token": "desktop-token",
  "user": {"display_name": "Stand-in Mac", "main_account_id": 77, "account_type": "business", "login_user": "tester",
           "backup_role": 1, "email": "tester@example.com", "login_user_name": "tester", "tenant": "acme"},
  "site": {"site_id": 1, "site_name": "main", "region": {"code": "US"}, "quota": 1099511627776,
           "plan": {"code": "BUSINESS", "i18n": "Business"}},
  "default_policy": {"policy_id": 7, "policy_name": "Entire Mac", "is_default": false, "platform_type": 2,
                     "backup_type": 1, "source_type": 1, "custom_volume": [], "enable_backup_external": false,
                     "schedule_setting_type": 2, "time_offset": 0,
                     "sched_content": {"time": {"day_choose_by": 1, "repeat_type": 1, "start_by": 1, "run_hour": 21,
                                                "run_min": 0, "run_weekday": [0, 1, 2, 3, 4, 5, 6]}}}})";
// The storage's key service derives the account's keys from it.
constexpr const char* kKeyPassword = "desktop password";
// The stand-alone volume of the Mac, with files a person changes for the next backup.
constexpr const char* kVolume = "disk3s8";
constexpr const char* kVolumeName = "Projects";
constexpr unsigned kContainerMiB = 256;
// A whole backup on a loaded machine: snapshots, the copies through the device host, the worker's uploads.
constexpr std::chrono::minutes kBackupBound{10};
// The first backup's upload limit: the uploads share it as they go, its 49 MiB take about a minute.
constexpr int kUploadMegabits = 24;
// How often a walk asks again for its backup while the daemon starts none after a resumed task ended.
constexpr std::chrono::seconds kAskAgainEvery{5};

std::atomic<bool> stopAsked{false};

void askStop(int) { stopAsked = true; }

// Ctrl-C (or SIGTERM) asks for the end; a second one while the clean-up runs is ignored, so the clean-up finishes.
void catchStop() {
  struct sigaction action {};
  action.sa_handler = askStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}
// The output may be a pipe whose reader goes first (Ctrl-C ends `tee` as well): a write then fails with EPIPE instead
// of killing the program midway through its clean-up. Caught, not ignored: the programs it starts get the default back.
void surviveClosedOutput() {
  struct sigaction action {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}
void ignoreStop() {
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
}

struct Stopped : std::runtime_error {
  Stopped() : std::runtime_error("stopped") {}
};
// A kept state that stays as it is: the run stops without replacing it.
struct KeptAsItIs : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Waits for `condition` as eventually() does, giving up when the end was asked for.
template <class Condition>
bool awaitUnlessStopped(Condition condition, std::chrono::milliseconds bound = std::chrono::minutes(1)) {
  const bool met = eventually([&] { return stopAsked || condition(); }, bound);
  if (stopAsked) throw Stopped();
  return met;
}

// Everything but the app: the stand-in Mac with real bytes, the installation, the daemon, the cloud and the storage
// stand-ins, the service's side of a backup. Ends in the reverse order: the daemon, the extension's host, the Mac.
class System {
 public:
  // `onDisplay`: a person works the app, and signs in again where the kept daemon holds no sign-in.
  System(const std::string& folder, bool onDisplay) : folder_(folder) {
    std::filesystem::create_directories(folder_ + "/control");
    takeState();
    try {
      start();
      if (resumed_) goOnFromKept(onDisplay);
    } catch (const tolvkit::testing::MacosStandin::Held&) {
      // The kept disk is still held elsewhere: a fresh world would throw the kept one away. The line says who.
      stop();
      throw;
    } catch (const KeptAsItIs&) {
      stop();
      throw;
    } catch (const std::exception& e) {
      if (!resumed_ || stopAsked) throw;
      const std::string why = e.what();
      std::printf("The kept state in %s cannot be used (%s); starting afresh.\n", state_.c_str(),
                  why.substr(0, why.find('\n')).c_str());
      std::fflush(stdout);
      stop();
      discardState();
      start();
    }
  }
  ~System() { stop(); }

  // Whether the working folder held an earlier run's state, which this run goes on from, and whether its daemon
  // holds its sign-in (on a display it may not: the person signs in again).
  bool resumed() const { return resumed_; }
  bool signedIn() const { return signedIn_; }
  // Where the daemon's upload limit before the walk's is kept while the walk's holds.
  std::string uploadLimitRecord() const { return state_ + "/upload-limit.json"; }
  const std::string& stateFolder() const { return state_; }
  // The bytes of the files of the volume "Projects".
  uint64_t projectBytes() const {
    uint64_t total = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(mac_->files(kVolume))) {
      if (entry.is_regular_file()) total += entry.file_size();
    }
    return total;
  }

  DesktopWorld& world() { return *world_; }
  BackedWorld& mac() { return *mac_; }
  korvi::ui::testing::BackupService& service() { return *service_; }
  // Where the files of the volume "Projects" are: its mount point below the Mac's platform root.
  std::string projectFiles() const { return world_->mac().root() + "/Volumes/" + kVolumeName; }
  // What a person changes before the next backup: a file added (1 MiB, other bytes in each run), one changed, one
  // deleted.
  void changeFiles() const {
    mac_->writeFile(kVolume, "assets/new-picture.bin",
                    korvi::testing::unrepeatedBytes(1 << 20, 2 + static_cast<uint64_t>(service_->played())));
    mac_->writeFile(kVolume, "notes.txt", "second notes, longer than the first\n");
    mac_->removeFile(kVolume, "src/main.c");
  }

 private:
  // What WORKING_FOLDER/state holds, by the mark in its file "layout": the Mac, the service and the storage stand-ins
  // in folders of their own, and service.json, the service's record of the device, once the daemon signed in.
  static constexpr const char* kLayout = "2\n";

  // A state of another layout, or of a run that ended before the daemon signed in, is not gone on from.
  void takeState() {
    if (!std::filesystem::exists(state_)) return;
    const std::string layoutFile = state_ + "/layout";
    if (!std::filesystem::exists(layoutFile) || tolvkit::testing::readFile(layoutFile) != kLayout) {
      std::printf("The kept state in %s is of an earlier layout; starting afresh.\n", state_.c_str());
      discardState();
    } else if (!std::filesystem::exists(state_ + "/service.json")) {
      discardState();
    }
    resumed_ = std::filesystem::exists(state_ + "/service.json");
  }
  // Whether the daemon signed in is the daemon's to say (KeptSignIn). What an earlier walk left of its upload limit
  // is put back.
  void goOnFromKept(bool onDisplay) {
    using korvi::ui::testing::KeptSignIn;
    const KeptSignIn::Judgement judged = KeptSignIn::judge(*service_, state_, onDisplay);
    if (judged.step == KeptSignIn::Step::kKeep) throw KeptAsItIs(judged.said);
    if (!judged.said.empty()) std::printf("%s\n", judged.said.c_str());
    std::fflush(stdout);
    signedIn_ = judged.step == KeptSignIn::Step::kGoOn;
    if (judged.step == KeptSignIn::Step::kStartAfresh) {
      stop();
      discardState();
      start();
      return;
    }
    const std::string limit = korvi::ui::testing::KeptUploadLimit::putBackLeft(*service_, uploadLimitRecord());
    if (!limit.empty()) std::printf("%s\n", limit.c_str());
    std::fflush(stdout);
  }
  void discardState() {
    // What the stand-in Mac's record holds (its image's loop device and mounts, of a run killed before it released
    // them) is ended by its own reconcile step first: removed under them, the image would stay bound to a loop device
    // as a deleted file. A holder that keeps them raises Held, naming it, and the state stays for the next run.
    const std::vector<std::string> steps = tolvkit::testing::MacosStandin::endKept(DesktopWorld::keptMacFolder(state_));
    if (!steps.empty()) {
      std::printf("Ended what the stand-in Mac of the state to be replaced held, by its reconcile step:\n");
      for (const std::string& step : steps) std::printf("  %s\n", step.c_str());
      std::fflush(stdout);
    }
    // Nothing else may be mounted there: a removal would go into the mounted file systems.
    const std::vector<tolvkit::testing::MountEntry> table = tolvkit::testing::mountTable();
    std::string named;
    for (const std::string& mount : tolvkit::testing::mountsBelow({state_})) {
      named += "\n  " + mount;
      for (const tolvkit::testing::MountEntry& entry : table) {
        if (entry.point == mount && entry.source.rfind("/dev/loop", 0) == 0) named += " (from " + entry.source + ")";
      }
      const std::string holders = tolvkit::testing::describeHolders(tolvkit::testing::mountHoldersElsewhere(
          [&mount](const tolvkit::testing::MountEntry& entry) { return entry.point == mount; }));
      if (!holders.empty()) named += ", " + holders;
    }
    if (!named.empty()) {
      throw std::runtime_error("mounted below " + state_ + ", which is to be replaced, and not by this system: end " +
                               "what uses each, unmount it and detach its loop device, then run again:" + named);
    }
    std::filesystem::remove_all(state_);
    resumed_ = false;
    signedIn_ = false;
  }

  void start() {
    std::filesystem::create_directories(state_);
    tolvkit::testing::writeFile(state_ + "/layout", kLayout);
    world_ = std::make_unique<DesktopWorld>([this](DesktopWorld& world) { prepare(world); },
                                            std::vector<std::string>{"us", "eu", "tw"},
                                            DesktopWorld::Daemon::kInstalled, state_);
    if (!world_->serving()) throw std::runtime_error("the daemon does not serve:\n" + world_->daemonOutput());
    const Json::Value kept = resumed_ ? korvi::testing::jsonOf(tolvkit::testing::readFile(state_ + "/service.json"))
                                      : Json::Value(Json::objectValue);
    // The record is kept as the service plays, so that a run killed at any moment leaves what the daemon and the
    // stand-ins hold then; "answered" counts a version the killed run handed out before the daemon's start arrived.
    // A record of an earlier build counts no completed backups apart: each one played counted as one.
    const int completed = (kept.isMember("completed") ? kept["completed"] : kept["backups"]).asInt();
    service_ = std::make_unique<BackupService>(
        world_->cloud(), *storage_, kAccountId, world_->folders().socket, kept["backups"].asInt(),
        std::max({kept["backups"].asInt(), kept["started"].asInt(), kept["answered"].asInt()}), completed,
        [this](const Json::Value& record) {
          if (!record["keys"].empty()) keep(record);
        });
    for (const Json::Value& key : kept["keys"]) service_->admit(key.asString());
    if (!kept["last_result"].empty()) service_->replayResult(kept["last_result"]);
  }
  void stop() {
    Json::Value kept(Json::objectValue);
    if (service_) {
      // Taken once the service's thread ended: a turn still running might keep a newer record after it.
      kept = service_->stopAndRecord();
      // The version answered ahead for the next start goes with the stand-in's rules: the next run hands it out.
      kept["answered"] = kept["started"];
    }
    service_.reset();
    mac_.reset();
    // The host goes while the world whose tools unload it is still there, after the daemon that uses it.
    if (world_) world_->daemon().kill(SIGTERM);
    extension_.reset();
    // The daemon, the cloud stand-in (its memory saved), the Mac (its image unmounted and detached, kept).
    world_.reset();
    channel_.reset();
    storage_.reset();
    env_.clear();
    // Nothing to go on from before the daemon signed in (its key is sent with the sign-in).
    if (!kept["keys"].empty()) keep(kept);
  }
  // The service's record, replaced whole: a stop at any moment leaves the earlier one or this one.
  void keep(const Json::Value& service) const { korvi::ui::testing::keepJson(state_ + "/service.json", service); }

  void prepare(DesktopWorld& world) {
    try {
      prepareWorld(world);
    } catch (...) {
      // The extension's host is unloaded by the world's tools, which go with the world when its start fails.
      extension_.reset();
      throw;
    }
  }
  void prepareWorld(DesktopWorld& world) {
    tolvkit::testing::MacosStandin& mac = world.mac();
    // An Intel Mac, whose copies need no log-on of the hidden backup user; its boot policy admits the extension.
    mac.editWorld([](Json::Value& facts) {
      facts["system"]["architecture"] = "X86_64";
      facts["boot"]["kexts"] = "Enabled";
    });
    korvi::ui::testing::withholdPermissions(world, folder_ + "/control");
    // The person granted it in the earlier run.
    if (resumed_) korvi::ui::testing::grantFullDiskAccess(world);
    mac_ =
        std::make_unique<BackedWorld>(mac,
                                      std::vector<korvi::testing::WorldVolume>{{kVolume,
                                                                                kVolumeName,
                                                                                "3C3C3C3C-0000-4000-8000-00000000003C",
                                                                                std::string("/Volumes/") + kVolumeName,
                                                                                false,
                                                                                {}}},
                                      kContainerMiB);
    if (!resumed_) {
      mac_->writeFile(kVolume, "notes.txt", "first notes\n");
      mac_->writeFile(kVolume, "src/main.c", "int main() { return 0; }\n");
      // Enough bytes that the popup shows the copy's progress for a while.
      mac_->writeFile(kVolume, "assets/picture.bin", korvi::testing::unrepeatedBytes(48 << 20, 1));
      mac_->writeFile(BackedWorld::kData, "Users/tester/Documents/letter.txt", "Dear reader,\n");
    }
    extension_ = std::make_unique<korvi::kext::testing::StandinExtension>(folder_ + "/kext");

    Json::Value storage;
    storage["key_password"] = kKeyPassword;
    storage["key_iteration"] = 1000;
    storage_ = DedupEngine::testing::startSignedStandin(storage, state_ + "/storage");
    const std::filesystem::path tls = std::filesystem::path(world.cloud().caFile()).parent_path();
    tolvkit::testing::NatsServer::Options channel;
    channel.certFile = tls / "server-cert.pem";
    channel.keyFile = tls / "server-key.pem";
    channel_ = std::make_unique<tolvkit::testing::NatsServer>(channel);
    const std::string& ws = world.folders().workingSpace;
    tolvkit::testing::writeFile(ws + "/config.txt",
                                "korvi_notify_address=127.0.0.1:" + std::to_string(channel_->port()) + "\n" +
                                    BackupRestoreWorker::kDelayLimitSetting + "=2\n" + "pellvault_url=" +
                                    storage_->baseUrl() + "\n" + "korvi_key_service_url=" + storage_->baseUrl() + "\n");
    // The event list's and the backup run's information lines.
    tolvkit::testing::writeFile(ws + "/service.debug", "default_component=6\nevent_list=6\nrunning_task_backup=6\n");
    // The device's policy is the account's default one, in the preview and in the device's list alike (a world kept
    // from before holds a list of its own).
    Json::Value account = tolvkit::fmt::to_json(kAccount);
    account["policies"].append(account["default_policy"]);
    world.cloud().control("POST", "account", account);
    env_.push_back(std::make_unique<tolvkit::testing::ScopedEnv>("KORVISERVICE_URL", storage_->baseUrl()));
    env_.push_back(std::make_unique<tolvkit::testing::ScopedEnv>("KORVI_KEY_SERVICE_URL", storage_->baseUrl()));
    env_.push_back(std::make_unique<tolvkit::testing::ScopedEnv>("SWIFT_TOKEN_INTERNAL", std::nullopt));
    // The engine stops a stream whose repository's volume has less than 1 GiB left; the container is smaller.
    env_.push_back(std::make_unique<tolvkit::testing::ScopedEnv>("TOLVKIT_NO_SPACE_THRESHOLD", "8388608"));
  }

  const std::string folder_;
  const std::string state_ = folder_ + "/state";
  bool resumed_ = false;
  bool signedIn_ = false;
  tolvkit::testing::ScopedEnv control_{"KORVI_SERVICECTRL_DIR", folder_ + "/control"};
  std::vector<std::unique_ptr<tolvkit::testing::ScopedEnv>> env_;
  std::unique_ptr<tolvkit::testing::CloudStandin> storage_;
  std::unique_ptr<tolvkit::testing::NatsServer> channel_;
  std::unique_ptr<DesktopWorld> world_;
  std::unique_ptr<korvi::kext::testing::StandinExtension> extension_;
  std::unique_ptr<BackedWorld> mac_;
  std::unique_ptr<korvi::ui::testing::BackupService> service_;
};

// An outcome the daemon reports at a backup's finish.
const char* outcomeOf(int status) {
  switch (status) {
    case 2: return "complete";
    case 3: return "partially successful";
    case 4: return "failed";
    case 5: return "cancelled";
    default: return "without an outcome";
  }
}

// The first run, its first backup and one after a change, walked through the app's accessibility tree with real clicks,
// a picture of each step into `shots`.
class Walk {
 public:
  Walk(System& system, const AccessibilityBus& bus, const ConsoleSession& session, std::string shots)
      : system_(system), bus_(bus), session_(session), shots_(std::move(shots)), shown_(bus) {}

  void run() {
    const std::string program = system_.world().appProgram();
    AppProcess app({program}, bus_, session_);
    const std::optional<Accessible> tree = app.tree();
    check(tree.has_value(), "the app never announced itself");

    // Full Disk Access: the page shows until the privacy database holds the app's row and Continue is pressed.
    const std::optional<Accessible> access =
        tree->waitFor(QStringLiteral("label"), LoadStr(StrTable::wizard_fda_title));
    check(access.has_value(), "no Full Disk Access page", *tree);
    shoot(*tree, *access, "permission-page");
    korvi::ui::testing::grantFullDiskAccess(system_.world());
    press(*tree, "push button", LoadStr(StrTable::btn_continue));

    const std::optional<Accessible> start =
        tree->waitFor(QStringLiteral("push button"), LoadStr(StrTable::btn_get_started));
    check(start.has_value(), "no welcome page", *tree);
    shoot(*tree, *start, "welcome");

    // "Let's Start" opens the sign-in page in the browser (the world's opener records it).
    check(korvi::ui::testing::click(*start).empty(), "the start button took no click");
    std::string signInPage;
    check(awaitUnlessStopped([&] { return !(signInPage = browserAddress()).empty(); }), "no sign-in page opened");
    const std::optional<Accessible> waiting =
        tree->waitFor(QStringLiteral("label"), LoadStr(StrTable::title_wizard_sign_in));
    check(waiting.has_value(), "no sign-in sheet", *tree);
    shoot(*tree, *waiting, "sign-in-sheet");
    step("signing in as " + std::string(kUser) + " at " + signInPage);
    const auto signedIn = korvi::ui::testing::SignInBrowser::signIn(signInPage, kUser, system_.world().cloud());
    check(signedIn.status == 302, "the sign-in page answered " + std::to_string(signedIn.status) + signedIn.problem);
    {
      AppProcess callback({program, signedIn.location}, bus_, session_);
      callback.exitStatus();
    }

    const std::optional<Accessible> done = tree->waitFor(QStringLiteral("push button"), LoadStr(StrTable::btn_done));
    check(done.has_value(), "no summary", *tree);
    shoot(*tree, *done, "summary");
    check(korvi::ui::testing::click(*done).empty(), "Done took no click");
    const std::optional<Accessible> question =
        tree->waitFor(QStringLiteral("label"), LoadStr(StrTable::desc_backup_confirm));
    check(question.has_value(), "no question whether to back up now", *tree);
    shoot(*tree, *question, "backup-question");

    // The copy reports its progress every half minute; uploads limited as the settings window limits them keep the
    // first backup running past a report or two. The person's own limit is theirs again after the walk.
    // Kept in the state before the walk's is set: a run killed from here on leaves the next run what to put back.
    const korvi::ui::testing::KeptUploadLimit kept(system_.service(), system_.uploadLimitRecord(),
                                                   BackupService::uploadLimitSetting(kUploadMegabits));
    step("uploads limited to " + std::to_string(kUploadMegabits) + " Mb/s; the daemon held " +
         Helper::toJsonString(kept.earlier()));
    // OK: the first backup; the popup shows at the tray icon with the run's progress.
    const int startedBefore = system_.service().startedInAll();
    press(*tree, "push button", LoadStr(StrTable::btn_ok));
    const QRegularExpression percent(QStringLiteral("^\\(\\d+(\\.\\d+)?%\\)$"));
    // Pictured as soon as it shows a figure, and again when a figure between the start and the end follows.
    bool pictured = false;
    bool moved = false;
    auto lastLaunch = std::chrono::steady_clock::now();
    check(awaitUnlessStopped(
              [&] {
                if (system_.service().finished() > 0) return true;
                if (!shown_.find(*tree, QStringLiteral("push button"), LoadStr(StrTable::title_activities))) {
                  // The popup went away (it closes when it loses the focus): a launch brings it back.
                  if (std::chrono::steady_clock::now() - lastLaunch > std::chrono::seconds(10)) {
                    popUp(program);
                    lastLaunch = std::chrono::steady_clock::now();
                  }
                  return false;
                }
                for (const Accessible& label : shown_.findAll(*tree, QStringLiteral("label"))) {
                  if (!percent.match(label.name()).hasMatch()) continue;
                  const bool above = label.name() != QStringLiteral("(0%)") && label.name() != QStringLiteral("(100%)");
                  if (!pictured || (above && !moved)) {
                    shoot(*tree, label, "popup-backing-up");
                    pictured = true;
                    moved = above;
                  }
                }
                return moved;
              },
              kBackupBound),
          "the popup showed no progress of the backup; service: " + system_.service().problem(), *tree);
    check(moved, "the popup showed no progress between the backup's start and its end", *tree);
    awaitOwnBackup(startedBefore, "the first backup");
    shootLastBackup(*tree, program, "popup");
    const std::optional<Accessible> activity = await(*tree, "push button", LoadStr(StrTable::title_activities));
    check(activity.has_value(), "no activity button", *tree);

    // The activity window, then the settings and the about box from the account menu of a popup a later launch
    // brings back.
    check(korvi::ui::testing::click(*activity).empty(), "the activity button took no click");
    const std::optional<Accessible> table = tree->waitFor(QStringLiteral("table"), LoadStr(StrTable::title_activities));
    check(table.has_value(), "no activity window", *tree);
    awaitUnlessStopped([&] { return !tree->findAll(QStringLiteral("cell")).empty(); });
    shoot(*tree, *table, "activity-window");
    press(*tree, "push button", LoadStr(StrTable::btn_close));
    struct Window {
      StrTable::StringID item;
      StrTable::StringID closer;
      const char* step;
    };
    for (const Window& window : {Window{StrTable::act_settings, StrTable::btn_cancel, "settings"},
                                 Window{StrTable::act_about, StrTable::btn_close, "about-box"}}) {
      popUp(program);
      press(*tree, "button menu", LoadStr(StrTable::desc_account));
      press(*tree, "menu item", LoadStr(window.item));
      const std::optional<Accessible> closer = tree->waitFor(QStringLiteral("push button"), LoadStr(window.closer));
      check(closer.has_value(), std::string("no ") + window.step, *tree);
      shoot(*tree, *closer, window.step);
      check(korvi::ui::testing::click(*closer).empty(), std::string("the ") + window.step + " did not close");
      awaitUnlessStopped(
          [&] { return !tree->find(QStringLiteral("push button"), LoadStr(window.closer)).has_value(); });
    }

    backUpAfterChange(*tree, program);
  }

  // A later run on the same working folder: the app starts signed in, its popup shows the earlier backup; then files
  // change and a backup runs.
  void again() {
    const std::string program = system_.world().appProgram();
    AppProcess app({program}, bus_, session_);
    const std::optional<Accessible> tree = app.tree();
    check(tree.has_value(), "the app never announced itself");
    // The popup's last backup is the newest one ended: a task the earlier run started, resumed and ended in this
    // run, else the earlier runs' last.
    const BackupService& service = system_.service();
    if (service.finished() > 0) {
      shootLastBackup(*tree, program, "popup-resumed-task-ended");
    } else if (service.played() > 0) {
      shootLastBackup(*tree, program, "popup-signed-in");
    } else {
      step("no backup finished on this working folder yet (the earlier run was stopped)");
    }
    backUpAfterChange(*tree, program);
    shootLastBackup(*tree, program, "popup-after-change");
  }

 private:
  // Files change, and the next backup (asked for as the app asks) uploads about the change.
  void backUpAfterChange(const Accessible& tree, const std::string& program) {
    step("uploaded so far in this run: " + mib(system_.service().uploadedBytes()));
    system_.changeFiles();
    step("changed in " + system_.projectFiles() + ": 1 MiB added, a file changed, one deleted; backing up again");
    const int startedBefore = system_.service().startedInAll();
    check(system_.service().backUpNow(), "the daemon took no backup request");
    const BackupService::Ended own = awaitOwnBackup(startedBefore, "the backup after the change");
    // Incremental to a backup that completed before it, a resumed task that completed meanwhile included (the daemon
    // starts none while one runs); one that ended otherwise left no version. This one completed too.
    const bool incremental = system_.service().completed() > 1;
    // An incremental backup sends the changed blocks and the repository's bookkeeping, far less than the files.
    const uint64_t sent = own.uploaded;
    const uint64_t files = system_.projectBytes();
    step("the backup after the change uploaded " + mib(sent) + "; the volume " + kVolumeName + " holds " + mib(files));
    check(!incremental || sent < files / 4,
          "the backup after the change uploaded " + mib(sent) + ", not about the change");
    lastBackup(tree, program);
  }
  // The backup asked for once the service counted `startedBefore` started: the first one started after. A walk goes
  // on only once it completed; one that ended otherwise is said with the daemon's output. What else ended (a task the
  // earlier run started, resumed by the daemon) is said too; the daemon skips a backup asked for while such a task
  // runs, so once one ended the backup is asked for again, every few seconds until one starts: the service sees the
  // task's finish a moment before the daemon lets it go, and a request in that moment is skipped as well.
  BackupService::Ended awaitOwnBackup(int startedBefore, const std::string& what) {
    const BackupService& service = system_.service();
    const auto sayOthers = [&] {
      const std::vector<BackupService::Ended> ended = service.ended();
      bool others = false;
      for (size_t& said = saidEnded_; said < ended.size(); ++said) {
        if (ended[said].version > startedBefore) continue;
        step("a backup an earlier run started (version " + std::to_string(ended[said].version) +
             "), resumed by the daemon, ended " + outcomeOf(ended[said].status) + "; not the one asked for");
        others = true;
      }
      return others;
    };
    std::optional<BackupService::Ended> own;
    bool othersEnded = false;
    int asked = 0;
    auto lastAsk = std::chrono::steady_clock::now();
    const bool ended = awaitUnlessStopped(
        [&] {
          othersEnded = sayOthers() || othersEnded;
          if (othersEnded && service.startedInAll() == startedBefore &&
              (asked == 0 || std::chrono::steady_clock::now() - lastAsk > kAskAgainEvery)) {
            check(service.backUpNow(), "the daemon took no backup request");
            if (asked++ == 0) step("asked for the backup again: the daemon skips one asked for while another runs");
            lastAsk = std::chrono::steady_clock::now();
          }
          return (own = service.endedAfter(startedBefore)).has_value();
        },
        kBackupBound);
    if (!ended) {
      const std::optional<bool> signedIn = service.signedIn();
      const std::string problem = service.problem();
      check(false, what + " did not finish within " + std::to_string(kBackupBound.count()) + " minutes: the daemon " +
                       "started " + std::to_string(service.startedInAll() - startedBefore) +
                       " backup(s) since it was asked (asked again " + std::to_string(asked) +
                       " time(s) once a resumed task ended), resumed " + std::to_string(service.resumed()) +
                       " task(s); it is " +
                       (!signedIn   ? "not answering"
                        : *signedIn ? "signed in"
                                    : "not signed in") +
                       "; service: " + (problem.empty() ? "no step failed" : problem));
    }
    check(own->status == 2, what + " ended " + outcomeOf(own->status) + "\n" + system_.world().daemonOutput());
    return *own;
  }
  // The popup's "last backup" once it shows a time, a launch bringing the popup back while it is away.
  Accessible lastBackup(const Accessible& tree, const std::string& program) {
    std::optional<Accessible> last;
    auto lastLaunch = std::chrono::steady_clock::time_point();
    check(awaitUnlessStopped(
              [&] {
                if (!shown_.find(tree, QStringLiteral("push button"), LoadStr(StrTable::title_activities))) {
                  if (std::chrono::steady_clock::now() - lastLaunch > std::chrono::seconds(10)) {
                    popUp(program);
                    lastLaunch = std::chrono::steady_clock::now();
                  }
                  return false;
                }
                last = shown_.find(tree, QStringLiteral("label"), LoadStr(StrTable::desc_last_backup_time));
                return last.has_value() &&
                       !shown_.find(tree, QStringLiteral("label"), LoadStr(StrTable::desc_no_backup_yet)).has_value();
              },
              std::chrono::minutes(2)),
          "the popup shows no last backup", tree);
    return *last;
  }
  // The popup with its last backup, pictured. Its labels are found again until the window holding them is: a backup
  // the daemon runs meanwhile (one a killed run left, resumed) replaces them as its progress changes.
  void shootLastBackup(const Accessible& tree, const std::string& program, const char* name) {
    std::optional<Accessible> window;
    check(
        awaitUnlessStopped([&] { return (window = shown_.windowHolding(tree, lastBackup(tree, program))).has_value(); },
                           std::chrono::minutes(2)),
        std::string("no window to picture for ") + name);
    picture(*window, name);
  }
  // A later launch of the app, which hands the running one the request to show its popup.
  void popUp(const std::string& program) const {
    AppProcess again({program}, bus_, session_);
    again.exitStatus();
  }
  static std::string mib(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    return text;
  }
  static void step(const std::string& what) {
    std::printf("  %s\n", what.c_str());
    std::fflush(stdout);
  }
  static void check(bool ok, const std::string& what) {
    if (stopAsked) throw Stopped();
    if (!ok) throw std::runtime_error(what);
  }
  static void check(bool ok, const std::string& what, const Accessible& tree) {
    if (stopAsked) throw Stopped();
    if (!ok) throw std::runtime_error(what + "; the app shows:\n" + tree.dump().toStdString());
  }
  std::optional<Accessible> await(const Accessible& app, const char* role, const QString& name) {
    std::optional<Accessible> found;
    awaitUnlessStopped([&] { return (found = shown_.find(app, QString::fromLatin1(role), name)).has_value(); });
    return found;
  }
  void press(const Accessible& app, const char* role, const QString& name) {
    const std::optional<Accessible> control = await(app, role, name);
    check(control.has_value(), std::string("no ") + role + " \"" + name.toStdString() + "\"", app);
    const std::string problem = korvi::ui::testing::click(*control);
    check(problem.empty(), problem);
  }
  void shoot(const Accessible& app, const Accessible& node, const char* name) {
    const std::optional<Accessible> window = shown_.windowHolding(app, node);
    check(window.has_value(), std::string("no window to picture for ") + name);
    picture(*window, name);
  }
  void picture(const Accessible& window, const char* name) {
    const QImage image =
        korvi::ui::testing::grabToArtifact(window, QStringLiteral("korvi-desktop-%1").arg(QString::fromLatin1(name)));
    const std::string file = shots_ + "/" + name + ".png";
    check(!image.isNull() && image.save(QString::fromStdString(file)), std::string("no picture of ") + name);
    step(file);
  }
  // The address the app opened in the browser, "" before it did.
  std::string browserAddress() const {
    for (const tolvkit::testing::MacosStandin::Call& call : system_.world().mac().calls()) {
      if (call.argv.size() == 2 && call.argv[0] == "xdg-open") return call.argv[1];
    }
    return "";
  }

  System& system_;
  const AccessibilityBus& bus_;
  const ConsoleSession& session_;
  const std::string shots_;
  korvi::ui::testing::ShownWindows shown_;
  // The backups of BackupService::ended() said so far.
  size_t saidEnded_ = 0;
};

// The home of the walk's user: the working folder's own for the app, whose files stay that user's.
std::string walkHome(const std::string& folder, const korvi::ui::testing::RunAsUser& user) {
  return folder + "/home-" + std::to_string(user.uid);
}

void sayUser(const ConsoleSession& session) {
  std::printf("The app runs as %s (uid %u), logged in at the Mac's console, in the home %s\n",
              session.userName().c_str(), session.user().uid, session.home().c_str());
  std::fflush(stdout);
}

int runOnDisplay(System& system, const std::string& folder) {
  // The desktop's user (who ran sudo) in their own home; nobody, in one of the working folder's, without one.
  const korvi::ui::testing::RunAsUser user = korvi::ui::testing::desktopUser();
  const passwd* account = ::getpwuid(user.uid);
  const bool ownHome = account != nullptr && user.uid != tolvkit::testing::kNobodyId;
  const ConsoleSession session(system.world(), user, ownHome ? std::string(account->pw_dir) : walkHome(folder, user));
  sayUser(session);
  if (!ownHome) std::printf("The display must admit that user (xhost +si:localuser:%s).\n", session.userName().c_str());
  // The stand-in Mac has no privacy settings for a person to change: Full Disk Access is granted from the start.
  korvi::ui::testing::grantFullDiskAccess(system.world());
  tolvkit::process::SubProcess app(system.world().appProgram(), {});
  app.keepEnv(true);
  session.prepare(app);
  tolvkit::testing::markAsTestOwn(app);
  app.setStdInput(tolvkit::Path("/dev/null"));
  const int appPid = app.forkBackground();
  tolvkit::testing::recordStartedInRun(appPid);
  tolvkit::process::noteStartedAsAnotherAccount(appPid);
  if (system.resumed() && system.signedIn()) {
    std::printf(
        "The app runs on %s, signed in since the earlier run (%d backup(s) on this working folder); the next "
        "backup uploads about what changed since the last one.\n",
        std::getenv("DISPLAY"), system.service().played());
  } else if (system.resumed()) {
    std::printf(
        "The app runs on %s; the daemon holds no sign-in since the earlier run (%d backup(s) on this working folder). "
        "When the app opens the sign-in page, the address is printed here; sign in as \"%s\".\n",
        std::getenv("DISPLAY"), system.service().played(), kUser);
  } else {
    std::printf("The app runs on %s. When it opens the sign-in page, the address is printed here; sign in as \"%s\".\n",
                std::getenv("DISPLAY"), kUser);
  }
  std::printf("Files of the Mac's volume %s, to change for the next backup: %s\n", kVolumeName,
              system.projectFiles().c_str());
  std::printf("A backup now, as the app asks for one: python3 scripts/ask-daemon.py %s backup_now\n",
              system.world().folders().socket.c_str());
  std::printf("Ctrl-C stops everything; the world stays in %s for the next run.\n", system.stateFolder().c_str());
  std::fflush(stdout);
  size_t shown = 0;
  size_t endedShown = 0;
  // A backup of a version up to this one was started by an earlier run; the daemon resumed it.
  const int startedEarlier = system.service().startedInAll();
  while (!stopAsked) {
    std::vector<std::string> addresses;
    for (const tolvkit::testing::MacosStandin::Call& call : system.world().mac().calls()) {
      if (call.argv.size() == 2 && call.argv[0] == "xdg-open") addresses.push_back(call.argv[1]);
    }
    for (; shown < addresses.size(); ++shown) {
      std::printf("The app opened %s\n", addresses[shown].c_str());
      // Help and console pages are a person's to read; only the sign-in page is walked here.
      if (korvi::ui::testing::SignInBrowser::isSignInPage(addresses[shown])) {
        const auto signedIn =
            korvi::ui::testing::SignInBrowser::signIn(addresses[shown], kUser, system.world().cloud());
        std::printf("  the stand-in's sign-in page, as \"%s\": %ld %s%s\n", kUser, signedIn.status,
                    signedIn.location.c_str(), signedIn.problem.c_str());
        if (!signedIn.location.empty()) {
          tolvkit::process::SubProcess callback(system.world().appProgram(), {signedIn.location});
          callback.keepEnv(true);
          session.prepare(callback);
          callback.call();
        }
      }
      std::fflush(stdout);
    }
    const std::vector<BackupService::Ended> ended = system.service().ended();
    for (; endedShown < ended.size(); ++endedShown) {
      const BackupService::Ended& backup = ended[endedShown];
      const std::string earlier =
          backup.version <= startedEarlier
              ? " (version " + std::to_string(backup.version) + ", which an earlier run started and the daemon resumed)"
              : "";
      std::printf("Backup %zu ended %s%s: %.1f MiB uploaded; the volume %s holds %.1f MiB.\n", endedShown + 1,
                  outcomeOf(backup.status), earlier.c_str(), static_cast<double>(backup.uploaded) / (1 << 20),
                  kVolumeName, static_cast<double>(system.projectBytes()) / (1 << 20));
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ::kill(app.getChildPid(), SIGTERM);
  app.wait();
  return 0;
}

int walk(System& system, const std::string& folder) {
  const std::string shots = folder + "/screenshots";
  std::filesystem::create_directories(shots);
  // The person's session: the buses, the tray host and the app are the console user's.
  const korvi::ui::testing::RunAsUser user = korvi::ui::testing::desktopUser();
  const ConsoleSession session(system.world(), user, walkHome(folder, user));
  sayUser(session);
  const AccessibilityBus bus(user);
  if (!bus.ready()) throw std::runtime_error("no accessibility bus: " + bus.problem());
  const korvi::ui::testing::TrayHost tray(user);
  if (!tray.ready()) throw std::runtime_error("no tray host: " + tray.problem());
  // The texts the app shows, to find its controls by.
  if (!korvi::ui::testing::useAppResources(QString::fromStdString(folder + "/texts"))) {
    throw std::runtime_error("the app's texts cannot be loaded");
  }
  std::printf("Walking %s; pictures of each step into %s\n",
              system.resumed() ? "the app signed in since the earlier run, and a backup after a change"
                               : "the first run, its first backup and one after a change",
              shots.c_str());
  std::fflush(stdout);
  Walk steps(system, bus, session, shots);
  if (system.resumed()) {
    steps.again();
  } else {
    steps.run();
  }
  std::printf("Walked: %d backup(s) in this run, %d on this working folder.\n", system.service().finished(),
              system.service().played());
  // As the daemon answers it, after the walk's own limit went.
  std::printf("The daemon's upload limit: %s\n", Helper::toJsonString(system.service().uploadLimit()).c_str());
  return 0;
}

// The record of what a run attaches (tolvkit/process/run_record.h), in the working folder.
std::string recordOf(const std::string& folder) { return folder + "/run-record"; }

// A run killed earlier (kill -9, or its output gone midway through its clean-up) left what its record names: its
// processes (also those its console user's session started: a bus's children), the device host's disks and mount, its
// folders in /tmp. They are ended before anything starts; what cannot be ended is named with its holder and the
// command that ends it, and stays in this run's record, which the next run tries again. The stand-in Mac's own
// mounts and loop devices are its own to mend: its reconcile step ends them here, once the processes that used them
// are gone, as the take-over of its state would, and they count among what was ended (a holder that keeps them, or a
// step that fails, stops the start once the rest is said). Mounts ended here that another mount namespace keeps
// alive go to `heldElsewhere`, for the caller to say once it knows whether the world starts. Returns this run's
// record, already kept for the temporary folders the run makes (keepRunRecord); on a raise nothing is kept.
std::unique_ptr<tolvkit::process::RunRecord> endEarlierRun(const std::string& folder,
                                                           std::vector<std::string>& heldElsewhere) {
  tolvkit::testing::EndedRun earlier;
  if (const std::optional<tolvkit::process::RecordedRun> run = tolvkit::process::readRunRecord(recordOf(folder))) {
    earlier = tolvkit::testing::endRecordedRun(*run);
  }
  earlier.left.accounts.clear();
  std::unique_ptr<tolvkit::process::RunRecord> record =
      tolvkit::process::RunRecord::begin(recordOf(folder), earlier.left);
  // The stand-in Mac's reconcile step runs from a staged copy of its tools, a folder of this run's: kept before it
  // is made, so that a kill from here on leaves it to the next run.
  tolvkit::testing::keepRunRecord(record.get());
  std::exception_ptr macFailure;
  try {
    for (const std::string& step :
         tolvkit::testing::MacosStandin::endKept(DesktopWorld::keptMacFolder(folder + "/state"))) {
      const std::string rule = step.substr(0, step.find(' '));
      const std::string subject = step.substr(step.find(' ') + 1);
      if (rule == "mount-left") earlier.ended.mounts.push_back(subject);
      if (rule == "loop-left") earlier.ended.loopDevices.push_back(subject);
    }
  } catch (...) {
    macFailure = std::current_exception();
  }
  const tolvkit::testing::SweptLeftovers& ended = earlier.ended;
  if (!ended.processes.empty() || !ended.mounts.empty() || !ended.loopDevices.empty() || !ended.folders.empty()) {
    std::printf("Ended what an earlier run left: %zu process(es)", ended.processes.size());
    for (const int pid : ended.processes) std::printf(" %d", pid);
    std::printf(", %zu mount(s), %zu loop device(s), %zu folder(s)\n", ended.mounts.size(), ended.loopDevices.size(),
                ended.folders.size());
    for (const std::string& mount : ended.mounts) std::printf("  unmounted %s\n", mount.c_str());
    for (const std::string& device : ended.loopDevices) std::printf("  detached %s\n", device.c_str());
    for (const std::string& removed : ended.folders) std::printf("  removed %s\n", removed.c_str());
  }
  if (!earlier.otherBoot.empty()) std::printf("%s\n", earlier.otherBoot.c_str());
  if (!earlier.remaining.empty()) {
    std::printf("An earlier run left what could not be ended; end it as root:\n");
    for (const std::string& left : earlier.remaining) std::printf("  %s\n", left.c_str());
  }
  heldElsewhere = earlier.heldElsewhere;
  std::fflush(stdout);
  if (macFailure) {
    tolvkit::testing::keepRunRecord(nullptr);
    std::rethrow_exception(macFailure);
  }
  // The console user's session is handed over before anything of it starts.
  record->addAccount(korvi::ui::testing::desktopUser().uid);
  return record;
}

// korvi-desktop --leftovers WORKING_FOLDER: one line per thing of the folder's recorded run that still exists, by the
// rules the next run ends them by; 1 when any, 0 when none.
int listLeftovers(const std::string& folder) {
  const std::optional<tolvkit::process::RecordedRun> run = tolvkit::process::readRunRecord(recordOf(folder));
  if (!run) return 0;
  int found = 0;
  if (tolvkit::testing::runLives(*run)) {
    std::printf("process %d started at %llu (the run itself)\n", run->pid, run->startTicks);
    ++found;
  }
  for (const tolvkit::testing::FoundLeftover& thing : tolvkit::testing::leftoversOf(*run)) {
    std::printf("%s [%s]\n", thing.what.c_str(), tolvkit::testing::nameOf(thing.rule));
    ++found;
  }
  // The stand-in Mac's image and mounts, in its own record, by the rules its reconcile step ends them by.
  for (const std::string& thing :
       tolvkit::testing::MacosStandin::keptLeftovers(DesktopWorld::keptMacFolder(folder + "/state"))) {
    std::printf("%s [stand-in Mac's record]\n", thing.c_str());
    ++found;
  }
  std::fflush(stdout);
  return found == 0 ? 0 : 1;
}

// The last lines of a log, indented, or why there are none.
void printLastLines(const char* what, const std::string& file) {
  constexpr size_t kLines = 25;
  std::ifstream in(file);
  if (!in) {
    std::printf("%s (%s): none\n", what, file.c_str());
    return;
  }
  std::deque<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(std::move(line));
    if (lines.size() > kLines) lines.pop_front();
  }
  std::printf("%s (%s), its last %zu lines:\n", what, file.c_str(), lines.size());
  for (const std::string& line : lines) std::printf("    %s\n", line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--leftovers") {
    try {
      return listLeftovers(std::filesystem::absolute(argv[2]).string());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
      return 2;
    }
  }
  if (argc != 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: %s WORKING_FOLDER\n       %s --leftovers WORKING_FOLDER\n", argv[0], argv[0]);
    return 2;
  }
  const bool onDisplay = std::getenv("DISPLAY") != nullptr && *std::getenv("DISPLAY") != '\0';
  using tolvkit::testing::Need;
  std::vector<Need> needs = {Need::kRoot, Need::kFuse, Need::kLoopDevices, Need::kBtrfs, Need::kNatsServer};
  if (!onDisplay) needs.insert(needs.end(), {Need::kXvfb, Need::kAtSpi});
  std::string missing;
  for (Need need : needs) {
    const std::string why = tolvkit::testing::missing(need);
    if (!why.empty()) missing += std::string("  ") + tolvkit::testing::nameOf(need) + ": " + why + "\n";
  }
  if (!missing.empty()) {
    std::fprintf(stderr, "This machine lacks what the desktop system needs:\n%s", missing.c_str());
    return 2;
  }
  surviveClosedOutput();
  const std::string folder = std::filesystem::absolute(argv[1]).string();
  std::filesystem::create_directories(folder);
  // The Mac below the folder is the console user's too: its app, its home and its session run from there.
  const korvi::ui::testing::RunAsUser consoleUser = korvi::ui::testing::desktopUser();
  if (tolvkit::testing::runAsUser(consoleUser.uid, consoleUser.gid,
                                  [&folder] { return ::access(folder.c_str(), X_OK) == 0 ? 0 : 1; }) != 0) {
    std::fprintf(stderr,
                 "The console user (uid %u) cannot enter %s: it and every folder above it must be open to that user "
                 "(a home such as /root is not); name another with KORVI_DESKTOP_FOLDER.\n",
                 consoleUser.uid, folder.c_str());
    return 2;
  }
  // Two runs on one folder would share its Mac's disk and the stand-ins' files.
  const std::string lockFile = folder + "/run.lock";
  if (!std::filesystem::exists(lockFile)) tolvkit::testing::writeFile(lockFile, "");
  std::optional<tolvkit::ScopedFlock> oneRun;
  try {
    oneRun.emplace(lockFile, LOCK_EX | LOCK_NB, true);
  } catch (const tolvkit::exception::Locked&) {
    std::fprintf(stderr, "Another run of the desktop system uses %s; stop it first.\n", folder.c_str());
    return 2;
  }
  catchStop();
  int status = 1;
  // The record of this run: what it attaches goes in before it is attached, the device host's disks too.
  std::unique_ptr<tolvkit::process::RunRecord> record;
  std::optional<tolvkit::testing::ScopedEnv> recordForChildren;
  try {
    std::vector<std::string> heldElsewhere;
    record = endEarlierRun(folder, heldElsewhere);
    recordForChildren.emplace(tolvkit::process::kRunRecordVariable, record->path());
    if (!onDisplay) tolvmira::testing::GuiEnvironment::get();
    // A holder that stops the start is named in its one line; one that lets it go on is said here.
    System system(folder, onDisplay);
    if (!heldElsewhere.empty()) {
      std::printf("Mounts of an earlier run that another mount namespace keeps alive:\n");
      for (const std::string& held : heldElsewhere) std::printf("  %s\n", held.c_str());
    }
    const tolvkit::testing::ScopedEnv socket("KORVI_DAEMON_SOCKET", system.world().folders().socket);
    const tolvkit::testing::ScopedEnv workingSpace("KORVI_WORKING_SPACE", system.world().folders().workingSpace);
    std::printf("Cloud stand-in: %s, sign-in as \"%s\"; storage stand-in; stand-in Mac below %s\n",
                system.world().cloud().baseUrl().c_str(), kUser, system.world().mac().root().c_str());
    std::printf("Daemon as installed: socket %s, working space %s\n", system.world().folders().socket.c_str(),
                system.world().folders().workingSpace.c_str());
    std::fflush(stdout);
    try {
      status = onDisplay ? runOnDisplay(system, folder) : walk(system, folder);
    } catch (const Stopped&) {
      status = 130;
    } catch (const std::exception& e) {
      std::printf("FAILED: %s\n", e.what());
      std::printf("The daemon's output:\n%s\n", system.world().daemonOutput().c_str());
      // What the daemon and the app did last: the steps they took after the walk's last one.
      const std::string logs = system.world().folders().workingSpace + "/log";
      const unsigned uid = korvi::ui::testing::desktopUser().uid;
      printLastLines("The daemon's log", logs + "/log.txt");
      printLastLines("The app's log", korvi::user_log::folder(logs, uid) + "/ui-" + std::to_string(uid) + ".txt");
    }
    ignoreStop();
    tolvkit::testing::writeFile(folder + "/daemon-output.txt", system.world().daemonOutput());
    std::printf("Stopping everything...\n");
    std::fflush(stdout);
  } catch (const std::exception& e) {
    ignoreStop();
    std::printf("FAILED to start: %s\n", e.what());
  }
  tolvkit::testing::keepRunRecord(nullptr);
  std::printf("Stopped.\n");
  return status;
}
