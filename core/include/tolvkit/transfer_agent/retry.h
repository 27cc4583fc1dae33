// Retry decorators: run a remote call, and when it throws a class of the exception
// family ask a retry check whether to pause (retryBackOff, on the time seam, so tests record
// instead of waiting) and call again, up to a retry limit. A call is attempted at most limit + 1
// times; a limit of 0 or less gives one attempt.
//
// The checks decide by the exact class (a subclass does not match its base), counting
// each class per decorated call:
//   never retried: server::InvalidArgument, JobNotExist, ConnectionLost, KeyPairNotFound,
//     DatabaseRecordNotFound, APIVersionNotSupport, AgentCapabilitiesNotSupported,
//     ServerCapabilitiesNotSupported, NeedResume, CanNotResume; Cancel, NoPerm, NoSpace,
//     NoQuota, NotFound, SqlNoRec, SqlDuplicate, SqlNoTable, InvalidArgument,
//     CreateStreamTwice, FileExist, FileNotExist, QuotaExceeded, BadRequest,
//     AccountSuspended, NoRetryException;
//   Unauthorized, DataCorrupt: up to their 3rd occurrence; TimeSkewError: up to its 10th;
//   any other class: retried below its 20th occurrence, and from then on too unless it
//     is ServerInternalError or has network code 500 (the service check also stops for
//     network code 404).
// Exceptions outside the family become Exception "transfer failed, unkown exception, ..."
// and are not retried. What is not retried passes on unchanged (same class and message).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <typeindex>

#include <tolvkit/exception/exception.h>
#include <tolvkit/transfer_agent/restclient/restclient.h>

namespace tolvkit {

// The process-wide abort switch: once set (TransferAgent::enableAborted), every later
// attempt of korviServiceRetryDecorator raises Cancel "action is aborted" without
// calling the service. Nothing clears it.
extern std::atomic<bool> gIsServiceTransferAborted;

// The pause of a retry loop before its next attempt (tolvkit::retryPause): raises Cancel
// "action is aborted" when the process ended its retries (TransferAgent::enableAborted)
// before or during it, so that no loop waits minutes for a process that is ending.
void retryBackOff(unsigned seconds);

// Occurrences of each exact exception class within one decorated call.
using RetryCounts = std::map<std::type_index, uint64_t>;

void update_retry_times(RetryCounts& counts, const exception::Exception& e);

// Both must run inside the handler of `e`: they count it, then return to allow another
// attempt or rethrow the exception being handled.
void transferRetryCheck(const exception::Exception& e, RetryCounts& counts);
void korviServiceRetryCheck(const exception::Exception& e, RetryCounts& counts);

// Object-store operations. `call` gets the retry number (0 for the first attempt).
void transferRetryDecorator(const std::function<void(int retry)>& call, int limit);

// Service calls. Sets "Umbrixa-Transaction-Id" (random, one per decorated call) and, per
// attempt, "Umbrixa-Retry-Count" (the retry number) on `request`, which keeps them.
// Honours the abort switch. server::PodShutdown replies are waited out apart from the
// limit and the counts, until the seconds slept for them reach
// SERVICE_AGENT_POD_SHUTDOWN_MAX_RETRY_SECONDS (default 1800, compared as unsigned).
void korviServiceRetryDecorator(RestClient::Request& request,
                                const std::function<void(int retry, const RestClient::Request&)>& call, int limit);

// Dedup-token calls: like korviServiceRetryDecorator without the abort switch and the
// PodShutdown rule; the pause is the error parameter "retry_sleep_time" of the failure
// when it has one (capped at MAX_SERVER_RETRY_SLEEP_SECONDS), else the back-off table.
void korviServiceRetryByErrorParamsDecorator(RestClient::Request& request,
                                             const std::function<void(int retry, const RestClient::Request&)>& call,
                                             int limit);

// The longest pause a server may ask for through "retry_sleep_time".
inline constexpr unsigned MAX_SERVER_RETRY_SLEEP_SECONDS = 3600;

// Polls until `poll` returns true (then true) or `limit` polls failed (then
// PollingTimeout "polling too many time maxRetry[<limit>]"), sleeping the back-off after
// every failed poll. Exceptions from `poll` pass on.
bool pollingRetryDecorator(const std::function<bool(int retry)>& poll, int limit);

// Uniform in [low, high], from an MT19937 seeded with one value of /dev/urandom.
template <class T>
T randomNum(T low, T high);
extern template unsigned randomNum<unsigned>(unsigned, unsigned);

}  // namespace tolvkit
