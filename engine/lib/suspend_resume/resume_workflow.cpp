#include <tolvdedup-engine/suspend_resume/resume_workflow.h>

#include <exception>
#include <limits>
#include <optional>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/base64.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/fmt/secret_mask.h>
#include <tolvkit/log/log.h>
#include <tolvkit/records/capabilities.h>
#include <tolvkit/records/charge_info.h>
#include <tolvkit/service_agent/backup_agent.h>
#include <tolvkit/time/time.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

#include <tolvdedup-engine/repository/repo_info.h>
#include <tolvdedup-engine/repository/repository.h>

#include "retry_pause.h"

namespace DedupEngine::SuspendResume {

namespace ex = tolvkit::exception;
namespace fmt = tolvkit::fmt;

namespace {

constexpr uint64_t kNoCommand = std::numeric_limits<uint64_t>::max();
constexpr int kTooManyRequests = 429;

const Json::Value& member(const Json::Value& object, const char* name) {
  if (!fmt::is_member(object, name)) {
    TOLV_THROW(ex::InvalidArgument, "parse json[%s] failed, no member [%s]", fmt::to_string(object).c_str(), name);
  }
  return object[name];
}

uint64_t u64(const Json::Value& object, const char* name) { return fmt::get_uint64_member(object, name); }
std::string str(const Json::Value& object, const char* name) { return fmt::get_str_member(object, name); }

std::string unbase64(const Json::Value& object, const char* name) {
  return tolvkit::fromBase64(str(object, name), tolvkit::Base64Mode::Standard);
}

std::vector<tolvkit::ChargeInfo::Range> charges(const Json::Value& object, const char* name) {
  return tolvkit::ChargeInfo::toVector(member(object, name));
}

void replayPrepare(const tolvkit::AuthInfo& account, const tolvkit::Path& root, const CommandRecord& record) {
  if (record.name != "connectServer") TOLV_THROW(ex::Exception, "invalid command[%s]", record.c_str());
  tolvkit::KorviBackupAgent agent(account);
  const tolvkit::ConnectServerInfo info = agent.connectServer(
      str(record.params, "repo_uuid"), str(record.params, "crypto_key"),
      tolvkit::CapabilitiesConfig::GetCapabilitiesCheckInfo(), tolvkit::KorviCommandInfo(kNoCommand, true));
  check_eq(info.sessionId, u64(record.response, "session_id"), "session_id", __LINE__);
  check_eq(info.swiftThreadNum, u64(record.response, "swift_thread_count"), "swift_thread_count", __LINE__);
  check_eq(info.dataKeyId, u64(record.response, "crypto_key_id"), "crypto_key_id", __LINE__);
  checkCommitID(loadRepoInfo(Repository::getRepoPath(root)).first, info.lastCommitIds);
}

void replayStreamCommand(tolvkit::KorviBackupAgent& agent, uint64_t id, const CommandRecord& record) {
  const tolvkit::KorviCommandInfo command(id, true);
  const Json::Value& params = record.params;
  TOLV_LOG_INFO("replay command[%llu] %s", static_cast<unsigned long long>(id), record.name.c_str());
  if (record.name == "createStream") return;
  if (record.name == "openForWrite") {
    const std::vector<tolvkit::ChargeInfo::Range> ranges = fmt::is_member(params, "charge_infos")
                                                               ? charges(params, "charge_infos")
                                                               : std::vector<tolvkit::ChargeInfo::Range>{};
    const std::optional<uint64_t> blockCount = fmt::is_member(params, "reference_image_block_count")
                                                   ? std::optional<uint64_t>(u64(params, "reference_image_block_count"))
                                                   : std::nullopt;
    const uint64_t fileId = agent.openForWrite(tolvkit::Path(str(params, "destination_relpath")),
                                               static_cast<uint16_t>(fmt::get_uint_member(params, "hot_id")),
                                               tolvkit::Path(str(params, "source_relpath")), blockCount,
                                               u64(params, "extra_flag"), str(params, "target_id"), command, ranges);
    check_eq(fileId, u64(record.response, "file_id"), "file_id", __LINE__);
  } else if (record.name == "dedupQuery") {
    const std::string data = unbase64(params, "data");
    agent.dedupQuery(u64(params, "file_id"), data.data(), data.size(), command);
  } else if (record.name == "writeUpdate") {
    const uint64_t bucketId =
        agent.writeUpdate(u64(params, "file_id"), str(params, "compositions"), u64(params, "upload_size"),
                          u64(params, "compress_size"), charges(params, "charge_info_list"), command);
    check_ge(bucketId, u64(record.response, "bucket_id"), "commit_bucket_id", __LINE__);
  } else if (record.name == "close") {
    agent.close(u64(params, "file_id"), fmt::as_int64(member(params, "file_size")), command);
  } else if (record.name == "uploadOffset") {
    agent.uploadPreloadOffset(u64(params, "file_id"), str(params, "ntfs_preload_offset"), command);
  } else {
    TOLV_THROW(ex::Exception, "invalid command[%s] (%lld)", record.c_str(), static_cast<long long>(id));
  }
}

}  // namespace

void check_eq(uint64_t a, uint64_t b, const std::string& label, int number) {
  if (a != b) {
    TOLV_THROW(ex::Exception, "[%s](%d): [%llu] should be equal to [%llu]", label.c_str(), number,
               static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
  }
}

void check_ge(uint64_t a, uint64_t b, const std::string& label, int number) {
  if (a < b) {
    TOLV_THROW(ex::Exception, "[%s](%d): [%llu] should be greater or equal to [%llu]", label.c_str(), number,
               static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
  }
}

void resumeBackupTask(const tolvkit::AuthInfo& account) {
  tolvkit::KorviBackupAgent agent(account);
  const auto [targetId, identifier] = agent.resumeTask();
  if (targetId.empty()) TOLV_THROW(ex::Exception, "[%s] should not be empty, lineNum[%d]", targetId.c_str(), __LINE__);
  for (unsigned attempt = 0;; ++attempt) {
    try {
      const std::string token = tolvkit::KorviBackupAgent::getDedupToken(account, targetId, identifier);
      if (token == account.dedupToken) return;
      TOLV_THROW(ex::Exception, "[%s](%d): should be equal to [%s]", "dedupToken", __LINE__,
                 tolvkit::fmt::maskSecret(account.dedupToken).c_str());
    } catch (const ex::server::ConnectionLost& e) {
      TOLV_LOG_WARN("resume task, attempt[%u]: %s", attempt, e.what());
      pauseOrRethrow(attempt, std::current_exception());
    } catch (const ex::server::JobNotExist& e) {
      TOLV_LOG_WARN("resume task, attempt[%u]: %s", attempt, e.what());
      pauseOrRethrow(attempt, std::current_exception());
    } catch (const ex::RequestTimeout& e) {
      TOLV_LOG_WARN("resume task, attempt[%u]: %s", attempt, e.what());
      pauseOrRethrow(attempt, std::current_exception());
    } catch (const ex::server::ServerException& e) {
      if (e.getNetworkCode() != kTooManyRequests) throw;
      TOLV_LOG_WARN("resume task, attempt[%u]: %s", attempt, e.what());
      pauseOrRethrow(attempt, std::current_exception());
    }
  }
}

void removeBackupCmds(uint64_t commandId, KorviCommandHistoryFile& history) {
  std::optional<IdCommand> open;
  Json::Value charged(Json::arrayValue);
  KorviCommandHistoryUpdateInfo marks;
  {
    std::unique_ptr<KorviCommandHistoryIterator> iterator = history.beginIterate();
    for (; !iterator->isEnd(); iterator->advance()) {
      // Most records are dedup queries with large answers: their id and name decide.
      if (const auto peeked = iterator->peekCommand()) {
        if (commandId == kNoCommand || peeked->first > commandId) break;
        if (peeked->second == "createStream") continue;
        if (peeked->second == "dedupQuery" || peeked->second == "uploadOffset") {
          marks.markDelete(peeked->first);
          continue;
        }
      }
      const auto [id, record] = iterator->getCommand();
      if (commandId == kNoCommand || id > commandId) break;
      if (record.name == "createStream") continue;
      if (record.name == "openForWrite") {
        if (open)
          TOLV_THROW(ex::Exception, "duplicated open command: last_cmd[%lld]", static_cast<long long>(open->first));
        open.emplace(id, record);
      } else if (record.name == "dedupQuery" || record.name == "uploadOffset") {
        marks.markDelete(id);
      } else if (record.name == "writeUpdate") {
        for (const Json::Value& range : member(record.params, "charge_info_list")) charged.append(range);
        marks.markDelete(id);
      } else if (record.name == "close") {
        if (!open) {
          TOLV_THROW(ex::Exception, "close file which has no open command: last_cmd[%lld]",
                     static_cast<long long>(kNoCommand));
        }
        const uint64_t openFileId = u64(open->second.response, "file_id");
        const uint64_t closeFileId = u64(record.params, "file_id");
        if (openFileId != closeFileId) {
          TOLV_THROW(ex::Exception, "impossible that openFileID[%lld] != closeFileID[%lld]",
                     static_cast<long long>(openFileId), static_cast<long long>(closeFileId));
        }
        marks.markDelete(id);
        marks.markDelete(open->first);
        open.reset();
        charged = Json::Value(Json::arrayValue);
      } else {
        TOLV_THROW(ex::Exception, "invalid command[%s] (%lld)", record.c_str(), static_cast<long long>(id));
      }
    }
  }
  if (!charged.empty()) {
    if (!open) TOLV_THROW(ex::Exception, "contain charge info but with no last open command");
    Json::Value& held = open->second.params["charge_infos"];
    if (!held.isArray()) held = Json::Value(Json::arrayValue);
    for (const Json::Value& range : charged) held.append(range);
    marks.markUpdate(open->first, open->second);
  }
  history.updateAll(marks);
}

void resumeBackupCommands(const tolvkit::AuthInfo& account, const tolvkit::Path& root, const CommandRecordList& prepare,
                          KorviCommandHistoryFile& history, uint64_t nextCommandId) {
  for (const CommandRecord& record : prepare) replayPrepare(account, root, record);
  uint64_t lastCommandId = kNoCommand;
  {
    std::unique_ptr<KorviCommandHistoryIterator> iterator = history.beginIterate();
    if (iterator->size() == 0) return;
    const auto [id, record] = iterator->getCommand();
    if (record.name != "createStream") TOLV_THROW(ex::Exception, "bad stream action [%s]", record.c_str());
    tolvkit::KorviBackupAgent agent(account);
    const tolvkit::CreateStreamInfo stream = agent.createStream(
        unbase64(record.params, "repo_uuid"), u64(record.params, "crypto_key_id"), tolvkit::KorviCommandInfo(id, true));
    check_eq(static_cast<uint8_t>(u64(record.response, "stream_id")), stream.streamId, "stream id", __LINE__);
    check_ge(stream.availBucketId, u64(record.response, "avail_bucket_id"), "avail_bucket_id", __LINE__);
    check_eq(stream.sequenceId, u64(record.response, "sequence_id"), "sequence id", __LINE__);
    lastCommandId = stream.lastCommandId;
    if (lastCommandId != kNoCommand && lastCommandId >= nextCommandId) {
      TOLV_THROW(ex::Exception, "invalid command id  [%llu], last command id[%llu]",
                 static_cast<unsigned long long>(lastCommandId), static_cast<unsigned long long>(nextCommandId));
    }
  }
  TOLV_LOG_INFO("resume: the service applied up to command[%llu], next command[%llu]",
                static_cast<unsigned long long>(lastCommandId), static_cast<unsigned long long>(nextCommandId));
  removeBackupCmds(lastCommandId, history);
  tolvkit::KorviBackupAgent agent(account);
  std::unique_ptr<KorviCommandHistoryIterator> iterator = history.beginIterate();
  for (; !iterator->isEnd(); iterator->advance()) {
    const auto [id, record] = iterator->getCommand();
    replayStreamCommand(agent, id, record);
  }
}

}  // namespace DedupEngine::SuspendResume
