// Test support of whole backups run by the daemon program: a signed-in daemon (device kDevice of account kAccount,
// its entire-device policy, the channel on a real nats-server) on a stand-in Mac whose container disk3 has real
// bytes (the boot group, and the stand-alone volume "Work" holding a few MiB of files), the device host shipped in
// the app's bundle for the world's kextload, and two cloud stand-ins: service() plays the daemon's API under the
// service's own host name (TLS, its account answering the policy and the running-task list), storage() the
// engine's services on real keys (plain HTTP: the worker's agents cannot be handed a test CA), which the daemon
// and the engine worker it starts reach as config.txt places them, and the test's own restores through
// KORVISERVICE_URL. The device host mirrors each disk it publishes.
//
// The constructor builds the world and the stored state and starts nothing of the daemon's; start() runs the
// program, which may be started again on the same working space after a kill. Waits poll through eventually().
// Needs root, FUSE, loop devices, btrfs and nats-server: cannotRunReason() says what is missing, and tests
// skip with it. One per test; not thread-safe. Tests that include it define KORVI_DAEMON_PROGRAM,
// KORVI_KEXTHOST_PROGRAM and KORVI_GPT_HEADER and link korvi-kext-testing, korvi-engine-testing and SQLite.
#pragma once

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include <korvi-kext/testing/host_process.h>
#include <korvi-kext/testing/standin_extension.h>
#include <tolvdedup-engine/restore/restore_stream.h>
#include <tolvdedup-engine/test_support/backup_task.h>
#include <tolvdedup-engine/testing/key_standin.h>
#include <tolvkit/testing/cloud_standin.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/macos_standin.h>
#include <tolvkit/testing/nats_server.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

#include <korvi-daemon/cache/credential_store.h>
#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/ipc/domain_ipc.h>
#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/system_db/system_db_data.h>
#include <korvi-daemon/system_db/system_db_store.h>
#include <korvi-daemon/threads/backup_restore_worker.h>
#include <korvi-daemon/utility/json_text.h>

#include <korvi-daemon/testing/backed_world.h>
#include <korvi-daemon/testing/daemon_run.h>
#include <korvi-daemon/testing/world_volume.h>

namespace korvi::testing {

class DaemonBackupRoad {
 public:
  static constexpr const char* kServiceHost = "backup.us.korvi.example";
  static constexpr uint64_t kDevice = 345;
  static constexpr const char* kAccount = "17";
  static constexpr const char* kSession = "access-1";
  static constexpr uint64_t kPolicy = 41;
  // The daemon's service calls of a backup run.
  static constexpr const char* kStartPath = "/agent-backup/v1/backup/start";
  static constexpr const char* kBaseObjectPath = "/agent-backup/v1/backup/base-object";
  static constexpr const char* kResumePath = "/agent-backup/v1/backup/resume";
  static constexpr const char* kFinishPath = "/agent-backup/v1/backup/finish";
  static constexpr const char* kDeviceRecordPath = "/agent-backup/v1/agent/device-spec";
  static constexpr const char* kRunningTasksPath = "/agent-backup/v1/agent/running-task";
  // The stand-alone volume of the world, its mount point and the few files it holds.
  static constexpr const char* kVolume = "disk3s8";
  static constexpr const char* kVolumeName = "Work";
  static constexpr const char* kVolumeUuid = "5E1F0C2A-7B3D-4E8F-9A10-2B3C4D5E6F78";
  static constexpr unsigned kContainerMiB = 256;

  // "" when the road can run here, else the skip text of the first need the machine lacks.
  static std::string cannotRunReason() {
    using tolvkit::testing::Need;
    return tolvkit::testing::unmetNeeds(
        {Need::kRoot, Need::kFuse, Need::kLoopDevices, Need::kBtrfs, Need::kNatsServer});
  }

