#include <korvi-daemon/backup_jobs/create_stream_job.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/secret_mask.h>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/backup/error_handler.h>
#include <korvi-daemon/backup/global_stream.h>
#include <korvi-daemon/cache/credential_store.h>
#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/event_list/backup_restore_event_list.h>
#include <korvi-daemon/helper/dedup_key_store.h>
#include <korvi-daemon/helper/snapshot_cleanup.h>
#include <korvi-daemon/protocol/api_service.h>
#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/utility/agent_errors.h>
#include <korvi-daemon/utility/paths.h>
#include <korvi-daemon/utility/utility.h>

#include <korvi-daemon/backup/backup_log.h>

namespace {

constexpr const char* kComponent = backup_log::kRunComponent;

// "dedup_token_status" as this job moves it.
constexpr int32_t kTokenStreamInDaemon = 2;
constexpr int32_t kTokenResumeRequested = 3;

constexpr int kStreamWaitSliceMilli = 1000;

// The run's own record gives way to the fresh repository: nothing of earlier versions is a base
// any more, and their snapshots and rows only hold space.
int dropEarlierVersions(BackupContext* ctx, const BackupRestoreEvent& event) {
  BACKUP_LOG_INFO(kComponent, "create new dedup repo, clear all base image and do full backup");
  SnapshotInfo record = ctx->getSnapshotInfo();
  for (auto& [name, base] : record.base_images) base.clear();
  if (ctx->setSnapshotInfo(record, true) != 0) {
    BACKUP_LOG_ERROR(kComponent, "failed to set snapshot info in database\n");
    return JobResponse::Error;
  }
  BACKUP_LOG_INFO(kComponent, "start rotate all previous snapshot in db");
  std::vector<SnapshotInfo> rows;
  if (SystemDB::getSnapshotList(event.main_account_id, rows) != 0) {
    BACKUP_LOG_ERROR(kComponent, "Failed to get snapshots from DB with task id '%llu'",
                     static_cast<unsigned long long>(event.policy.policy_id));
    return JobResponse::Error;
  }
  for (auto it = rows.begin(); it != rows.end(); ++it) {
    if (it->id == event.snapshot_id) {
      rows.erase(it);
      break;
    }
  }
  removeTolvernSnapshots(rows, {});
  removeOrRenameAppleSnapshots(rows);
  for (const SnapshotInfo& row : rows) {
    BACKUP_LOG_INFO(kComponent, "Remove snapshot record in DB with snapshot id '%lld'", static_cast<long long>(row.id));
    if (SystemDB::removeSnapshot(row.id) != 0) {
      BACKUP_LOG_ERROR(kComponent, "Failed to remove snapshots from DB id '%llu'\n",
                       static_cast<unsigned long long>(row.id));
      return JobResponse::Error;
    }
  }
  return JobResponse::Done;
}

// Whether an earlier attempt of this run already opened one of its images in the repository: the
// repository then holds the run's own work, which a recreation would take from under it.
bool runWroteToRepository(BackupContext* ctx) {
  for (const auto& [key, image] : ctx->getResumeInfo().image_info_map) {
    if (image.open_number >= 0 || image.checkpoint_number >= 0 || image.offset != 0) return true;
  }
  return false;
}

// The local repository folder, emptied first when the service asked for a new one, unless the
// run resumes into it. Without a cache volume the path is empty, and a relative one would act on
// the daemon's working folder.
int prepareRepositoryFolder(BackupContext* ctx, const BackupRestoreEvent& event, std::string& folder) {
  folder = Paths::getInstance().getDedupRepo();
  if (folder.empty() || folder.front() != '/') {
    BACKUP_LOG_ERROR(kComponent, "invalid dedup repo location [%s]", folder.c_str());
    Helper::handleBackupError(ctx, "create repo", Korvi::Agent::Exception("no dedup repository location"), 0);
    return JobResponse::Error;
  }
  bool recreate = event.recreate_repo;
  if (recreate && runWroteToRepository(ctx)) {
    BACKUP_LOG_INFO(kComponent, "keep dedup repo [%s]: the resumed run already wrote to it", folder.c_str());
    recreate = false;
  }
  if (recreate && AgentBackup::rmDir(folder) != 0) {
    BACKUP_LOG_ERROR(kComponent, "Failed to remove dedup repo, try rename");
    if (AgentBackup::renameToOld(folder) != 0) return JobResponse::Error;
  }
  // The repository holds the backed-up data in clear: root's alone.
  if (AgentBackup::mkPath(folder, 0700) != 0) {
    BACKUP_LOG_ERROR(kComponent, "Failed to create dedup location [%s]", folder.c_str());
    return JobResponse::Error;
  }
  return JobResponse::Done;
}

int askServiceToResume(BackupContext* ctx, BackupRestoreEvent& event, uint64_t deviceId) {
  Json::Value body(Json::objectValue);
  body["backup_token"] = event.dedup_stream_token;
  body["device_id"] = Json::UInt64(deviceId);
  body["running_task_id"] = Json::UInt64(event.running_task_id);
  body["version_id"] = Json::Int64(event.version_id);
  body["result_id"] = Json::UInt64(event.result_id);
  try {
    Json::Value reply;
    Korvi::APIService::getInstance()->send<Korvi::API::BackupResume>(body, reply);
  } catch (...) {
    return serviceErrorResponse();
  }
  event.dedup_token_status = kTokenResumeRequested;
  if (ctx->setEventInfo(event, true) != 0) {
    BACKUP_LOG_ERROR(kComponent, "Failed to update event\n");
    return JobResponse::Error;
  }
  return JobResponse::Retry;
}

}  // namespace

