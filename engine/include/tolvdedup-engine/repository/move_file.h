// The move plan of a commit: the ordered file moves that put a work area's files into
// the repository, recorded in {dir}/move_file before any of them runs, so that an
// interrupted commit can be carried out again in redo mode, where every move is safe
// to repeat.
//
// Layout: RepoMoveFileHeader "mOve" 0.0 (body CRC at 8..11, body length u64 at
// 12..19), body a Boost.Serialization text archive of a std::list<FileMoved> (each:
// src, dst, action as int; class version 0).
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include <tolvkit/path/path.h>

#include <tolvdedup-engine/repository/repo_file_header.h>

namespace tolvkit {
class ScopedFd;
}

namespace DedupEngine {

struct MoveFile {
  //                 normal run                              redo run
  enum ACTION : uint16_t {
    CLONE = 0,           // copy src to dst via a temporary copy   rename src over dst
    FORCE_RENAME = 1,    // rename src over dst                    same
    SAFE_RENAME = 2,     // rename src to dst; dst must not exist  same
    SAFE_UNLINK = 3,     // remove dst; it must exist              remove dst if it exists
    FORCE_UNLINK = 4,    // remove dst if it exists                same
    MERGE_FILE_MAP = 5,  // merge file map src into file map dst   same
  };
};

struct FileMoved {
  std::string src;  // unused by the unlink actions
  std::string dst;
  MoveFile::ACTION action = MoveFile::FORCE_RENAME;
  // Whether the move counts towards the repository's used size; memory only (the
  // record file does not keep it).
  bool countSize = true;

  bool operator==(const FileMoved& other) const {
    return src == other.src && dst == other.dst && action == other.action;
  }
};

class RepoMoveFileHeader : public RepoJsonFileHeader {
 public:
  RepoMoveFileHeader();  // "mOve" 0.0
  RepoMoveFileHeader(tolvkit::ScopedFd& fd, OpenAction action);
};

tolvkit::Path get_movefile_path(const tolvkit::Path& dir);  // {dir}/move_file

class FileMoveRecordWrite {
 public:
  // Creates {dir}/move_file with the plan, synced (FileExist while a plan is pending).
  // DedupException "exception from archive: [..]" when the list cannot be serialised.
  static void write(const tolvkit::Path& dir, const std::list<FileMoved>& moves);
  static tolvkit::Path getRecordFilePath(const tolvkit::Path& dir) { return get_movefile_path(dir); }
  // Removes the record file; a missing one is an error.
  static void removeRecordFile(const tolvkit::Path& dir);
};

class FileMoveRecordRead {
 public:
  // The plan, after its CRC matched. Header errors; DedupException "failed to read
  // from [..], ret[..], dataSize[..]" for a short body; DataCorrupt for a CRC
  // mismatch; DedupException "[path] exception from archive: [..]".
  static std::list<FileMoved> listAll(const tolvkit::Path& dir);
  // False only for a missing record; other failures raise by errno.
  static bool exist(const tolvkit::Path& dir);
  static tolvkit::Path path(const tolvkit::Path& dir) { return get_movefile_path(dir); }
};

// Carries out one move. In redo mode a move whose source is gone counts as done, a
// clone becomes a rename, and an unlink tolerates a missing file; DedupException
// "impossible case [n]" for an unknown action. Failures raise by errno.
void moveFile(const FileMoved& move, bool redo);

}  // namespace DedupEngine
