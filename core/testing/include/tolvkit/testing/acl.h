// Test helper: real POSIX ACLs, set through libacl as the platform layer reads them.
#pragma once

#include <string>

namespace tolvkit::testing {

// Sets the ACL of `path` from its short text form ("u::rwx,u:65534:rwx,g::r-x,m::rwx,o::r-x"): the access ACL,
// or with `asDefault` the default ACL of a folder, which what is made in it inherits. Throws std::runtime_error
// naming the path and the text when the text is not an ACL or the file system refuses it.
void setAcl(const std::string& path, const std::string& text, bool asDefault = false);

}  // namespace tolvkit::testing