int CreateStreamJob::handle(BackupContext* ctx) {
  BACKUP_LOG_INFO(kComponent, "CreateStreamJob");
  BackupRestoreEvent event = ctx->getEventInfo();
  if (event.dedup_stream_token.empty()) {
    BACKUP_LOG_ERROR(kComponent, "dedup token should not be empty here");
    return JobResponse::Error;
  }
  // The service has not yet answered the resume with a new token.
  if (event.dedup_token_status == kTokenResumeRequested) return JobResponse::Retry;

  const std::optional<ConnectionInfo> connection = ConnectionManager::getInstance()->heldConnection();
  if (!connection) {
    BACKUP_LOG_ERROR(kComponent, "Failed to get main account id\n");
    return JobResponse::Error;
  }
  const auto [shared, sharedToken] = GlobalStream::getInstance().get();
  // The stream of this token went with an earlier daemon.
  if (!shared && event.dedup_token_status == kTokenStreamInDaemon) {
    return askServiceToResume(ctx, event, connection->device_id);
  }
  // A torn-down holder has an empty token, which never equals the event's.
  if (sharedToken == event.dedup_stream_token) {
    BACKUP_LOG_INFO(kComponent, "Dedup stream already exist!");
    return doNext(ctx);
  }

  BACKUP_LOG_INFO(kComponent, "start create stream");
  // Saved before the stream exists, so that a crash while creating it leads to a resume.
  event.dedup_token_status = kTokenStreamInDaemon;
  if (ctx->setEventInfo(event, true) != 0) {
    BACKUP_LOG_ERROR(kComponent, "Failed to update event");
    return JobResponse::Error;
  }
  std::string sessionId;
  if (Cache::KVService::getInstance().get(Cache::KVService::KEY_ID, sessionId) < 0) {
    BACKUP_LOG_ERROR(kComponent, "Failed to get id from kv cache");
    return JobResponse::Error;
  }
  std::string privateKey;
  if (CredentialStoreService::getInstance().get("private_key", privateKey) != 0) {
    BACKUP_LOG_ERROR(kComponent, "Failed to get private key");
    return JobResponse::Error;
  }
  tolvkit::fmt::SecretMask mask;
  for (const std::string* secret : {&privateKey, &sessionId, &event.dedup_stream_token}) mask.add(*secret);

  std::shared_ptr<Helper::Stream> stream;
  // A stream held under the run's token is taken as ready by the next attempt: one that this
  // attempt could not bring up must not stay.
  struct DropUnready {
    bool ready = false;
    ~DropUnready() {
      if (!ready) GlobalStream::getInstance().teardown();
    }
  } unready;
  try {
    stream =
        GlobalStream::getInstance().setup(connection->main_account_id, event.dedup_stream_token, privateKey, sessionId);
  } catch (const tolvkit::exception::Exception& e) {
    BACKUP_LOG_ERROR(kComponent, "failed to get stream: %s", mask.text(e.what()).c_str());
    Helper::handleBackupError(ctx, "setup stream", e, 0);
    return JobResponse::Error;
  }

  std::string folder;
  if (const int response = prepareRepositoryFolder(ctx, event, folder); response != JobResponse::Done) return response;
  bool created = false;
  try {
    stream->createRepositoryIfNotExists(folder, created);
  } catch (const tolvkit::exception::Exception& e) {
    Helper::handleBackupError(ctx, "create repo", e, 0);
    return JobResponse::Error;
  } catch (const std::exception& e) {
    BACKUP_LOG_ERROR(kComponent, "Failed to create repo (%s)", e.what());
    return JobResponse::Error;
  }
  if (created) {
    if (const int response = dropEarlierVersions(ctx, event); response != JobResponse::Done) return response;
  }

  stream->setInterruptCondition([] {
    return BackupRestoreEventList::getInstance().isRunningTaskCancelled() ||
           BackupDataManager::getInstance().isServiceAbort();
  });
  try {
    stream->create(Helper::DedupKeyStore::getInstance().getStore());
    stream->waitStream(kStreamWaitSliceMilli, -1);
  } catch (const Korvi::Agent::StopConditionMet& e) {
    BACKUP_LOG_INFO(kComponent, "StopConditionMet, stop backup procedure(%s)", e.what());
    return JobResponse::Postpone;
  } catch (const tolvkit::exception::server::JobNotExist& e) {
    BACKUP_LOG_ERROR(kComponent, "Dedup job not exist, throw: %s", mask.text(e.what()).c_str());
    return JobResponse::Cancel;
  } catch (const tolvkit::exception::Exception& e) {
    BACKUP_LOG_ERROR(kComponent, "exception: %s", mask.text(e.what()).c_str());
    Helper::handleBackupError(ctx, "wait stream", e, 0);
    return JobResponse::Error;
  }
  unready.ready = true;
  return doNext(ctx);
}