  // `containerMiB`: the size of the container that holds the volumes (the least btrfs takes by default).
  explicit DaemonBackupRoad(unsigned containerMiB = kContainerMiB) {
    std::filesystem::create_directories(folders_.resources);
    std::filesystem::create_directories(folders_.workingSpace);
    // Information lines, those of the backup run, the restore and the task list among them.
    tolvkit::testing::writeFile(folders_.resources + "/service.debug",
                                "default_component=6\nmac_service=7\nrunning_task_backup=6\nerror_handler=6\n"
                                "running_task_file_restore=6\nbackup_restore_worker=6\nevent_list=6\n");
    std::filesystem::copy_file(KORVI_GPT_HEADER, folders_.resources + "/gpt_header");
    std::filesystem::copy_file(service_->caFile(), folders_.resources + "/certs.pem");
    // Start-up loads the extension only once the user has been through the permission check.
    tolvkit::testing::writeFile(folders_.workingSpace + "/authCheck", "");
    // The engine's services (in the daemon and in the worker it starts) are the storage stand-in's.
    tolvkit::testing::writeFile(folders_.workingSpace + "/config.txt",
                                "korvi_notify_address=127.0.0.1:" + std::to_string(nats_->port()) + "\n" +
                                    BackupRestoreWorker::kDelayLimitSetting + "=2\n" + "pellvault_url=" +
                                    storage_->baseUrl() + "\n" + "korvi_key_service_url=" + storage_->baseUrl() + "\n");
    buildWorld(containerMiB);
    extension_ = std::make_unique<korvi::kext::testing::StandinExtension>(
        mac_.root() + "/Applications/Korvi Backup.app/Contents/KorviBackupKextV2.kext", KORVI_KEXTHOST_PROGRAM,
        root_.path());
    Json::Value account(Json::objectValue);
    account["policies"].append(policy());
    service_->control("POST", "account", account);
    storeSignedInDevice();
  }
  ~DaemonBackupRoad() = default;
  DaemonBackupRoad(const DaemonBackupRoad&) = delete;
  DaemonBackupRoad& operator=(const DaemonBackupRoad&) = delete;

  // Runs the program on the road's folders; the caller waits for it to serve.
  std::unique_ptr<DaemonRun> start() const {
    return std::make_unique<DaemonRun>(KORVI_DAEMON_PROGRAM, folders_,
                                       std::vector<std::string>{"--connect-to", service_->connectTo(kServiceHost)});
  }
  // Until the program serves (within `servingBound`, start-up included) and its channel is up, so that its task
  // lists are in line with the service; the log of an earlier run on the same working space does not count. A false
  // return says on standard error what was waited for.
  bool awaitReady(DaemonRun& daemon, std::chrono::milliseconds bound = std::chrono::minutes(2),
                  std::chrono::milliseconds servingBound = std::chrono::minutes(1)) const {
    if (!daemon.awaitServing(servingBound)) return false;
    if (tolvkit::testing::eventually([this] { return inLine(); }, bound)) return true;
    std::cerr << "DaemonBackupRoad: waited " << std::chrono::duration_cast<std::chrono::seconds>(bound).count()
              << " s for the daemon's task lists to be in line with the service (its log line "
                 "'UpdateRunningTaskHandler setUpdateRunningTaskEventGuardFinished' after its start)"
              << std::endl;
    return false;
  }
  // Whether one request on the daemon's socket was answered within `bound`; the answer goes to `reply` when given. A
  // false return says on standard error what was waited for.
  bool ask(const std::string& request, Json::Value* reply = nullptr,
           std::chrono::milliseconds bound = std::chrono::minutes(2)) const {
    DomainIpc::IpcClient client;
    std::string text;
    if (client.connect(folders_.socket) != 0 || client.send(request) != 0 || client.recv(text, nullptr, bound) != 0) {
      std::cerr << "DaemonBackupRoad: no answer within "
                << std::chrono::duration_cast<std::chrono::seconds>(bound).count() << " s to " << request << " on "
                << folders_.socket << std::endl;
      return false;
    }
    if (reply != nullptr) *reply = Helper::fromJsonString(text);
    return true;
  }
  // Lets the daemon pull the running-task list now, as a notification of the service would.
  void pullRunningTasks() const {
    ask(R"({"action": "generate_service_event", "type": "update_running_task", "unique": true})");
  }

