// Who besides its owner may change a file or folder: the one judgement of "only root or this process's user can
// have written this" that privileged code makes before it reads, trusts or writes what it finds. Permissions are
// the platform's (mode bits and ACLs): core/lib/platform/linux/change_rights.cpp is Linux's. Stateless; safe from
// any thread; never throws.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace tolvkit {

enum class Changers {
  kOwnerOnly,     // only root and the effective user may change it
  kAnotherOwner,  // it belongs to a user who is neither
  kOthersWrite,   // its mode or access ACL lets another user or group write it (for a folder: add or rename names)
  kInherited,     // only a folder's default ACL lets another user or group write what is made in it
  kUnknown,       // its ACL could not be read or is not understood
};

struct ChangeRights {
  Changers who = Changers::kUnknown;
  // "" for kOwnerOnly, else how, for a refusal: "user 65534's", "mode 0777", "its access ACL lets user 65534
  // write", "its default ACL lets user 65534 write what is made in it", "its ACL cannot be read: <reason>".
  std::string why;
};

// Judges the node open at `fd`, `st` being its fstat. Owners root and the effective user are trusted, and so is
// group 0 (root's group) where the mode or an ACL lets it write. Named users and groups of the access ACL count as
// far as its mask lets them; a folder's default ACL, which what is made in it inherits, counts when a named user
// or group other than those, or every other user, may write there. `fd` must be open for reading or be a folder
// (a descriptor opened with O_PATH cannot show its ACL).
ChangeRights changeRights(int fd, const struct stat& st);

}  // namespace tolvkit
