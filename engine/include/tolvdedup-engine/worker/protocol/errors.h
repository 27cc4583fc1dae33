// Error functions shared by the worker's sessions, its framing and its clients.
#pragma once

#include <string>

namespace boost::system {
class error_code;
}

namespace Json {
class Value;
}

namespace tolvkit::exception {
class Exception;
}

namespace DedupEngine::Worker {

// Returns on success; otherwise raises by errno name: Disconnect "disconnect. err[..]"
// (ENOENT or end of stream, EPIPE, ENETDOWN, ENETUNREACH, ENETRESET, ECONNABORTED,
// ECONNRESET), FailedConnect "failed to connect. err[..]" (ECONNREFUSED), else
// DedupException "failed to access socket. err[%d], msg:[%s]".
void check_socket_err(const boost::system::error_code& ec);
// check_socket_err for an errno value.
void check_socket_errno(int err);

// Returns on success; value 2 (the peer closed) raises Disconnect "error: [..]", any other
// failure DedupException "error: [..]".
void check_error_during_parsing_cmd(const boost::system::error_code& ec);

// Marks an exception's parameters as not fatal to the worker.
void setNoneFatal(Json::Value& params);
// False only when the parameters hold "none_fatal_error" as the boolean true.
bool isFatalErr(const tolvkit::exception::Exception& e);

// Returns for an empty text or an empty JSON value; raises DedupException
// "parse err json faield [..]" for text that is not JSON; else raises the exception the
// JSON describes.
void throwIfErr(const std::string& err);

}  // namespace DedupEngine::Worker
