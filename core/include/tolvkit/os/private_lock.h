// Taking a lock file that other users could once open. A lock is a file's: whoever kept a descriptor of
// it from the time it was open to them can hold its lock for ever, and would stop every process that
// waits for it. Such a file is given up for a new one that only its owner's processes can ever open.
#pragma once

#include <chrono>
#include <memory>

#include <tolvkit/path/path.h>
#include <tolvkit/scoped_resource/scoped_flock.h>

namespace tolvkit::os {

// Takes `operation` (LOCK_SH or LOCK_EX) on the existing lock file `path`, in a folder that only its
// owner may change, as lockWithin does; every process that takes this lock takes it so. A file that
// others may have opened (group or other bits, or a renewal of it cut short: isRenewalPending) is
// first replaced, whoever holds it: a new empty private file, locked before it takes the name in one
// step with the old one, which is then removed. The owner's processes that find one file to replace
// take turns by a lock on "<path>.renewing", a private file beside it that only they open (waiting as
// lockWithin does, and removed after each turn): the first gives the name its new file, the others
// find it given and wait for that one, as for any lock; no one waits for a holder of the old file. A
// replacement killed half-way leaves an unused "<path>.renew-XXXXXX" or "<path>.renewing".
// FileNotExist when the file is missing; Locked as lockWithin after `bound`; other failures by errno.
std::unique_ptr<ScopedFlock> lockPrivately(const Path& path, int operation, std::chrono::milliseconds bound);

// As lockPrivately, for a folder where others may also put names: `file` is the descriptor the caller opened
// read-write at `path` and judged to be the owner's own regular file (openOwnFile), and the name is never
// opened again. It is that descriptor that is locked (waiting as lockWithin(ScopedFd) does) unless the file is
// open to others; its replacement is made and locked through a descriptor of its own before it takes the name, in
// the same turns (a name planted at "<path>.renewing" is removed unopened, as openOwnFile does). Null when the name no
// longer leads to the file locked, once it is locked (a link or another file was put there, or a fellow process
// replaced it first): the caller opens and judges the name again. In such a folder nothing but the owner's own file is
// ever locked or written; that the file locked keeps the name, so that others who lock it wait, still needs a folder
// only its owner may change. Locked after `bound`; other failures by errno.
std::unique_ptr<ScopedFlock> lockPrivately(const Path& path, ScopedFd file, int operation,
                                           std::chrono::milliseconds bound);

}  // namespace tolvkit::os
