#include <tolvkit/service_agent/restore_agent.h>

#include <json/value.h>

#include <tolvkit/checksum/hex.h>
#include <tolvkit/env/env.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/fmt/secret_mask.h>
#include <tolvkit/log/log.h>
#include <tolvkit/time/time.h>
#include <tolvkit/transfer_agent/request_builders.h>
#include <tolvkit/transfer_agent/service_url.h>

#include "agent_call.h"

namespace tolvkit {

using agent_detail::HttpMethod;
using agent_detail::requireDedupToken;
using agent_detail::RetryPolicy;
using agent_detail::runCall;
using fmt::maskSecret;

namespace {

constexpr char kRestoreTokenHeader[] = "tolv-restorefile-token";
constexpr char kReplyTokenHeader[] = "Tolv-Restorefile-Token";

RestClient::Request streamRequest(const AuthInfo& auth, const std::string& path) {
  RestClient::Request request = getDedupRequest(auth);
  request.path = path;
  request.headers[kRestoreTokenHeader] = auth.dedupToken;
  return request;
}

void addRange(RestClient::Request& request, int fd, uint64_t offset, uint64_t endOffset) {
  request.query.emplace("fd", std::to_string(fd));
  request.query.emplace("offset", std::to_string(offset));
  request.query.emplace("end_offset", std::to_string(endOffset));
}

}  // namespace

std::string BlockInfo::str() const {
  return "offset[" + std::to_string(offset) + "], count[" + std::to_string(chunkCount) + "], type[" +
         (isZero ? "Zero" : "Data") + "]";
}

KorviRestoreAgent::KorviRestoreAgent(const AuthInfo& auth) : KorviServiceAgent(auth) {}

KorviRestoreAgent::~KorviRestoreAgent() = default;

std::string KorviRestoreAgent::createRestoreStream(const AuthInfo& auth, bool isOwnSelfCache,
                                                   const std::string& localRepoUUID,
                                                   const std::function<bool()>& isCanceled) {
  if (!isCanceled) TOLV_THROW(exception::InvalidArgument, "createRestoreStream without a cancel check");
  const std::string uuidHex = blobToHex(localRepoUUID);
  TOLV_LOG_INFO(
      "KorviRestoreAgent::createRestoreStream account[%s], dedupToken[%s] private[%s] sso[%s], isOwnSelfCache[%d], "
      "localRepoUUID[%s]",
      auth.accountId.c_str(), maskSecret(auth.dedupToken).c_str(), maskSecret(auth.privateKey).c_str(),
      maskSecret(auth.ssoId).c_str(), isOwnSelfCache ? 1 : 0, uuidHex.c_str());
  Json::Value body;
  if (isOwnSelfCache) {
    body["own_self_cache"] = true;
    body["local_repo_uuid"] = uuidHex;
  }
  auto connection = agent_detail::openConnection(getKorviServiceUrl(), auth.privateKey);
  RestClient::Request request = getDedupRequest(auth);
  request.path = UMBRIXA_PROXY + "/restore/v1/stream";
  request.body = fmt::to_string(body);
  const RestClient::Response response =
      runCall(*connection, request, auth.maxRetry, RetryPolicy::Service, [&](const RestClient::Request& sent) {
        if (isCanceled()) TOLV_THROW(exception::Cancel, "Create restore stream is canceled");
        return connection->post(sent);
      });
  // Every later call of the stream depends on the token: a stream without one is no stream.
  const std::string* token = response.findHeader(kReplyTokenHeader);
  if (token == nullptr) TOLV_THROW(exception::Exception, "restore stream created without token");
  return *token;
}

void KorviRestoreAgent::deleteRestoreStream(const AuthInfo& auth) {
  TOLV_LOG_INFO("KorviRestoreAgent::deleteRestoreStream account[%s], dedupToken[%s] private[%s] sso[%s]",
                auth.accountId.c_str(), maskSecret(auth.dedupToken).c_str(), maskSecret(auth.privateKey).c_str(),
                maskSecret(auth.ssoId).c_str());
  TOLV_LOG_INFO("KorviRestoreAgent::deleteRestoreStream [%s]", auth.accountId.c_str());
  auto connection = agent_detail::openConnection(getKorviServiceUrl(), auth.privateKey);
  RestClient::Request request = streamRequest(auth, "/umbrixa/restore/v1/stream");
  request.body = fmt::to_string(Json::Value());
  runCall(*connection, request, HttpMethod::Delete, auth.maxRetry);
}

std::pair<int, uint64_t> KorviRestoreAgent::open(const Path& path) {
  TOLV_LOG_INFO("KorviRestoreAgent::open account[%s] dedupToken[%s] path[%s]", account().accountId.c_str(),
                maskSecret(account().dedupToken).c_str(), path.posix_str().c_str());
  requireDedupToken(account().dedupToken);
  Json::Value body(Json::objectValue);
  body["path"] = path.posix_str();
  RestClient::Request request = streamRequest(account(), "/umbrixa/restore/v1/stream/fd");
  request.headers["Content-Type"] = "application/json";
  request.body = fmt::to_string(body);
  const RestClient::Response response = runCall(connection(), request, HttpMethod::Post, account().maxRetry);
  const Json::Value reply = fmt::to_json(response.body);
  return {fmt::as_int(reply, "fd"), fmt::as_uint64(reply, "file_size")};
}

std::pair<uint64_t, uint64_t> KorviRestoreAgent::getDataSize(int fd, uint64_t offset, uint64_t endOffset) {
  TOLV_LOG_INFO("KorviRestoreAgent::getDataSize fd[%d] offset[%llu] endOffset[%llu]", fd,
                static_cast<unsigned long long>(offset), static_cast<unsigned long long>(endOffset));
  requireDedupToken(account().dedupToken);
  RestClient::Request request = streamRequest(account(), "/umbrixa/restore/v1/stream/size");
  addRange(request, fd, offset, endOffset);
  const RestClient::Response response = runCall(connection(), request, HttpMethod::Get, account().maxRetry);
  const Json::Value reply = fmt::to_json(response.body);
  return {fmt::as_uint64(reply, "data_chunk_byte"), fmt::as_uint64(reply, "zero_chunk_byte")};
}

std::vector<BlockInfo> KorviRestoreAgent::getBlockLocations(int fd, uint64_t offset, uint64_t endOffset,
                                                            uint64_t maxBlockNumber) {
  TOLV_LOG_INFO("KorviRestoreAgent::getBlockLocations fd[%d] offset[%llu] endOffset[%llu] maxBlockNumber[%llu]", fd,
                static_cast<unsigned long long>(offset), static_cast<unsigned long long>(endOffset),
                static_cast<unsigned long long>(maxBlockNumber));
  requireDedupToken(account().dedupToken);
  RestClient::Request request = streamRequest(account(), "/umbrixa/restore/v1/stream/blocks");
  addRange(request, fd, offset, endOffset);
  request.query.emplace("max_block_number", std::to_string(maxBlockNumber));
  const RestClient::Response response = runCall(connection(), request, HttpMethod::Get, account().maxRetry);
  const Json::Value reply = fmt::to_json(response.body);
  if (!reply.isArray()) TOLV_THROW(exception::InvalidArgument, "invalid json string: %s", response.body.c_str());
  std::vector<BlockInfo> blocks;
  for (const Json::Value& element : reply) {
    BlockInfo block;
    block.isZero = fmt::as_bool(element, "is_zero");
    block.offset = fmt::as_uint64(element, "offset");
    block.chunkCount = fmt::as_uint64(element, "chunk_count");
    blocks.push_back(block);
  }
  return blocks;
}

std::string KorviRestoreAgent::read(int fd, uint64_t offset, uint64_t endOffset) {
  TOLV_LOG_DEBUG("KorviRestoreAgent::read fd[%d] offset[%llu] endOffset[%llu]", fd,
                 static_cast<unsigned long long>(offset), static_cast<unsigned long long>(endOffset));
  requireDedupToken(account().dedupToken);
  RestClient::Request request = streamRequest(account(), "/umbrixa/restore/v1/stream/data");
  addRange(request, fd, offset, endOffset);
  return runCall(connection(), request, HttpMethod::Get, account().maxRetry).body;
}

uint64_t KorviRestoreAgent::getProgress(int fd) {
  TOLV_LOG_INFO("KorviRestoreAgent::getProgress fd[%d]", fd);
  requireDedupToken(account().dedupToken);
  RestClient::Request request = streamRequest(account(), UMBRIXA_PROXY + "/restore/internal/v1/stream/progress");
  request.query.emplace("fds", std::to_string(fd));
  const RestClient::Response response = runCall(connection(), request, HttpMethod::Get, account().maxRetry);
  const Json::Value reply = fmt::to_json(response.body);
  if (!reply.isArray()) TOLV_THROW(exception::Exception, "invalid json array: %s", response.body.c_str());
  if (reply.size() != 1) {
    TOLV_THROW(exception::Exception, "Invalid retJson size[%zd]", static_cast<ssize_t>(reply.size()));
  }
  const int returnedFd = fmt::as_int(reply[0], "fd");
  if (returnedFd != fd) TOLV_THROW(exception::Exception, "return fd[%d] not match [%d]", returnedFd, fd);
  return fmt::as_uint64(reply[0], "read_size");
}

void KorviRestoreAgent::close(int fd) {
  TOLV_LOG_INFO("KorviRestoreAgent::close fd[%d]", fd);
  requireDedupToken(account().dedupToken);
  Json::Value body(Json::objectValue);
  body["fd"] = fd;
  RestClient::Request request = streamRequest(account(), "/umbrixa/restore/v1/stream/fd");
  request.headers["Content-Type"] = "application/json";
  request.body = fmt::to_string(body);
  runCall(connection(), request, HttpMethod::Delete, account().maxRetry);
}

std::string KorviRestoreAgent::readBucketData(const std::string& chunkMaps, const BucketSeqInfo& seqInfo) {
  const std::string& token = account().dedupToken;
  requireDedupToken(token);
  Json::Value body(Json::objectValue);
  body["chunk_maps"] = chunkMaps;
  if (!seqInfo.empty()) body["bucket_seq_info"] = seqInfo.toJson();
  RestClient::Request request = streamRequest(account(), "/umbrixa/restore/v1/stream/bucket_data");
  request.body = fmt::to_string(body);

  const timespec start = getSteadyTimestamp();
  try {
    std::string data = runCall(connection(), request, HttpMethod::Post, account().maxRetry).body;
    const timespec end = getSteadyTimestamp();
    const long long elapsed =
        (static_cast<long long>(end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec)) / 1000000;
    TOLV_LOG_INFO(
        "KorviRestoreAgent::readBucketData, elapse_milliseconds[%lld], account[%s], dedupToken[%s] chunkMaps[%s] "
        "avail_bucket[%s]",
        elapsed, account().accountId.c_str(), maskSecret(token).c_str(), chunkMaps.c_str(), seqInfo.str().c_str());
    return data;
  } catch (const exception::Exception& e) {
    TOLV_LOG_ERROR(
        "failed to KorviRestoreAgent::readBucketData, account[%s], dedupToken[%s] chunkMaps[%s] avail_bucket[%s], "
        "exception[%s]",
        account().accountId.c_str(), maskSecret(token).c_str(), chunkMaps.c_str(), seqInfo.str().c_str(),
        e.getExceptionName().c_str());
    throw;
  }
}

void KorviRestoreAgent::keepAliveStream() {
  requireDedupToken(account().dedupToken);
  TOLV_LOG_ERROR("[INFO] KorviRestoreAgent::keepAliveStream");
  RestClient::Request request = streamRequest(account(), "/umbrixa/restore/v1/stream/keep_alive");
  runCall(connection(), request, HttpMethod::Get, account().maxRetry);
}

}  // namespace tolvkit
