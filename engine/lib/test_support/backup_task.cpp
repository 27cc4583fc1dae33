/*
 * Registers a backup task with the backup service, fetches its dedup token, and opens engine
 * streams for tests. prepareTask and prepareSAASTask differ only in the task type they hand to
 * prepare_task. The AuthInfo they return carries the token and is what prepareStream is then
 * given.
 */
#include <tolvdedup-engine/test_support/backup_task.h>

#include <tolvkit/checksum/random.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/secret_mask.h>
#include <tolvkit/log/log.h>
#include <tolvkit/service_agent/backup_agent.h>
#include <tolvkit/time/time.h>

#include <tolvdedup-engine/api/stream.h>
#include <tolvdedup-engine/api/stream_action.h>
#include <tolvdedup-engine/repository/crypto_key_store.h>
#include <tolvdedup-engine/repository/repo_state.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngineTest {

namespace {

constexpr int kTokenAttempts = 11;
constexpr int kTaskPasses = 3;

// Any tolvkit exception is retried; the eleventh failure is rethrown, after ten pauses.
std::string askToken(const tolvkit::AuthInfo& auth, const std::string& target, const std::string& identifier) {
  for (int attempt = 1;; ++attempt) {
    try {
      return tolvkit::KorviBackupAgent::getDedupToken(auth, target, identifier);
    } catch (const tolvkit::exception::Exception& e) {
      if (attempt == kTokenAttempts) throw;
      TOLV_LOG_ERROR("get dedup token attempt [%d] failed: %s", attempt, e.what());
      tolvkit::sleep(1);
    }
  }
}

tolvkit::AuthInfo prepare_task(const tolvkit::AuthInfo& auth, const std::string& type, const std::string& target,
                               uint32_t timeout) {
  // Chosen once, outside the loop, so each pass asks for the same task instead of creating another
  // under a new identifier.
  const std::string identifier = tolvkit::randomUuid();
  tolvkit::AuthInfo result = auth;
  for (int pass = 1;; ++pass) {
    try {
      tolvkit::KorviBackupAgent::createDedupfile(result, type, target, identifier, true, timeout);
      TOLV_LOG_INFO("create task on target [%s]", target.c_str());
      const std::string token = askToken(result, target, identifier);
      // The token opens the task to anyone who reads the log: its length and first characters are enough.
      TOLV_LOG_INFO("get dedup token [%s], identifier[%s]", tolvkit::fmt::maskSecret(token).c_str(),
                    identifier.c_str());
      // Not retried: the handler below takes only lost connections.
      if (token.empty()) {
        TOLV_THROW(tolvkit::exception::DedupEngine::DedupException, "Not found Token: [%s]", identifier.c_str());
      }
      // Set on the copy, so the caller's AuthInfo stays without the token.
      result.dedupToken = token;
      return result;
    } catch (const tolvkit::exception::server::ConnectionLost& e) {
      // A lost connection that outlasts askToken's own attempts also ends up here, so three passes
      // can make up to 33 token requests.
      if (pass == kTaskPasses) throw;
      TOLV_LOG_ERROR("task on target [%s] lost its connection, pass [%d]: %s", target.c_str(), pass, e.what());
    }
  }
}

}  // namespace

tolvkit::AuthInfo prepareTask(const tolvkit::AuthInfo& auth, const std::string& target, uint32_t timeout) {
  return prepare_task(auth, "backup", target, timeout);
}

tolvkit::AuthInfo prepareSAASTask(const tolvkit::AuthInfo& auth, const std::string& target, uint32_t timeout) {
  return prepare_task(auth, "saas_backup", target, timeout);
}

std::shared_ptr<DedupEngine::API::Stream> prepareStream(const tolvkit::Path& root, const tolvkit::AuthInfo& auth,
                                                        const std::string& /*name*/, DedupEngine::BackupFileMode mode) {
  TOLV_LOG_INFO("prepareStream: [%s]", root.posix_str().c_str());
  const DedupEngine::RepoConfig config = DedupEngine::loadRepoConfig(root);
  std::shared_ptr<DedupEngine::CryptoKeyStore> keys;
  // Without encryption in the repository's config, createStream receives a null key store.
  if (config.hasEncrypt()) keys = std::make_shared<DedupEngine::CryptoKeyStore>();
  return DedupEngine::API::createStream(root, auth, keys, mode);
}

}  // namespace DedupEngineTest
