// Stream file calls and the multi-stream checkpoint of the backup agent.
#include <json/value.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/fmt/secret_mask.h>
#include <tolvkit/fmt/string.h>
#include <tolvkit/log/log.h>
#include <tolvkit/service_agent/backup_agent.h>
#include <tolvkit/transfer_agent/request_builders.h>

#include "agent_call.h"

namespace tolvkit {

using agent_detail::HttpMethod;
using agent_detail::requireDedupToken;
using agent_detail::runCall;
using fmt::maskSecret;

namespace {

constexpr char kStreamFilePath[] = "/umbrixa/backup/v1/stream/file";
// Larger preload offset lists are not sent; the service learns only their length.
constexpr size_t kMaxPreloadOffsetText = 8192;
constexpr char kEmptyPreloadOffsets[] = "{\"index\":[],\"mft\":[],\"mount\":[]}";

std::string filePath(uint64_t fileId) { return std::string(kStreamFilePath) + "/" + std::to_string(fileId); }

}  // namespace

uint64_t KorviBackupAgent::openForWrite(const Path& path, uint16_t hotId, const Path& referencePath,
                                        std::optional<uint64_t> referenceImageBlockCount, uint64_t extraFlag,
                                        const std::string& targetId, const KorviCommandInfo& commandInfo,
                                        const std::vector<ChargeInfo::Range>& chargeRanges) {
  const std::string& token = account().dedupToken;
  TOLV_LOG_ERROR("openForWrite account[%s], token[%s], path[%s], ref[%s], extraFlag[%lu], cmdInfo[%s]",
                 account().accountId.c_str(), maskSecret(token).c_str(), path.posix_str().c_str(),
                 referencePath.posix_str().c_str(), static_cast<unsigned long>(extraFlag), commandInfo.c_str());
  requireDedupToken(token);

  Json::Value body(Json::objectValue);
  body["path"] = path.posix_str();
  body["hot_id"] = hotId;
  body["reference_path"] = referencePath.posix_str();
  if (referenceImageBlockCount.has_value()) {
    if (referencePath.posix_str().empty()) {
      TOLV_THROW(exception::InvalidArgument, "Non-null refImageBlockCount[%llu] with empty refPath[%s]",
                 static_cast<unsigned long long>(*referenceImageBlockCount), referencePath.posix_str().c_str());
    }
    body["reference_image_block_count"] = Json::UInt64(*referenceImageBlockCount);
  }
  body["charged_by"] = "transfer";
  body["extra_flag"] = Json::UInt64(extraFlag);
  body["target_id"] = targetId;
  if (commandInfo.isResume) body["resume_charge_info"] = ChargeInfo::toJson(chargeRanges);

  RestClient::Request request = getDedupRequest(account());
  request.path = kStreamFilePath;
  set_stream_command_headers(request, token, commandInfo);
  request.body = fmt::to_string(body);
  const RestClient::Response response = runCall(connection(), request, HttpMethod::Post, account().maxRetry);
  return fmt::as_uint64(fmt::to_json(response.body), "file_id");
}

void KorviBackupAgent::dedupQuery(uint64_t fileId, const void* data, size_t length,
                                  const KorviCommandInfo& commandInfo) {
  TOLV_LOG_DEBUG("dedupQuery fileId[%llu][%zu], cmdInfo[%s]", static_cast<unsigned long long>(fileId), length,
                 commandInfo.c_str());
  const std::string& token = account().dedupToken;
  requireDedupToken(token);
  RestClient::Request request = getDedupRequest(account());
  request.path = filePath(fileId) + "/dedup";
  set_stream_command_headers(request, token, commandInfo);
  if (length > 0) request.body.assign(static_cast<const char*>(data), length);
  runCall(connection(), request, HttpMethod::Put, account().maxRetry);
}

uint64_t KorviBackupAgent::writeUpdate(uint64_t fileId, const std::string& compData, uint64_t uploadSize,
                                       uint64_t compressedSize, const std::vector<ChargeInfo::Range>& chargeRanges,
                                       const KorviCommandInfo& commandInfo) {
  const Json::Value charges = ChargeInfo::toJson(chargeRanges);
  TOLV_LOG_DEBUG("writeUpdate fileId[%llu][%llu][%llu], charge info[%s], cmdInfo[%s]",
                 static_cast<unsigned long long>(fileId), static_cast<unsigned long long>(uploadSize),
                 static_cast<unsigned long long>(compressedSize), fmt::to_string(charges).c_str(), commandInfo.c_str());
  const std::string& token = account().dedupToken;
  requireDedupToken(token);

  Json::Value body(Json::objectValue);
  body["comp_data"] = compData;
  body["upload_size"] = Json::UInt64(uploadSize);
  body["compressed_size"] = Json::UInt64(compressedSize);
  if (!chargeRanges.empty()) body["charge_info"] = charges;
  RestClient::Request request = getDedupRequest(account());
  request.path = filePath(fileId) + "/data";
  set_stream_command_headers(request, token, commandInfo);
  request.body = fmt::to_string(body);
  const RestClient::Response response = runCall(connection(), request, HttpMethod::Post, account().maxRetry);
  return fmt::as_uint64(fmt::to_json(response.body), "commit_id");
}

void KorviBackupAgent::uploadPreloadOffset(uint64_t fileId, const std::string& preloadOffsets,
                                           const KorviCommandInfo& commandInfo) {
  const std::string& token = account().dedupToken;
  requireDedupToken(token);
  if (preloadOffsets.empty()) TOLV_THROW(exception::InvalidArgument, "Preload Offset empty");

  Json::Value body(Json::objectValue);
  if (preloadOffsets.size() < kMaxPreloadOffsetText) {
    body["preload_offsets"] = fmt::to_json(preloadOffsets);
  } else {
    body["preload_offsets"] = fmt::to_json(kEmptyPreloadOffsets);
    body["preload_offset_len"] = Json::UInt64(preloadOffsets.size());
    TOLV_LOG_ERROR("File: %llu has too large preload offset len: %llu", static_cast<unsigned long long>(fileId),
                   static_cast<unsigned long long>(preloadOffsets.size()));
  }
  RestClient::Request request = getDedupRequest(account());
  request.path = filePath(fileId) + "/offset";
  set_stream_command_headers(request, token, commandInfo);
  request.body = fmt::to_string(body);
  runCall(connection(), request, HttpMethod::Post, account().maxRetry);
}

void KorviBackupAgent::close(uint64_t fileId, int64_t eofSize, const KorviCommandInfo& commandInfo) {
  TOLV_LOG_INFO("close fileId[%llu], eofSize[%llu], cmdInfo[%s]", static_cast<unsigned long long>(fileId),
                static_cast<unsigned long long>(eofSize), commandInfo.c_str());
  const std::string& token = account().dedupToken;
  requireDedupToken(token);
  RestClient::Request request = getDedupRequest(account());
  request.path = filePath(fileId);
  set_stream_command_headers(request, token, commandInfo);
  request.query.emplace("eof_size", std::to_string(eofSize));
  runCall(connection(), request, HttpMethod::Delete, account().maxRetry);
}

std::map<uint8_t, uint64_t> KorviBackupAgent::checkpoint(const std::set<uint8_t>& streamIds, uint64_t commandId) {
  TOLV_LOG_INFO("checkpoint stream id list[%s]", fmt::join(streamIds, ",").c_str());
  const std::string& token = account().dedupToken;
  requireDedupToken(token);

  Json::Value ids(Json::arrayValue);
  for (uint8_t id : streamIds) ids.append(id);
  Json::Value body(Json::objectValue);
  body["stream_id_list"] = ids;
  RestClient::Request request = getDedupRequest(account());
  request.path = "/umbrixa/backup/v1/stream/checkpoint";
  request.headers["Tolv-Createfile-Token"] = token;
  request.headers["Umbrixa-Command-Id"] = std::to_string(commandId);
  request.body = fmt::to_string(body);
  const RestClient::Response response = runCall(connection(), request, HttpMethod::Post, account().maxRetry);

  const Json::Value reply = fmt::to_json(response.body);
  if (!fmt::is_member(reply, "commit_id_list") || !reply["commit_id_list"].isArray()) {
    TOLV_THROW(exception::Exception, "invalid response from multi-stream checkpoint[%s]", response.body.c_str());
  }
  std::map<uint8_t, uint64_t> commits;
  for (const Json::Value& commit : reply["commit_id_list"]) {
    if (!fmt::is_member(commit, "stream_id") || !fmt::is_member(commit, "commit_id")) {
      TOLV_THROW(exception::Exception, "invalid response from multi-stream checkpoint[%s], commit[%s]",
                 response.body.c_str(), fmt::to_string(commit).c_str());
    }
    const unsigned streamId = fmt::as_uint(commit, "stream_id");
    if (streamId >= 256) {
      TOLV_THROW(exception::Exception, "invalid stream_id from multi-stream checkpoint[%s], commit[%s]",
                 response.body.c_str(), fmt::to_string(commit).c_str());
    }
    const uint64_t commitId = fmt::as_uint64(commit, "commit_id");
    if (!commits.emplace(static_cast<uint8_t>(streamId), commitId).second) {
      TOLV_THROW(exception::Exception, "duplicated stream id in invalid response from multi-stream checkpoint[%s]",
                 response.body.c_str());
    }
  }
  return commits;
}

}  // namespace tolvkit
