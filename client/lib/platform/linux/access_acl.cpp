#include <korvi-daemon/platform/access_acl.h>

#include <acl/libacl.h>
#include <sys/acl.h>

#include <cerrno>
#include <memory>

namespace Platform {

namespace {

struct AclFree {
  void operator()(void* p) const { ::acl_free(p); }
};
using AclHandle = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

bool grantsWrite(acl_entry_t entry) {
  acl_permset_t perms = nullptr;
  return ::acl_get_permset(entry, &perms) == 0 && ::acl_get_perm(perms, ACL_WRITE) == 1;
}

// Whether an entry grants rights to a named user or group other than root and `trusted`.
bool namesOther(acl_entry_t entry, acl_tag_t tag, uid_t trusted) {
  if (tag != ACL_USER && tag != ACL_GROUP) return false;
  std::unique_ptr<void, AclFree> qualifier(::acl_get_qualifier(entry));
  if (!qualifier) return true;  // unknown whom it names: taken as another's
  const id_t id = *static_cast<id_t*>(qualifier.get());
  return id != 0 && (tag == ACL_GROUP || id != trusted);
}

}  // namespace

AclWrite othersMayWriteByAcl(int fd, uid_t trusted) {
  // Only an extended ACL holds named entries; the minimal one is the mode bits themselves.
  const int extended = ::acl_extended_fd(fd);
  if (extended == 0 || (extended < 0 && errno == ENOTSUP)) return AclWrite::kNoOther;
  if (extended < 0) return AclWrite::kUnreadable;
  const AclHandle acl(::acl_get_fd(fd));
  if (!acl) return AclWrite::kUnreadable;
  bool maskWrites = true;
  bool namedWrites = false;
  acl_entry_t entry = nullptr;
  for (int got = ::acl_get_entry(acl.get(), ACL_FIRST_ENTRY, &entry); got == 1;
       got = ::acl_get_entry(acl.get(), ACL_NEXT_ENTRY, &entry)) {
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    if (::acl_get_tag_type(entry, &tag) != 0) return AclWrite::kUnreadable;
    if (tag == ACL_MASK) maskWrites = grantsWrite(entry);
    if (namesOther(entry, tag, trusted) && grantsWrite(entry)) namedWrites = true;
  }
  return namedWrites && maskWrites ? AclWrite::kOther : AclWrite::kNoOther;
}

}  // namespace Platform
