/*
 * Reads the kernel's mountinfo text into entries and answers two questions from them: which of the
 * caller's mounts lie in given folders, and which other processes keep a matching mount in a mount
 * namespace of their own. mountTable does the parsing for both. The search for holders walks
 * /proc, reads one table per namespace and returns a list, which describeHolders turns into a
 * message.
 */
#include <tolvkit/testing/mount_table.h>

#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include <tolvkit/platform/process_table.h>

namespace tolvkit::testing {

namespace {

// The mountinfo form of a path: blank, tab, newline and backslash as octal escapes.
std::string unescapeMountPath(const std::string& text) {
  std::string path;
  for (size_t i = 0; i < text.size(); ++i) {
    // The search gives the first character from i + 1 on that is no octal digit, or npos, the
    // largest value, so an escape at the very end counts too. In a\040b the backslash is at 1 and
    // that character at 5, which is 1 + 4: 040 becomes 32, a blank.
    const bool octal = text[i] == '\\' && i + 3 < text.size() && text.find_first_not_of("01234567", i + 1) >= i + 4;
    if (octal) {
      path += static_cast<char>(std::stoi(text.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      path += text[i];
    }
  }
  return path;
}

bool atOrBelow(const std::string& path, const std::vector<std::string>& folders) {
  // The added slash keeps /mnt/ab from passing as below /mnt/a.
  return std::any_of(folders.begin(), folders.end(),
                     [&](const std::string& folder) { return path == folder || path.rfind(folder + "/", 0) == 0; });
}

std::string mountNamespaceOf(const std::string& pid) {
  // Equal link texts mean the same mount namespace; an empty result means the link could not be
  // read, as when the process has ended.
  std::error_code error;
  const std::filesystem::path link = std::filesystem::read_symlink("/proc/" + pid + "/ns/mnt", error);
  return error ? "" : link.string();
}

}  // namespace

unsigned long long MountEntry::device() const { return ::makedev(major, minor); }

std::vector<MountEntry> mountTable(int pid) {
  std::vector<MountEntry> table;
  const std::string file =
      pid == 0 ? std::string("/proc/self/mountinfo") : "/proc/" + std::to_string(pid) + "/mountinfo";
  std::ifstream in(file);
  // The caller's own table is always there: one that cannot be read is no empty table. Another process may be gone.
  if (!in && pid == 0) throw std::runtime_error("cannot read the mount table " + file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    MountEntry entry;
    std::string device, root, point, word;
    if (!(fields >> entry.id >> entry.parent >> device >> root >> point)) continue;
    const size_t colon = device.find(':');
    if (colon == std::string::npos) continue;
    entry.major = static_cast<unsigned>(std::stoul(device.substr(0, colon)));
    entry.minor = static_cast<unsigned>(std::stoul(device.substr(colon + 1)));
    // Decoded only after the split at blanks, or a blank inside a path would break it in two.
    entry.root = unescapeMountPath(root);
    entry.point = unescapeMountPath(point);
    // Optional fields up to "-", then the type and the source.
    while (fields >> word && word != "-") {}
    std::string source;
    fields >> entry.type >> source;
    entry.source = unescapeMountPath(source);
    table.push_back(entry);
  }
  return table;
}

std::vector<std::string> mountsBelow(const std::vector<std::string>& folders) {
  // Path length can stand for depth in the sort below: a mount inside another has the longer path,
  // as /a/b/c against /a/b.
  std::vector<std::string> mounts;
  for (const MountEntry& entry : mountTable()) {
    if (atOrBelow(entry.point, folders)) mounts.push_back(entry.point);
  }
  // Deepest first, so that a mount inside another goes before it.
  std::stable_sort(mounts.begin(), mounts.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  mounts.erase(std::unique(mounts.begin(), mounts.end()), mounts.end());
  return mounts;
}

std::vector<MountHolder> mountHoldersElsewhere(const std::function<bool(const MountEntry&)>& holds) {
  std::vector<MountHolder> holders;
  // Starting with the caller's own namespace passes over its processes; in any other, the first
  // process met speaks for the rest.
  std::set<std::string> seen{mountNamespaceOf("self")};
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string space = mountNamespaceOf(pid);
    if (space.empty() || !seen.insert(space).second) continue;
    for (const MountEntry& mount : mountTable(std::stoi(pid))) {
      if (!holds(mount)) continue;
      holders.push_back(
          {std::stoi(pid), platform::systemProcessTable().commandName(std::stoi(pid)).value_or("?"), mount.point});
      break;
    }
  }
  return holders;
}

std::string describeHolders(const std::vector<MountHolder>& holders) {
  std::string text;
  for (const MountHolder& holder : holders) {
    if (!text.empty()) text += "; ";
    text += "held by process " + std::to_string(holder.pid) + " (" + holder.command +
            "), whose mount namespace keeps " + holder.point + ": end it (kill " + std::to_string(holder.pid) + ")";
  }
  return text;
}

}  // namespace tolvkit::testing
