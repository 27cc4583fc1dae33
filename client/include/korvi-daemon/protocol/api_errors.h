// The cloud API client's error families (with the agent's own, utility/agent_errors.h), the mapping
// of failed replies onto them, and the JSON form of a request or reply that the HTTP errors carry.
//
// Every mapping function throws or returns; none logs. Messages taken from the service's reply are
// used literally (never as a format). Thread-safe: nothing here keeps state.
#pragma once

#include <json/value.h>

#include <korvi-daemon/protocol/http_types.h>
#include <korvi-daemon/utility/agent_errors.h>

namespace Korvi::Http {

// Errors of one exchange. Constructors as the root's: (code, params, format...), (params,
// format...), (format...).
KORVI_DECLARE_FAMILY();
// Raised by throwHttpError, one per status.
KORVI_DECLARE_EXCEPTION(BadRequest, Exception);           // 400
KORVI_DECLARE_EXCEPTION(Unauthorized, Exception);         // 401
KORVI_DECLARE_EXCEPTION(Forbidden, Exception);            // 403
KORVI_DECLARE_EXCEPTION(NotFound, Exception);             // 404
KORVI_DECLARE_EXCEPTION(MethodNotAllow, Exception);       // 405
KORVI_DECLARE_EXCEPTION(Conflict, Exception);             // 409
KORVI_DECLARE_EXCEPTION(InternalServerError, Exception);  // 500
KORVI_DECLARE_EXCEPTION(NotImplement, Exception);         // 501
KORVI_DECLARE_EXCEPTION(BadGateway, Exception);           // 502
KORVI_DECLARE_EXCEPTION(ServiceUnavailable, Exception);   // 503
KORVI_DECLARE_EXCEPTION(GatewayTimeout, Exception);       // 504
// Raised by the facade when the sender fails (-1, -3, -2).
KORVI_DECLARE_EXCEPTION(ConnectionError, Exception);
KORVI_DECLARE_EXCEPTION(OperationTimedout, Exception);
KORVI_DECLARE_EXCEPTION(VerifyPeerCertificate, Exception);
// A reply that lacks what its caller needs.
KORVI_DECLARE_EXCEPTION(ResponseError, Exception);

}  // namespace Korvi::Http

namespace Korvi::Authentication {

KORVI_DECLARE_FAMILY();
KORVI_DECLARE_EXCEPTION(RoleInvalid, Exception);
KORVI_DECLARE_EXCEPTION(TimeSkew, Exception);

}  // namespace Korvi::Authentication

namespace Korvi {

// {"base_url", "path", "method" (number), "payload", "proxy" (without its password), and, when not
// empty, "queries" (last value of a repeated name), "headers", "cookies"}. Secret values (session and
// agent tokens, cookies, signature, and members such as "token" or "private_key" of the payload)
// are masked: the form ends up in error reports and logs.
Json::Value jsonify(const Http::Request& request);
// {"data", "code", and, when not empty, "cookies" (array) and "headers"}, masked the same way.
Json::Value jsonify(const Http::Response& response);

// Throws the class of `status` (400, 401, 403, 404, 405, 409, 500 to 504) with the status as code
// and jsonify(request) as parameters; for 400, 404 and 500 a recognised service error of the reply
// wins (throwResponseError), for 403 also a recognised refusal (throwAuthenticationError). Returns
// for any other status.
void throwHttpError(Http::Code status, const Http::Request& request, const Http::Response& response);
// Throws when the reply's data is a recognised service error ("service" and "error_code").
void throwResponseError(const Http::Response& response);
// Throws TimeSkew or tolvkit::exception::AccountSuspended when the reply's "message" says so.
void throwAuthenticationError(Http::Code status, const Http::Response& response);

}  // namespace Korvi
