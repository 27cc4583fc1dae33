#include <korvi-daemon/platform/access_acl.h>

#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace Platform {

namespace {

// The kernel's POSIX ACL extended attribute: a version word, then tag, permission and id per entry.
constexpr const char* kAccessAclName = "system.posix_acl_access";
constexpr uint32_t kAclVersion = 2;
constexpr uint16_t kTagUser = 0x02;
constexpr uint16_t kTagGroup = 0x08;
constexpr uint16_t kTagMask = 0x10;
constexpr uint16_t kWrite = 0x02;
constexpr size_t kHeaderSize = 4;
constexpr size_t kEntrySize = 8;

}  // namespace

AclWrite othersMayWriteByAcl(int fd, uid_t trusted) {
  std::vector<unsigned char> acl(kHeaderSize + 64 * kEntrySize);
  const ssize_t size = ::fgetxattr(fd, kAccessAclName, acl.data(), acl.size());
  if (size < 0) return errno == ENODATA || errno == ENOTSUP ? AclWrite::kNoOther : AclWrite::kUnreadable;
  uint32_t version = 0;
  std::memcpy(&version, acl.data(), sizeof version);
  if (static_cast<size_t>(size) < kHeaderSize || (static_cast<size_t>(size) - kHeaderSize) % kEntrySize != 0 ||
      version != kAclVersion) {
    errno = EINVAL;
    return AclWrite::kUnreadable;
  }
  bool maskWrites = true;
  bool namedWrites = false;
  for (size_t at = kHeaderSize; at < static_cast<size_t>(size); at += kEntrySize) {
    uint16_t tag = 0;
    uint16_t perm = 0;
    uint32_t id = 0;
    std::memcpy(&tag, &acl[at], sizeof tag);
    std::memcpy(&perm, &acl[at + 2], sizeof perm);
    std::memcpy(&id, &acl[at + 4], sizeof id);
    if (tag == kTagMask) maskWrites = (perm & kWrite) != 0;
    const bool other = (tag == kTagUser && id != 0 && id != trusted) || (tag == kTagGroup && id != 0);
    if (other && (perm & kWrite) != 0) namedWrites = true;
  }
  return namedWrites && maskWrites ? AclWrite::kOther : AclWrite::kNoOther;
}

}  // namespace Platform
