// Turns the outcome of one REST request into an exception of the shared family, so
// every caller (and the retry policy) meets one vocabulary of failures.
#pragma once

#include <tolvkit/transfer_agent/restclient/connection.h>

namespace tolvkit {

// Returns for a completed exchange with a status from 200 to 299; throws otherwise.
// Every exception carries error code 0 and, as network code, response.code.
//
// Failed transfer (info.lastRequest.curlCode != 0): message
//   "transfer failed url[<url>], total time [<s>], detail[<curl detail>], curl=[<code>/<body>]"
// with class NoSuchAddress (6), RequestTimeout (7, 18, 28, 35, 52, 55, 56, 81),
// NoSpace (23) or NetworkError (anything else, also -1 for codes above 99).
//
// Error status: a body that is a JSON object with a "name" raises that class (through
// throwFromJson) with the body's error code and parameters and the message
// "<error_msg>; transfer failed url[<url>], total time [<s>]". Any other body gives
//   "transfer failed url[<url>], total time [<s>], http status=[<status>/<body>]"
// with BadRequest (400, 422), Unauthorized (401), TimeSkewError / AccountSuspended /
// NoPerm (403: body holds "invalid date string" / "public key is in blacklist" /
// neither), NotFound (404), RequestTimeout (408), NoQuota (413 with "Upload exceeds
// quota", 507), TooManyRequests (429), ServerInternalError (500), ServiceUnavailable
// (503), NetworkError (anything else, 1xx and 3xx included).
//
// The URL is the connection's redacted one: no token-like query value is in a message.
void checkTransferResponse(const RestClient::Connection::Info& info, const RestClient::Response& response);

}  // namespace tolvkit
