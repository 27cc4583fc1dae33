// Whether a name still leads to a file already open: what a process judged on its descriptor holds for
// the name only while the two are one file. Stateless; safe from any thread; never throws.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

namespace tolvkit {

// Whether `a` and `b` describe one file: the same device and inode.
bool isSameFile(const struct stat& a, const struct stat& b);

// Where the entry `name` of the folder `dirFd` (AT_FDCWD: `name` as a path) leads, next to the file open at
// `fd`. A link at the name is never followed: it is a file of its own, never its target.
enum class NameLeads {
  kToIt,       // the name is the open file's
  kElsewhere,  // another file, a link, a node put at the name since
  kNowhere,    // nothing at the name (removed, or a folder on the way is gone); errno ENOENT or ENOTDIR
  kUnknown,    // `fd` or the name could not be looked at; errno says why
};
NameLeads whereNameLeads(int dirFd, const std::string& name, int fd);

// whereNameLeads(AT_FDCWD, path, fd) == NameLeads::kToIt.
bool nameLeadsTo(const std::string& path, int fd);

}  // namespace tolvkit
