/*
 * Creates transfer agents and controls the process-wide state they depend on. Constructing an
 * agent passes through a mutex-guarded check that initialises RestClient, and enableAborted sets
 * the flag that stops service transfers.
 */
#include <tolvkit/transfer_agent/transfer.h>

#include <cerrno>
#include <mutex>

#include <tolvkit/exception/errno_error.h>
#include <tolvkit/exception/exception.h>
#include <tolvkit/time/time.h>
#include <tolvkit/transfer_agent/restclient/restclient.h>
#include <tolvkit/transfer_agent/retry.h>
#include <tolvkit/transfer_agent/transfer_tolvcloud.h>

namespace tolvkit {

namespace {
std::mutex g_transferAgentCtorMutex;
bool g_isRestClientInitialized = false;
}  // namespace

TransferAgent::TransferAgent() {
  std::lock_guard<std::mutex> lock(g_transferAgentCtorMutex);
  // Read under the lock, so agents built on several threads at once cannot both run the
  // initialisation.
  if (g_isRestClientInitialized) return;
  const int rc = RestClient::init();
  if (rc != 0) TOLV_THROW_ERRNO(errno, "failed to initialize RestClient with return value [%d].", rc);
  // Set after the check, so a failed initialisation throws and the next agent constructed tries
  // again.
  g_isRestClientInitialized = true;
}

TransferAgent::~TransferAgent() = default;

std::shared_ptr<TransferAgent> TransferAgent::factory(const AuthInfo& authInfo,
                                                      const std::optional<SwiftInfo>& swiftInfo) {
  if (swiftInfo) return std::make_shared<TransferAgentTolvCloud>(authInfo, *swiftInfo);
  return std::make_shared<TransferAgentTolvCloud>(authInfo);
}

void TransferAgent::enableAborted() {
  // The flag goes up before the pauses end, so a caller woken from a retry pause already finds it
  // set.
  gIsServiceTransferAborted.store(true);
  endRetryPauses();
}

void initCurl() { RestClient::init(); }

void cleanUpCurl() { RestClient::disable(); }

}  // namespace tolvkit
