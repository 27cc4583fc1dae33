#include <tolvkit/transfer_agent/retry.h>

#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <typeinfo>

#include <json/value.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/fmt/string.h>
#include <tolvkit/log/log.h>
#include <tolvkit/time/time.h>

namespace tolvkit {

std::atomic<bool> gIsServiceTransferAborted{false};

namespace {

namespace ex = tolvkit::exception;

const std::set<std::type_index>& neverRetried() {
  static const std::set<std::type_index> classes = {
      typeid(ex::server::InvalidArgument),
      typeid(ex::server::JobNotExist),
      typeid(ex::server::ConnectionLost),
      typeid(ex::server::KeyPairNotFound),
      typeid(ex::server::DatabaseRecordNotFound),
      typeid(ex::server::APIVersionNotSupport),
      typeid(ex::server::AgentCapabilitiesNotSupported),
      typeid(ex::server::ServerCapabilitiesNotSupported),
      typeid(ex::server::NeedResume),
      typeid(ex::server::CanNotResume),
      typeid(ex::Cancel),
      typeid(ex::NoPerm),
      typeid(ex::NoSpace),
      typeid(ex::NoQuota),
      typeid(ex::NotFound),
      typeid(ex::SqlNoRec),
      typeid(ex::SqlDuplicate),
      typeid(ex::SqlNoTable),
      typeid(ex::InvalidArgument),
      typeid(ex::CreateStreamTwice),
      typeid(ex::FileExist),
      typeid(ex::FileNotExist),
      typeid(ex::QuotaExceeded),
      typeid(ex::BadRequest),
      typeid(ex::AccountSuspended),
      typeid(ex::NoRetryException),
  };
  return classes;
}

// Runs inside the handler of `e`: returns to retry, rethrows to stop.
void retryCheck(const ex::Exception& e, RetryCounts& counts, bool stopOn404) {
  update_retry_times(counts, e);
  const std::type_index type(typeid(e));
  const uint64_t n = counts[type];
  if (neverRetried().count(type) != 0) throw;
  if (type == typeid(ex::Unauthorized) || type == typeid(ex::DataCorrupt)) {
    if (n > 3) throw;
    return;
  }
  if (type == typeid(ex::TimeSkewError)) {
    if (n > 10) throw;
    return;
  }
  if (n < 20) return;
  if (type == typeid(ex::ServerInternalError) || e.getNetworkCode() == 500) throw;
  if (stopOn404 && e.getNetworkCode() == 404) throw;
}

// SERVICE_AGENT_POD_SHUTDOWN_MAX_RETRY_SECONDS, compared as unsigned 32 bits: a
// negative value never ends the wait.
uint32_t podShutdownLimit() {
  const char* value = std::getenv("SERVICE_AGENT_POD_SHUTDOWN_MAX_RETRY_SECONDS");
  return static_cast<uint32_t>(fmt::to_int(value != nullptr ? value : "1800"));
}

void stampTransaction(RestClient::Request& request) {
  request.headers["Umbrixa-Transaction-Id"] = std::to_string(randomNum<unsigned>(1, 4294967295u));
}

}  // namespace

void retryBackOff(unsigned seconds) {
  if (!retryPause(seconds)) TOLV_THROW(ex::Cancel, "action is aborted");
}

void update_retry_times(RetryCounts& counts, const exception::Exception& e) { ++counts[std::type_index(typeid(e))]; }

void transferRetryCheck(const exception::Exception& e, RetryCounts& counts) { retryCheck(e, counts, false); }

void korviServiceRetryCheck(const exception::Exception& e, RetryCounts& counts) { retryCheck(e, counts, true); }

void transferRetryDecorator(const std::function<void(int)>& call, int limit) {
  RetryCounts counts;
  for (int retry = 0;; ++retry) {
    try {
      call(retry);
      return;
    } catch (const ex::Exception& e) {
      TOLV_LOG_ERROR("transfer failed, exception[%s], http status/curl[%d] [%s], retry[%d]",
                     e.getExceptionName().c_str(), e.getNetworkCode(), e.what(), retry);
      transferRetryCheck(e, counts);
      if (retry >= limit) throw;
      retryBackOff(exponential_retry_seconds(static_cast<unsigned>(retry)));
    } catch (const std::exception& e) {
      TOLV_THROW(ex::Exception, "transfer failed, unkown exception, [%s], retry[%d]", e.what(), retry);
    } catch (...) {
      TOLV_THROW(ex::Exception, "transfer failed, unkown exception, retry[%d]", retry);
    }
  }
}

void korviServiceRetryDecorator(RestClient::Request& request,
                                const std::function<void(int, const RestClient::Request&)>& call, int limit) {
  stampTransaction(request);
  const uint32_t shutdownLimit = podShutdownLimit();
  uint32_t sleptForShutdown = 0;
  RetryCounts counts;
  for (int retry = 0;; ++retry) {
    request.headers["Umbrixa-Retry-Count"] = std::to_string(retry);
    try {
      if (gIsServiceTransferAborted.load()) TOLV_THROW(ex::Cancel, "action is aborted");
      call(retry, request);
      return;
    } catch (const ex::server::PodShutdown&) {
      // A service instance going away: wait it out apart from the limit and the counts.
      if (sleptForShutdown >= shutdownLimit) throw;
      const unsigned seconds = exponential_retry_seconds(static_cast<unsigned>(retry));
      retryBackOff(seconds);
      sleptForShutdown += seconds;
    } catch (const ex::Exception& e) {
      TOLV_LOG_ERROR("transfer failed, exception[%s], http status/curl[%d] [%s], retry[%d] maxRetry[%d]",
                     e.getExceptionName().c_str(), e.getNetworkCode(), request.secrets.text(e.what()).c_str(), retry,
                     limit);
      korviServiceRetryCheck(e, counts);
      if (retry >= limit) throw;
      retryBackOff(exponential_retry_seconds(static_cast<unsigned>(retry)));
      sleptForShutdown = 0;
    } catch (const std::exception& e) {
      TOLV_THROW(ex::Exception, "transfer failed, unkown exception, [%s], retry[%d]", e.what(), retry);
    } catch (...) {
      TOLV_THROW(ex::Exception, "transfer failed, unkown exception, retry[%d]", retry);
    }
  }
}

void korviServiceRetryByErrorParamsDecorator(RestClient::Request& request,
                                             const std::function<void(int, const RestClient::Request&)>& call,
                                             int limit) {
  stampTransaction(request);
  RetryCounts counts;
  for (int retry = 0;; ++retry) {
    request.headers["Umbrixa-Retry-Count"] = std::to_string(retry);
    try {
      call(retry, request);
      return;
    } catch (const ex::Exception& e) {
      TOLV_LOG_ERROR("tranfer failed, exception[%s], http status/curl[%d] [%s], retry[%d]",
                     e.getExceptionName().c_str(), e.getNetworkCode(), request.secrets.text(e.what()).c_str(), retry);
      korviServiceRetryCheck(e, counts);
      if (retry >= limit) throw;
      unsigned seconds = exponential_retry_seconds(static_cast<unsigned>(retry));
      try {
        const Json::Value params = e.getErrorParams();
        if (params.isObject() && params.isMember("retry_sleep_time")) {
          // The server's wish, within what one sleep can take: any number beyond the cap, even
          // one no 32-bit value holds, waits the cap.
          const Json::Value& wish = params["retry_sleep_time"];
          seconds = fmt::as_double(wish) >= MAX_SERVER_RETRY_SLEEP_SECONDS ? MAX_SERVER_RETRY_SLEEP_SECONDS
                                                                           : fmt::as_uint(wish);
        }
      } catch (const std::exception&) {
        // An unreadable wish: keep the back-off table.
      }
      retryBackOff(seconds);
    } catch (const std::exception& e) {
      TOLV_THROW(ex::Exception, "transfer failed, unkown exception, [%s], retry[%d]", e.what(), retry);
    } catch (...) {
      TOLV_THROW(ex::Exception, "transfer failed, unkown exception, retry[%d]", retry);
    }
  }
}

bool pollingRetryDecorator(const std::function<bool(int)>& poll, int limit) {
  for (int retry = 0; retry < limit; ++retry) {
    if (poll(retry)) return true;
    TOLV_LOG_INFO("polling failed, retry[%d] retryCount[%d]", retry, limit);
    retryBackOff(exponential_retry_seconds(static_cast<unsigned>(retry)));
  }
  TOLV_THROW(ex::PollingTimeout, "polling too many time maxRetry[%d]", limit);
}

template <class T>
T randomNum(T low, T high) {
  std::random_device device("/dev/urandom");
  std::mt19937 engine(device());
  std::uniform_int_distribution<T> distribution(low, high);
  return distribution(engine);
}

template unsigned randomNum<unsigned>(unsigned, unsigned);

}  // namespace tolvkit
