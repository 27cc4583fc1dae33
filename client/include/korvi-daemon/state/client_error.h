// The codes with which the daemon tells the desktop app why something failed: the "error"."code"
// of a local reply and the stored service stop code. The app maps each number to its own message,
// so the numbers never change.
#pragma once

#include <cstdint>

namespace AgentBackup {

enum ClientError : int32_t {
  // As a stop code: the notification channel cannot be set up; as a reply: a local setting
  // could not be stored.
  CLIENT_ERROR_LOCAL_SETUP = 3,
  CLIENT_ERROR_GENERAL = 4,
  // The service forbade the request (HTTP 403); also a local request the caller may not make.
  CLIENT_ERROR_FORBIDDEN = 7,
  CLIENT_ERROR_CERTIFICATE = 8,  // the server certificate failed verification twice
  CLIENT_ERROR_DEVICE_REMOVED = 9,
  CLIENT_ERROR_TOKEN_NOT_FOUND = 10,
  CLIENT_ERROR_UNAUTHORIZED = 15,            // account suspended or HTTP 401; for a sign-in, the token was refused
  CLIENT_ERROR_TIME_SKEW = 16,               // never a stop code
  CLIENT_ERROR_ENCRYPTION_KEY_NOT_SET = 17,  // the reply also carries "base_url"
  CLIENT_ERROR_NO_KEY_PAIR = 18,             // the reply also carries "base_url"
  CLIENT_ERROR_NO_CONNECTION = 19,           // no connection, or timed out after the retries
  CLIENT_ERROR_INVALID_BACKUP_ROLE = 25,
};

// True for the codes that stop the service until the user reconnects.
constexpr bool isStopCode(int32_t code) {
  switch (code) {
    case CLIENT_ERROR_LOCAL_SETUP:
    case CLIENT_ERROR_FORBIDDEN:
    case CLIENT_ERROR_DEVICE_REMOVED:
    case CLIENT_ERROR_TOKEN_NOT_FOUND:
    case CLIENT_ERROR_UNAUTHORIZED:
    case CLIENT_ERROR_INVALID_BACKUP_ROLE: return true;
    default: return false;
  }
}

}  // namespace AgentBackup
