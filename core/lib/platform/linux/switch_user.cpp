// Taking another user's identity in a forked child on Linux: setgroups, setresgid and setresuid
// set every id at once, so a child cannot regain the parent's privileges afterwards.
#include <tolvkit/platform/process_table.h>

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace tolvkit::platform {

int switchUserForExec(unsigned uid, unsigned gid, const unsigned* groups, size_t groupCount, int* failedStep) {
  static_assert(sizeof(gid_t) == sizeof(unsigned), "group ids pass through as unsigned");
  *failedStep = 1;
  if (::setgroups(groupCount, reinterpret_cast<const gid_t*>(groups)) != 0) return -1;
  if (::setresgid(gid, gid, gid) != 0) return -1;
  gid_t rg = 0, eg = 0, sg = 0;
  if (::getresgid(&rg, &eg, &sg) != 0) return -1;
  if (rg != gid || eg != gid || sg != gid) {
    errno = EPERM;
    return -1;
  }
  *failedStep = 2;
  if (::setresuid(uid, uid, uid) != 0) return -1;
  uid_t ru = 0, eu = 0, su = 0;
  if (::getresuid(&ru, &eu, &su) != 0) return -1;
  // Regaining root must fail once a non-root identity was taken.
  if (ru != uid || eu != uid || su != uid || (uid != 0 && ::setuid(0) == 0)) {
    errno = EPERM;
    return -1;
  }
  *failedStep = 0;
  return 0;
}

std::vector<unsigned> userGroupIds(const std::string& user, unsigned gid) {
  int count = 32;
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::vector<gid_t> ids(static_cast<size_t>(count));
    int n = count;
    if (::getgrouplist(user.c_str(), gid, ids.data(), &n) >= 0) {
      std::vector<unsigned> out{gid};
      for (int i = 0; i < n; ++i)
        if (ids[static_cast<size_t>(i)] != gid) out.push_back(ids[static_cast<size_t>(i)]);
      return out;
    }
    count = n > count ? n : count * 2;
  }
  return {gid};
}

}  // namespace tolvkit::platform
