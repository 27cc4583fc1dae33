// The questions about the Mac's privacy settings and user accounts that the daemon settles
// before it backs up volumes or changes a user's secure token.
//
// Full Disk Access is read from the system's privacy database (one SELECT); the account
// questions run dseditgroup and fdesetup. Free functions without state: any thread may call
// them; the account checks block while the tool runs. None throws; failures are logged and
// end in the negative answer.
#pragma once

#include <string>

// Whether the daemon holds Full Disk Access. True when the privacy database does not exist
// (nothing to check); false when it exists but cannot be read.
bool checkFullDiskAccess();

// Whether the privacy database at `databasePath` allows the daemon's app bundle `service`
// (its row holds auth_value 2). Only the first row counts; nothing is written.
bool serviceHasPermission(const std::string& databasePath, const std::string& service);

// Whether the user must grant Full Disk Access before volumes can be backed up: never before
// macOS 13; from 13 on, when the daemon lacks it.
bool needAllowFullDiskAccess();

// 0 when `user` is a member of the group admin, -2 when there is no such user, -3 when the
// user is not a member, -1 on any other outcome.
int checkAdminUser(const std::string& user);

// Whether `user` (short name, exact) is in the FileVault user list.
bool checkFileVault(const std::string& user);