  // A restore stream of the account on the storage stand-in, with the key material that opens what was stored.
  static std::shared_ptr<DedupEngine::API::Restore::Stream> restoreStream() {
    return DedupEngine::API::Restore::createStream(
        tolvkit::AuthInfo(kAccount, DedupEngine::testing::standinSigningKeys().first, kSession, "", 3, 0),
        {kPassword, ""});
  }
  // A dedup task of the account on the storage stand-in: its token is what the service lists as the running
  // backup's "dedup_stream_token".
  static tolvkit::AuthInfo newTask(const std::string& target) {
    return DedupEngineTest::prepareTask(
        tolvkit::AuthInfo(kAccount, DedupEngine::testing::standinSigningKeys().first, kSession, "", 3, 0), target, 60);
  }
  // The running backup `id` of version `version` as the service lists it: running, with `token`.
  static Json::Value runningBackup(uint64_t id, int64_t version, uint64_t result, const std::string& token) {
    Json::Value task(Json::objectValue);
    task["id"] = Json::UInt64(id);
    task["type"] = 1;
    task["device_id"] = Json::UInt64(kDevice);
    task["policy_id"] = Json::UInt64(kPolicy);
    task["version_id"] = Json::Int64(version);
    task["result_id"] = Json::UInt64(result);
    task["dedup_stream_token"] = token;
    task["main_account_id"] = 17;
    task["status"] = 1;
    task["backup_task"]["trigger_type"] = 1;
    return task;
  }
  // The service's running-task list from now on.
  void setRunningTasks(const Json::Value& tasks) const {
    Json::Value account(Json::objectValue);
    account["running_tasks"] = tasks;
    service_->control("POST", "account", account);
  }
  // The next BackupStart is answered with running task `id` of version `version`.
  void answerStart(uint64_t id, int64_t version, uint64_t result) const {
    service_->script(tolvkit::testing::CloudStandin::replyRule(kStartPath, 200,
                                                               R"({"data":{"running_task_id":)" + std::to_string(id) +
                                                                   R"(,"version_id":)" + std::to_string(version) +
                                                                   R"(,"result_id":)" + std::to_string(result) + "}}"));
  }
  // Every BackupFinish is answered with `backupStatus`.
  void answerFinish(int backupStatus) const {
    service_->script(tolvkit::testing::CloudStandin::replyRule(
        kFinishPath, 200, R"({"data":{"backup_status":)" + std::to_string(backupStatus) + "}}", -1));
  }
  // The parsed bodies of the daemon's requests to `path`, in order.
  std::vector<Json::Value> bodies(const std::string& path) const {
    std::vector<Json::Value> out;
    for (const Json::Value& request : service_->requests(path)) {
      out.push_back(Helper::fromJsonString(request["body"].asString()));
    }
    return out;
  }

