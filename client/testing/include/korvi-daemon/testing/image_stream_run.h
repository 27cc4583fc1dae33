// Test support of the image pipeline on the engine's real worker: the daemon services a backup run needs (system
// database, settings, credentials, the API client and the connection, all on the cloud stand-in at `cloudUrl`),
// run streams of `task` on the dedup repository folder made as the stream job makes them, and the run record of
// one image.
//
// RAII: the constructor installs the process-wide services, the destructor puts empty ones back. The caller owns
// the worker's world (RealWorkerWorld or the like) and keeps it alive longer than this object. One per test or
// benchmark; not thread-safe.
#pragma once

#include <memory>
#include <string>

#include <tolvkit/transfer_agent/restclient/auth_info.h>

#include <tolvdedup-engine/repository/crypto_key_store.h>
#include <tolvdedup-engine/testing/key_standin.h>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/backup/global_stream.h>
#include <korvi-daemon/backup/stream_helper.h>
#include <korvi-daemon/cache/credential_store.h>
#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/protocol/api_service.h>
#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/protocol/http_sender.h>
#include <korvi-daemon/protocol/request_service.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/system_db/system_db_store.h>
#include <korvi-daemon/testing/backup_run.h>

namespace korvi::testing {

class ImageStreamRun {
 public:
  // The image of the run: its name on the disk, its size and its object name in the service.
  struct Image {
    std::string name;
    uint64_t size = 0;
    std::string objectName;
  };

  // `systemDb` is the database file to create; `repository` the dedup repository folder of the worker.
  ImageStreamRun(const std::string& systemDb, const std::string& cloudUrl, const tolvkit::AuthInfo& task,
                 std::string repository)
      : task_(task), repository_(std::move(repository)) {
    SystemDB::destroy();
    ready_ = SystemDB::initialize(systemDb) == 0;
    Cache::KVService::getInstance().initialize(new Cache::SystemDBStore);
    BackupDataManager::getInstance().clearStatusData();
    BackupDataManager::getInstance().getRunningTaskPerformanceData();  // drains what earlier runs counted
    CredentialStoreService::getInstance().initialize(new NoCipher, new Cache::MemoryStore);
    CredentialStoreService::getInstance().set("private_key", DedupEngine::testing::standinSigningKeys().first);
    Cache::KVService::getInstance().set(Cache::KVService::KEY_ID, task.ssoId);
    Korvi::APIService::getInstance()->initialize(
        Korvi::prepareRequestService(new Korvi::Http::CurlSender(0, {200}), Korvi::APIUser::Agent),
        Korvi::UrlInfo{cloudUrl, cloudUrl, cloudUrl});
    ConnectionInfo connection;
    connection.main_account_id = "17";
    connection.device_id = 345;
    ConnectionManager::getInstance()->setConnectionInfo(connection, {});
    const tolvkit::AuthInfo factoryTask = task_;
    GlobalStream::getInstance().setFactory([factoryTask](const std::string&, const std::string&, const std::string&,
                                                         const std::string&) -> Helper::Stream* {
      return new Korvi::StreamHelper(factoryTask.accountId, factoryTask.dedupToken, factoryTask.privateKey,
                                     factoryTask.ssoId);
    });
  }
  ~ImageStreamRun() {
    GlobalStream::getInstance().teardown();
    GlobalStream::getInstance().setFactory({});
    Korvi::APIService::getInstance()->initialize(nullptr, Korvi::UrlInfo{});
    ConnectionManager::getInstance()->clearConnectionInfo();
    CredentialStoreService::getInstance().initialize(new NoCipher, new Cache::MemoryStore);
    Cache::KVService::getInstance().initialize(new Cache::MemoryStore);
    BackupDataManager::getInstance().clearStatusData();
    SystemDB::destroy();
  }
  ImageStreamRun(const ImageStreamRun&) = delete;
  ImageStreamRun& operator=(const ImageStreamRun&) = delete;

  // Whether the system database opened.
  bool ready() const { return ready_; }

  // A new run stream, as the stream job makes one (a stream whose file was dropped serves no further file);
  // null when it did not come up within a minute.
  std::shared_ptr<Helper::Stream> startStream() {
    std::shared_ptr<Helper::Stream> stream =
        GlobalStream::getInstance().setup(task_.accountId, task_.dedupToken, task_.privateKey, task_.ssoId);
    bool created = true;
    stream->createRepositoryIfNotExists(repository_, created);
    stream->create(keys_);
    return stream->waitStream(1000, 60) ? stream : nullptr;
  }

  // Gives `ctx` the run of version 6 of the small Mac with `image` (a base that has no file) and its resume
  // record, the run's event carrying `token`; false when the record could not be stored.
  static bool startRun(BackupContext& ctx, const std::string& token, const Image& image) {
    SnapshotInfo record = korvi::backup_testing::smallMac();
    record.base_images[image.name] = BaseImage();
    record.device_spec.images.emplace_back(image.size, 5, true, 0, image.size, image.objectName);
    int64_t id = 0;
    if (SystemDB::addSnapshot(record, id) != 0) return false;
    record.id = id;
    if (ctx.setSnapshotInfo(record, false) != 0) return false;
    BackupRestoreEvent event;
    event.id = 5;
    event.event_type = EVENT_TYPE_BACKUP;
    event.running_task_id = korvi::backup_testing::kRunningTask;
    event.snapshot_id = id;
    event.version_id = record.version_id;
    event.dedup_stream_token = token;
    return ctx.setEventInfo(event, true) == 0 && ctx.initResumeInfo();
  }

 private:
  tolvkit::AuthInfo task_;
  std::string repository_;
  std::shared_ptr<DedupEngine::CryptoKeyStore> keys_ = std::make_shared<DedupEngine::CryptoKeyStore>();
  bool ready_ = false;
};

}  // namespace korvi::testing
