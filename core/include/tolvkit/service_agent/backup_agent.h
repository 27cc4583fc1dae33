// The backup service's task, stream and file calls of one account.
//
// Stream calls send the account's dedupToken as "Tolv-Createfile-Token"; those of a
// recorded engine command also send "Umbrixa-Command-Id" and "Umbrixa-Is-Resume"
// (set_stream_command_headers). Paths below are under the backup service's base URL,
// after "/scope" when the account's flags ask for it (getDedupRequest).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include <tolvkit/path/path.h>
#include <tolvkit/records/capabilities.h>
#include <tolvkit/records/charge_info.h>
#include <tolvkit/service_agent/backup_records.h>
#include <tolvkit/service_agent/service_agent.h>
#include <tolvkit/transfer_agent/command_info.h>

namespace tolvkit {

class KorviBackupAgent : public KorviServiceAgent {
 public:
  explicit KorviBackupAgent(const AuthInfo& auth);
  ~KorviBackupAgent() override;

  // --- Task and stream set-up ---

  // DELETE "/umbrixa/backup/v1/stream"?stream=<token>; the token is not checked.
  static void deleteStream(const AuthInfo& auth);
  // POST "/umbrixa-proxy/backup/internal/v1/task" (account header only) with the action,
  // the loopback version callbacks, the time-out, target, identifier and "update_quota"
  // as the text "true" / "false".
  static void createDedupfile(const AuthInfo& auth, const std::string& action, const std::string& targetId,
                              const std::string& identifier, bool updateQuota, uint64_t timeout);
  // GET "/umbrixa-proxy/backup/v1/task/token"?identifier=..&target_id=..: "token",
  // lenient. Waits the server's "retry_sleep_time" between attempts when it names one.
  static std::string getDedupToken(const AuthInfo& auth, const std::string& targetId, const std::string& identifier);
  // The same on "/umbrixa-proxy/backup/internal/v1/task/token" (account header only).
  static std::string getDedupTokenInternal(const AuthInfo& auth, const std::string& targetId,
                                           const std::string& identifier);
  // GET "/umbrixa/backup/internal/v1/storage/target", unsigned: one Target per element of
  // a reply array; any other reply gives none.
  static std::vector<Target> listTarget(const AuthInfo& auth);
  // POST "/umbrixa-proxy/backup/v1/task/capabilities"; a service without the call
  // (server::APIVersionNotSupport) is no failure.
  void checkAgentCapabilities(const CapabilitiesCheckInfo& capabilities);
  // POST "/umbrixa/backup/v1/task/resume": ("target_id", "identifier"), both required.
  std::pair<std::string, std::string> resumeTask();
  // POST "/umbrixa/backup/v1/task/connection", each attempt with a 6-hour time-out, at
  // least 70 retries. Raises Exception "Invalid thread number" for a zero or missing
  // "swift_thread_num", "invalid stream_id..." for a stream id above 255 in
  // "last_commit_info" (the first commit of a stream id wins), "Invalid
  // enabled_capabilities format" when that member is not an array.
  ConnectServerInfo connectServer(const std::string& localRepoUuid, const std::string& encDataKey,
                                  const CapabilitiesCheckInfo& capabilities, const KorviCommandInfo& commandInfo);
  // POST "/umbrixa/backup/v1/stream". Raises Exception "invalid stream_id..." for a
  // stream id above 255, NoRetryException "should contain last_command_id if resume is
  // true" for a resumed command whose reply lacks it.
  CreateStreamInfo createStream(const std::string& localRepoUuid, uint64_t dataKeyId,
                                const KorviCommandInfo& commandInfo);

  // --- Stream data; each refuses an empty dedupToken (InvalidArgument "dedupToken
  // empty") before sending. ---

  // POST "/umbrixa/backup/v1/stream/file": "file_id", lenient.
  uint64_t openForWrite(const Path& path, uint16_t hotId, const Path& referencePath,
                        std::optional<uint64_t> referenceImageBlockCount, uint64_t extraFlag,
                        const std::string& targetId, const KorviCommandInfo& commandInfo,
                        const std::vector<ChargeInfo::Range>& chargeRanges);
  // PUT "/umbrixa/backup/v1/stream/file/<id>/dedup" with the bytes as they are.
  void dedupQuery(uint64_t fileId, const void* data, size_t length, const KorviCommandInfo& commandInfo);
  // POST "/umbrixa/backup/v1/stream/file/<id>/data": "commit_id", lenient.
  uint64_t writeUpdate(uint64_t fileId, const std::string& compData, uint64_t uploadSize, uint64_t compressedSize,
                       const std::vector<ChargeInfo::Range>& chargeRanges, const KorviCommandInfo& commandInfo);
  // POST "/umbrixa/backup/v1/stream/file/<id>/offset". A text of 8192 bytes or more is
  // replaced by the empty list and its length.
  void uploadPreloadOffset(uint64_t fileId, const std::string& preloadOffsets, const KorviCommandInfo& commandInfo);
  // DELETE "/umbrixa/backup/v1/stream/file/<id>"?eof_size=<signed decimal>.
  void close(uint64_t fileId, int64_t eofSize, const KorviCommandInfo& commandInfo);
  // POST "/umbrixa/backup/v1/stream/checkpoint" {"stream_id_list"}: stream id -> commit id.
  std::map<uint8_t, uint64_t> checkpoint(const std::set<uint8_t>& streamIds, uint64_t commandId);

  // --- File status and progress ---

  // POST "/umbrixa-proxy/backup/internal/v1/task/stat" {"file_paths"}; a reply that is
  // not an array gives none.
  std::vector<FileProgress> statFile(const std::vector<Path>& paths);
  // GET "/umbrixa/backup/internal/v1/task/file/ref"?file_path=..
  RefFileStatus statRefFile(const Path& path);
  // GET "/umbrixa-proxy/backup/v2/stream/progress" with one "token_list" per token: the
  // reply as it came (null for an empty body).
  Json::Value getProgressV2(const std::vector<std::string>& tokens);
  // POST "/umbrixa/backup/v1/stream/progress" once, without retry.
  void updateProgressKeepAliveOnly();
};

}  // namespace tolvkit
