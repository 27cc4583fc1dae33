// The APFS snapshot calls on a mounted volume: open of its mount point, create, rename,
// delete, list by name, and the blessed-snapshot lookup. Each takes a descriptor of (or the path to) the volume's mount
// point and reports like the system call it stands for: 0 or a count, or -1 with errno set.
#pragma once

#include <cstddef>
#include <string>

namespace Platform {

class ApfsSnapshots {
 public:
  // The blessed-snapshot lookup record: zero-filled by the caller; after a successful lookup
  // the 8 bytes at kLookupValueOffset are non-zero when the volume has a blessed snapshot,
  // whose name is the zero-terminated text at kLookupNameOffset.
  static constexpr size_t kLookupRecordSize = 288;
  static constexpr size_t kLookupValueOffset = 24;
  static constexpr size_t kLookupNameOffset = 32;
  // The buffer size the listing is read with.
  static constexpr size_t kListBufferSize = 8192;

  virtual ~ApfsSnapshots();

  // Opens the folder at macOS path `mountPath` read-only for the calls below: a descriptor the
  // caller closes, or -1 with errno (EPERM: the process lacks the right to read the volume).
  virtual int openMountPath(const std::string& mountPath) const = 0;
  // Creates snapshot `name` of the volume open at `dirfd` (EEXIST: the name is taken; ENOSPC:
  // no room for it).
  virtual int create(int dirfd, const std::string& name) const = 0;
  // Renames snapshot `oldName` of the volume open at `dirfd` (ENOENT: no such snapshot).
  virtual int rename(int dirfd, const std::string& oldName, const std::string& newName) const = 0;
  // Deletes snapshot `name` (ENOENT: no such snapshot).
  virtual int remove(int dirfd, const std::string& name) const = 0;
  // The next batch of the volume's snapshot names as attribute entries back to back in
  // `buffer`: length (u32), the five returned-attribute words (common word 0x80000001:
  // returned attributes and name), then the name reference (i32 offset from its own address,
  // u32 length) and the name. Returns the number of entries, 0 after the last batch. The
  // position lives with the descriptor: a fresh descriptor lists from the start.
  virtual int list(int dirfd, char* buffer, size_t size) const = 0;
  // Fills the kLookupRecordSize-byte `record` for the volume mounted at `mountPath`.
  virtual int lookupBlessed(const std::string& mountPath, unsigned char* record) const = 0;
};

// The system's calls (open, fs_snapshot_create, fs_snapshot_rename, fs_snapshot_delete, fs_snapshot_list and the
// APFS lookup control request on macOS; the volumes of the macOS stand-in world, named by
// KORVI_MACOS_WORLD, elsewhere). Stateless; safe from any thread.
const ApfsSnapshots& systemApfsSnapshots();

// The calls in use: the system's unless a test installed others.
const ApfsSnapshots& currentApfsSnapshots();

// Installs `snapshots` for the whole process (nullptr restores the system's) and returns the
// previously installed test calls (nullptr when they were the system's). Atomic; the caller
// keeps `snapshots` alive until it is replaced. Meant for tests only.
const ApfsSnapshots* setApfsSnapshotsForTesting(const ApfsSnapshots* snapshots);

}  // namespace Platform
