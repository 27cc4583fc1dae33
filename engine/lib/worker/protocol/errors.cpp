#include <tolvdedup-engine/worker/protocol/errors.h>

#include <cerrno>

#include <json/value.h>
#include <boost/system/error_code.hpp>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/json.h>

#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine::Worker {

namespace ex = tolvkit::exception;

namespace {
constexpr const char* kNoneFatal = "none_fatal_error";
}

void check_socket_err(const boost::system::error_code& ec) {
  if (!ec) return;
  const std::string msg = ec.message();
  switch (ec.value()) {
    case ENOENT:  // also the socket library's end of stream
    case EPIPE:
    case ENETDOWN:
    case ENETUNREACH:
    case ENETRESET:
    case ECONNABORTED:
    case ECONNRESET: TOLV_THROW(ex::Disconnect, "disconnect. err[%s]", msg.c_str());
    case ECONNREFUSED: TOLV_THROW(ex::DedupEngine::FailedConnect, "failed to connect. err[%s]", msg.c_str());
    default:
      TOLV_THROW(ex::DedupEngine::DedupException, "failed to access socket. err[%d], msg:[%s]", ec.value(),
                 msg.c_str());
  }
}

void check_socket_errno(int err) { check_socket_err(boost::system::error_code(err, boost::system::system_category())); }

void check_error_during_parsing_cmd(const boost::system::error_code& ec) {
  if (!ec) return;
  if (ec.value() == 2) TOLV_THROW(ex::Disconnect, "error: [%s]", ec.message().c_str());
  TOLV_THROW(ex::DedupEngine::DedupException, "error: [%s]", ec.message().c_str());
}

void setNoneFatal(Json::Value& params) { params[kNoneFatal] = true; }

bool isFatalErr(const ex::Exception& e) {
  const Json::Value params = e.getErrorParams();
  if (!params.isObject() || !params.isMember(kNoneFatal)) return true;
  const Json::Value& flag = params[kNoneFatal];
  return !(flag.isBool() && flag.asBool());
}

void throwIfErr(const std::string& err) {
  if (err.empty()) return;
  Json::Value value;
  try {
    value = tolvkit::fmt::to_json(err);
  } catch (...) {
    TOLV_THROW(ex::DedupEngine::DedupException, "parse err json faield [%s]", err.c_str());
  }
  if (value.empty()) return;
  ex::DedupEngine::throwDedupFromJson(value);
}

}  // namespace DedupEngine::Worker
