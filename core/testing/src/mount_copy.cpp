#include <tolvkit/testing/mount_copy.h>

namespace tolvkit::testing {

std::vector<std::string> inMountCopyHolding(const std::string& held, const std::vector<std::string>& command) {
  // Field 5 of a mountinfo line is the mount point (octal escapes for blanks), and after the "-" come the type and
  // the source. Deepest first; printf %b turns the escapes back into characters.
  const std::string script =
      "awk '{ for (i = 7; $i != \"-\"; ++i) ; if ($(i + 2) ~ /^\\/dev\\/loop/ || $(i + 1) ~ /^fuse/) print $5 }' "
      "/proc/self/mountinfo | sort -r | while IFS= read -r escaped; do "
      "mount_point=$(printf '%b' \"$escaped\"); "
      "case $mount_point in \"$1\" | \"$1\"/*) ;; *) /usr/bin/umount -l -- \"$mount_point\" 2> /dev/null ;; esac; "
      "done; shift; exec \"$@\"";
  std::vector<std::string> argv = {
      "/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh", held};
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

}  // namespace tolvkit::testing