  // The device host's mirror of the disk it published as `deviceId`: every write the disk took, at its offset.
  std::string mirrorOf(uint32_t deviceId) const {
    return root_.file("mirrors/disk" + std::to_string(deviceId) + ".img");
  }
  // The mirror files of every disk the host published so far.
  std::vector<std::string> mirrors() const {
    std::vector<std::string> files;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(root_.file("mirrors"), ignored)) {
      files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  // The daemon's log as it is now (the current file); valid until the next call.
  const std::string& logText() const { return log_.text(); }
  const DaemonRun::Folders& folders() const { return folders_; }
  tolvkit::testing::MacosStandin& mac() { return mac_; }
  tolvkit::testing::CloudStandin& service() { return *service_; }
  tolvkit::testing::CloudStandin& storage() { return *storage_; }
  // The world's disk3 with real bytes: its volumes' live files and snapshots.
  BackedWorld& world() { return *world_; }
  // The folder of the world's volume `identifier` in its container's file system; throws when it has none.
  std::string backingOf(const std::string& identifier) const { return world_->files(identifier); }

  // The account's password, which restores what the worker uploaded.
  static constexpr const char* kPassword = "road password";

 private:
  // Whether the newest start-up of the log has its task lists in line with the service.
  bool inLine() const {
    const std::string& log = logText();
    const size_t started = log.rfind("service version: ");
    return started != std::string::npos &&
           log.find("UpdateRunningTaskHandler setUpdateRunningTaskEventGuardFinished", started) != std::string::npos;
  }

  static Json::Value policy() {
    Json::Value policy(Json::objectValue);
    policy["policy_id"] = Json::UInt64(kPolicy);
    policy["policy_name"] = "Entire Mac";
    policy["source_type"] = 1;  // the entire device
    policy["schedule_setting_type"] = 0;
    return policy;
  }

  void buildWorld(unsigned containerMiB) {
    // An Intel Mac: its copies need no log-on of the hidden user, whose password file a signed-in Apple silicon
    // Mac keeps (the log-on is the backup routine's own tests').
    Json::Value facts = mac_.world();
    facts["system"]["architecture"] = "X86_64";
    mac_.setWorld(facts);
    world_ = std::make_unique<BackedWorld>(
        mac_,
        std::vector<WorldVolume>{
            {kVolume, kVolumeName, kVolumeUuid, std::string("/Volumes/") + kVolumeName, false, {}}},
        containerMiB);
    world_->writeFile(kVolume, "docs/notes.txt", "work notes\n");
    world_->writeFile(kVolume, "big.bin", unrepeatedBytes(3 << 20, 7));
    world_->writeFile(BackedWorld::kSystem, "System/Library/kernel", unrepeatedBytes(1 << 20, 3));
    world_->writeFile(BackedWorld::kData, "Users/tester/photo.raw", unrepeatedBytes(2 << 20, 5));
  }

  // The system database of a device that signed in: its connection, session, key and policy.
  void storeSignedInDevice() const {
    SystemDB::destroy();
    if (SystemDB::initialize(folders_.workingSpace + "/system-db.sqlite") != 0) {
      throw std::runtime_error("cannot make the daemon's system database");
    }
    ConnectionInfo info;
    info.device_id = kDevice;
    info.main_account_id = kAccount;
    info.token = "agent-token";
    SystemDB::addConnection(info, Korvi::Http::ProxyInfo());
    SystemDB::setConfig(Cache::KVService::KEY_ID, kSession);
    SystemDB::setConfig(Cache::KVService::KEY_NATIVE_LOGIN, "1");
    SystemDB::setConfig(Cache::KVService::KEY_AUTH_FORK, "0");
    BackupPolicy stored;
    stored.fromJson(policy());
    SystemDB::updateBackupPolicies({stored});
    CredentialStoreService& credentials = CredentialStoreService::getInstance();
    credentials.initialize(new Base64BlowfishCipher(g_encChalleng), new Cache::SystemDBStore);
    credentials.set("private_key", DedupEngine::testing::standinSigningKeys().first);
    credentials.initialize(new NoCipher, new Cache::MemoryStore);
    SystemDB::destroy();
  }

  static std::unique_ptr<tolvkit::testing::CloudStandin> startService() {
    tolvkit::testing::CloudStandin::Options options;
    options.certHosts = {"127.0.0.1", kServiceHost};
    return std::make_unique<tolvkit::testing::CloudStandin>(options);
  }
  static std::unique_ptr<tolvkit::testing::CloudStandin> startStorage() {
    Json::Value settings;
    settings["key_password"] = kPassword;
    settings["key_iteration"] = 1000;
    return DedupEngine::testing::startSignedStandin(settings);
  }
  std::unique_ptr<tolvkit::testing::NatsServer> startNats() const {
    const std::filesystem::path standin = std::filesystem::path(service_->caFile()).parent_path();
    tolvkit::testing::NatsServer::Options options;
    options.certFile = standin / "server-cert.pem";
    options.keyFile = standin / "server-key.pem";
    return std::make_unique<tolvkit::testing::NatsServer>(options);
  }

  tolvkit::testing::TempDir root_;
  DaemonRun::Folders folders_ = DaemonRun::foldersIn(root_);
  mutable tolvkit::testing::GrowingFile log_{folders_.workingSpace + "/log/log.txt"};
  tolvkit::testing::MacosStandin mac_;
  std::unique_ptr<BackedWorld> world_;
  std::unique_ptr<tolvkit::testing::CloudStandin> service_ = startService();
  std::unique_ptr<tolvkit::testing::CloudStandin> storage_ = startStorage();
  tolvkit::testing::ScopedEnv serviceUrl_{"KORVISERVICE_URL", storage_->baseUrl()};
  tolvkit::testing::ScopedEnv keyServiceUrl_{"KORVI_KEY_SERVICE_URL", storage_->baseUrl()};
  // The storage tokens come from the stand-in's public route, as in the engine's own end-to-end tests.
  tolvkit::testing::ScopedEnv swiftInternal_{"SWIFT_TOKEN_INTERNAL", std::nullopt};
  std::unique_ptr<tolvkit::testing::NatsServer> nats_ = startNats();
  // The engine stops a stream whose repository's volume has less than 1 GiB left; the world's is smaller.
  tolvkit::testing::ScopedEnv noSpaceThreshold_{"TOLVKIT_NO_SPACE_THRESHOLD", "8388608"};
  tolvkit::testing::ScopedEnv mirrors_{"KORVI_KEXT_MIRROR_FOLDER", root_.file("mirrors")};
  std::unique_ptr<korvi::kext::testing::StandinExtension> extension_;
};

}  // namespace korvi::testing
