// What a folder's access ACL grants beyond its mode bits: named users and groups whose rights the group bits, the
// ACL's mask then, do not show by themselves. Stateless; safe from any thread. Not a seam: tests set real ACLs.
#pragma once

#include <sys/types.h>

namespace Platform {

enum class AclWrite {
  kNoOther,     // no ACL, or none that lets a user or group other than `trusted` and root's write
  kOther,       // a named user or group other than those may write (the mask lets them)
  kUnreadable,  // the ACL could not be read or is not understood; errno says why
};

// Judges the access ACL of the folder open at `fd`.
AclWrite othersMayWriteByAcl(int fd, uid_t trusted);

}  // namespace Platform
