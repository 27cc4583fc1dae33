// What an engine test needs before it writes a file through a backup stream: a dedup task on a target with its
// token, and a stream on a repository root. The calls reach the backup service through the service agents; their
// errors pass on unless said otherwise. Every log line is written at error level.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <tolvkit/path/path.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

namespace DedupEngine {
enum class BackupFileMode : int;
namespace API {
class Stream;
}
}  // namespace DedupEngine

namespace DedupEngineTest {

// A copy of `auth` holding the token of a new "backup" task on `target` (a new random identifier). The token is
// asked for up to 11 times, 1 s apart; a ConnectionLost that ends the task creation or the last token attempt starts
// over with the creation, 3 passes in all. DedupException "Not found Token: [<identifier>]" for an empty token. The
// token is logged by its length and first characters only.
tolvkit::AuthInfo prepareTask(const tolvkit::AuthInfo& auth, const std::string& target, uint32_t timeout);
// The same for a "saas_backup" task.
tolvkit::AuthInfo prepareSAASTask(const tolvkit::AuthInfo& auth, const std::string& target, uint32_t timeout);

// A created backup stream on `root` (with an empty key store when the repository encrypts). `name` is not used.
std::shared_ptr<DedupEngine::API::Stream> prepareStream(const tolvkit::Path& root, const tolvkit::AuthInfo& auth,
                                                        const std::string& name, DedupEngine::BackupFileMode mode);

}  // namespace DedupEngineTest
