/*
 * Replaces the access or default ACL of a path with one parsed from text, and reports a bad text
 * or a refused change as std::runtime_error.
 */
#include <tolvkit/testing/acl.h>

#include <sys/acl.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tolvkit::testing {

void setAcl(const std::string& path, const std::string& text, bool asDefault) {
  const acl_t acl = ::acl_from_text(text.c_str());
  if (acl == nullptr) throw std::runtime_error("not an ACL: '" + text + "'");
  const int set = ::acl_set_file(path.c_str(), asDefault ? ACL_TYPE_DEFAULT : ACL_TYPE_ACCESS, acl);
  // Kept before acl_free runs, since that call may change errno and the message below needs the
  // original reason.
  const int error = errno;
  ::acl_free(acl);
  if (set != 0) {
    throw std::runtime_error("cannot set the " + std::string(asDefault ? "default" : "access") + " ACL '" + text +
                             "' of '" + path + "': " + std::strerror(error));
  }
}

}  // namespace tolvkit::testing
