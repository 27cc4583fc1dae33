// Linux's judgement of change_rights.h: the mode bits, then the POSIX ACLs through libacl.
#include <tolvkit/fs/change_rights.h>

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <type_traits>

namespace tolvkit {

namespace {

struct AclFree {
  void operator()(void* p) const { ::acl_free(p); }
};
using AclHandle = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

std::string octal(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

bool grantsWrite(acl_entry_t entry) {
  acl_permset_t perms = nullptr;
  return ::acl_get_permset(entry, &perms) == 0 && ::acl_get_perm(perms, ACL_WRITE) == 1;
}

// Who the entry names when that is neither root, root's group nor `trusted`: "user N", "group N", "every other
// user"; "" for an entry that names none of those. `ownerGroup` is whom the owning group's entry stands for (0:
// none to judge); `withOthers` judges the others' entry too (a default ACL's: the mode's other bits judge it in an
// access ACL).
std::string otherNamed(acl_entry_t entry, acl_tag_t tag, uid_t trusted, gid_t ownerGroup, bool withOthers) {
  if (tag == ACL_OTHER) return withOthers ? "every other user" : "";
  if (tag == ACL_GROUP_OBJ) return ownerGroup != 0 ? "group " + std::to_string(ownerGroup) : "";
  if (tag != ACL_USER && tag != ACL_GROUP) return "";
  std::unique_ptr<void, AclFree> qualifier(::acl_get_qualifier(entry));
  if (!qualifier) return "an unknown user";  // unknown whom it names: taken as another's
  const id_t id = *static_cast<id_t*>(qualifier.get());
  if (id == 0 || (tag == ACL_USER && id == trusted)) return "";
  return (tag == ACL_USER ? "user " : "group ") + std::to_string(id);
}

// The first user or group other than the trusted ones that `acl` lets write, "" for none; false when an entry
// cannot be read. The mask limits all but the owner and the others.
bool firstOtherWriter(acl_t acl, uid_t trusted, gid_t ownerGroup, bool withOthers, std::string& writer) {
  bool maskWrites = true;
  std::string masked;
  acl_entry_t entry = nullptr;
  for (int got = ::acl_get_entry(acl, ACL_FIRST_ENTRY, &entry); got == 1;
       got = ::acl_get_entry(acl, ACL_NEXT_ENTRY, &entry)) {
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    if (::acl_get_tag_type(entry, &tag) != 0) return false;
    if (tag == ACL_MASK) maskWrites = grantsWrite(entry);
    if (!grantsWrite(entry)) continue;
    const std::string who = otherNamed(entry, tag, trusted, ownerGroup, withOthers);
    if (who.empty()) continue;
    if (tag == ACL_OTHER) {
      writer = who;
      return true;
    }
    if (masked.empty()) masked = who;
  }
  writer = maskWrites ? masked : "";
  return true;
}

ChangeRights unreadable(const char* which) {
  return {Changers::kUnknown, std::string("its ") + which + " ACL cannot be read: " + std::strerror(errno)};
}

}  // namespace

ChangeRights changeRights(int fd, const struct stat& st) {
  const uid_t self = ::geteuid();
  if (st.st_uid != self && st.st_uid != 0) return {Changers::kAnotherOwner, "user " + std::to_string(st.st_uid) + "'s"};
  // Only an extended access ACL names users and groups; then the group bits are its mask, judged entry by entry.
  const int extended = ::acl_extended_fd(fd);
  const bool noAcls = extended < 0 && errno == ENOTSUP;
  if (extended < 0 && !noAcls) return unreadable("access");
  if ((st.st_mode & S_IWOTH) != 0 || (extended != 1 && (st.st_mode & S_IWGRP) != 0 && st.st_gid != 0)) {
    return {Changers::kOthersWrite, "mode " + octal(st.st_mode)};
  }
  std::string writer;
  if (extended == 1) {
    const AclHandle acl(::acl_get_fd(fd));
    if (!acl || !firstOtherWriter(acl.get(), self, st.st_gid, false, writer)) return unreadable("access");
    if (!writer.empty()) return {Changers::kOthersWrite, "its access ACL lets " + writer + " write"};
  }
  // Most folders have no default ACL: its attribute says so without a name to read it by.
  const bool defaultAcl =
      S_ISDIR(st.st_mode) && !noAcls &&
      (::fgetxattr(fd, "system.posix_acl_default", nullptr, 0) >= 0 || (errno != ENODATA && errno != ENOTSUP));
  if (defaultAcl) {
    // libacl reads a default ACL by name only: the descriptor's own name in /proc is the folder itself.
    const std::string self_name = "/proc/self/fd/" + std::to_string(fd);
    const AclHandle acl(::acl_get_file(self_name.c_str(), ACL_TYPE_DEFAULT));
    if (!acl && errno != ENOTSUP) return unreadable("default");
    // What is made in it takes its group only where the folder is set-group-id.
    const gid_t inherited = (st.st_mode & S_ISGID) != 0 ? st.st_gid : 0;
    if (acl && !firstOtherWriter(acl.get(), self, inherited, true, writer)) return unreadable("default");
    if (!writer.empty()) return {Changers::kInherited, "its default ACL lets " + writer + " write what is made in it"};
  }
  return {Changers::kOwnerOnly, ""};
}

}  // namespace tolvkit
