// The repository state file {root}/@data/repo_state: which kind of work holds the
// repository, the process that set it, whether that work is a rollback, and the
// repository's fixed configuration (format version, UUID, algorithms).
//
// Layout: RepoStateHeader ("rSta", version 1.2 when created): body CRC at 8..11,
// body length u16 at 12..13, storage major u16 (always 0) at 14..15, UUID at
// 16..31, compress algorithm at 32, encrypt algorithm at 33. The body is compact
// JSON [name, owner pid, owner executable name, rollback flag]; ready and read-only
// are always written as [name, -1, "", false].
//
// Nothing here locks: state changes run under the repository lock (repo_state_machine.h)
// and readers rely on the file being replaced by rename, never rewritten in place.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <tolvkit/path/path.h>

#include <tolvdedup-engine/repository/repo_file_header.h>

namespace tolvkit {
class ScopedFd;
}

namespace DedupEngine {

// The state values are single bits except check and read-only (256 + 1, 256 + 2):
// the transition masks rely on that overlap.
enum class RepoState : uint64_t {
  READY = 1,
  WRITE = 2,
  WRITE_FLUSH = 4,
  WRITE_CLEAR = 8,
  UNLINK = 16,
  UNLINK_PAUSE = 32,
  UNLINK_FLUSH = 64,
  UPGRADE = 128,
  UPGRADE_FLUSH = 256,
  CHECK = 257,
  READ_ONLY = 258,
  UNLINK_FILE_INDEX = 512,
  UNLINK_FILE_INDEX_FLUSH_CLEAN_LOCAL = 1024,
};

// 0 stores chunks uncompressed; 1 and 2 compress them; other values are not valid
// (255 reads as "not set yet").
enum class CompressAlgorithm : uint8_t { None = 0, V1 = 1, V2 = 2, Unset = 255 };
// 0 unencrypted, 1 encrypted; other values are not valid (255: not set yet).
enum class EncryptAlgorithm : uint8_t { None = 0, Encrypted = 1, Unset = 255 };

class RepoStateHeader : public RepoFileHeader {
 public:
  // A new header "rSta" 1.2 with storage major 0, a random 16-byte UUID and the algorithms.
  RepoStateHeader(CompressAlgorithm compress, EncryptAlgorithm encrypt);
  // Reads and validates the header (RepoVersion under `action`), then requires storage
  // major 0: NotSupportNewerVersion "storage major version not support[value][path]".
  RepoStateHeader(tolvkit::ScopedFd& fd, OpenAction action);

  uint16_t dataSize() const;
  void setDataSize(uint16_t size);
  uint16_t getStorageMajor() const;
  std::string getUUID() const;
  // Exactly 16 bytes, else DedupException "Invalid repo uuid (size: n)".
  void setUUID(const std::string& uuid);
  CompressAlgorithm getCompressAlgorithm() const;
  void setCompressAlgorithm(CompressAlgorithm algorithm);
  EncryptAlgorithm getEncryptAlgorithm() const;
  void setEncryptAlgorithm(EncryptAlgorithm algorithm);
};

struct StateInfo {
  RepoState state = RepoState::READY;
  int pid = -1;
  std::string cmd;
  bool rollback = false;
  std::unique_ptr<RepoStateHeader> header;  // handed on when the state is rewritten
};

struct RepoConfig {
  std::pair<uint16_t, uint16_t> version;  // of the state file's header
  std::string uuid;                       // 16 raw bytes
  CompressAlgorithm compress = CompressAlgorithm::None;
  EncryptAlgorithm encrypt = EncryptAlgorithm::None;

  // 0 false, 1 and 2 true; DedupException "invalid workflow, comprsess algorithm [n]".
  bool hasCompress() const;
  // 0 false, 1 true; DedupException "invalid workflow, encrypt algorithm [n]".
  bool hasEncrypt() const;
};

// The state's name ("ready", "write-flush", ...); InvalidArgument "bad repo stat [n]".
const char* state_to_str(RepoState state);

// Reads the state file of the repository at `target` (the directory holding @data).
// Short body: InvalidArgument "failed to read repo_state, size not enough ..."; body
// CRC: DataCorrupt; JSON: DedupException "failed to parse repo size [..]", "invalid
// repo state [n], should be 4 entries." or "invalid repo state isString[..], isInt[..],
// isString[..], isBool[..]"; unknown name: InvalidArgument "bad repo stat [name]".
StateInfo load_repo_state(const tolvkit::Path& target, OpenAction action);

// Replaces the state file through "repo_state.temp" and a rename with `state` and the
// given header (normally the one read, so version, UUID and algorithms stay). Owned
// states record the calling process's pid and executable name and `rollback`.
void write_repo_state(const tolvkit::Path& target, RepoState state, bool rollback,
                      std::unique_ptr<RepoStateHeader> header);

RepoConfig parse_header_config(const RepoStateHeader& header);

// Lock-free queries (open action read).
std::pair<RepoState, int> loadRepoState(const tolvkit::Path& target);
RepoConfig loadRepoConfig(const tolvkit::Path& target);
std::pair<CompressAlgorithm, EncryptAlgorithm> getRepoAlgorithm(const tolvkit::Path& target);

}  // namespace DedupEngine
