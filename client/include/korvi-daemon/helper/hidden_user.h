// The hidden backup user "_tolvernkorvibackup" as the daemon sees it: the key that protects its
// password and the check that its stored password still logs it on. The user itself and its
// password file (working space "en": 12-byte nonce, cipher text, 16-byte tag of AES-128-GCM) are
// made by the service-control program. Stateless; safe from any thread.
#pragma once

#include <string>

namespace Helper {

extern const char* const kHiddenUserName;

// The 16-byte key of the hidden user's password: the raw MD5 of a fixed text, the Mac's serial
// number (DeviceInfo::getUuid) and another fixed text. Built on every call, never stored.
std::string hiddenUserPasswordKey();

// Reads and decrypts the password file at `passwordFile`, then logs the hidden user on with it
// (Platform::currentUserLogon). False after "Failed to load hidden user password" or "Failed to
// logon hidden user".
bool logonHiddenUser(const std::string& passwordFile);

}  // namespace Helper
