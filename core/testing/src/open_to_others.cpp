/*
 * Lists the entries at and under a root on which group or others have some permission bit, one
 * line of path and octal mode each, and gives an empty text when it finds none.
 */
#include <tolvkit/testing/open_to_others.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace tolvkit::testing {

namespace {

std::string lineIfOpen(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "";  // gone while listed
  // Linux shows symbolic links with mode 777 whatever they point to, so they would all be listed.
  if (S_ISLNK(st.st_mode) || (st.st_mode & (S_IRWXG | S_IRWXO)) == 0) return "";
  char mode[16];
  std::snprintf(mode, sizeof(mode), "%o", static_cast<unsigned>(st.st_mode & 07777));
  return path + " " + mode + "\n";
}

}  // namespace

std::string openToOthers(const std::string& root) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (!fs::exists(fs::symlink_status(root, error))) return root + " missing";
  std::string found = lineIfOpen(root);
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
  for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
    found += lineIfOpen(it->path().string());
  }
  // A walk cut short is reported, since its partial list could pass for a full one.
  if (error) found += root + " not walked: " + error.message() + "\n";
  return found;
}

}  // namespace tolvkit::testing
