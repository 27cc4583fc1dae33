// The repository information file "repo_info": the commit id of each of the 256
// stream slots and, in an encrypted repository, the stream data key in its locally
// encrypted and RSA-wrapped forms.
//
// Layout (version 0.1, big-endian): RepoInfoHeader "rEpO" with the body CRC at
// 8..11, key id at 12..19 (all ones without key) and public-key CRC at 20..23; then
// the 256 u64 commit ids (64..2111), the 48-byte local key (2112..2159) and the
// 512-byte wrapped key (2160..2671), zeros without key. Version 0.0 files end after
// the ids. The file holds key material: it is created owner-only (0600), always as a
// new file; the committed copy is only ever replaced by a recorded move.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <tolvkit/path/path.h>

#include <tolvdedup-engine/repository/repo_file_header.h>

namespace tolvkit {
class ScopedFd;
}

namespace DedupEngine {

using RepoCommitIds = std::array<uint64_t, 256>;

// Either empty (id all ones, both keys empty, CRC 0) or complete.
struct EncryptKeyInfo {
  static constexpr size_t LOCAL_KEY_SIZE = 48;
  static constexpr size_t WRAPPED_KEY_SIZE = 512;

  uint64_t keyId = UINT64_MAX;
  std::string localKey;
  std::string wrappedKey;
  uint32_t publicKeyCrc = 0;

  // Runs emptyCheck.
  EncryptKeyInfo(uint64_t keyId, std::string localKey, std::string wrappedKey, uint32_t publicKeyCrc);
  // True when empty, false when complete; anything between raises Exception
  // "bad encryption key, result[flags]" (1 id, 2 local key, 4 wrapped key, 8 CRC).
  bool emptyCheck() const;
  // CRC-32 (from 0) of the public key text.
  static uint32_t getCRC(const std::string& publicKey);
};

class RepoInfoHeader : public RepoFileHeader {
 public:
  RepoInfoHeader();  // "rEpO" 0.1
  RepoInfoHeader(tolvkit::ScopedFd& fd, OpenAction action);

  uint64_t getKeyId() const;
  void setKeyId(uint64_t keyId);
  uint32_t getPublicKeyCrc() const;
  void setPublicKeyCrc(uint32_t crc);
};

tolvkit::Path getRepoInfoPath(const tolvkit::Path& dir);  // {dir}/repo_info

// The ids in host order and the key record, if the file holds one. DataCorrupt for a
// short file, "unknown version[path]" or "Invalid info[path]" (body CRC).
std::pair<RepoCommitIds, std::optional<EncryptKeyInfo>> loadRepoInfo(const tolvkit::Path& dir);
// Creates {dir}/repo_info (FileExist when it exists; nothing is written then). Key
// blocks of another length raise InvalidArgument "bad parameter, size[expected], key
// size[given]" before the file is created; a failed write removes the new file.
void saveRepoInfo(RepoCommitIds ids, const std::optional<EncryptKeyInfo>& info, const tolvkit::Path& dir);
// DedupException "client larger than server, ..." at the first slot where the local id
// is ahead of the service's (a slot the service does not list must be 0 locally).
void checkCommitID(const RepoCommitIds& local, const std::map<uint8_t, uint64_t>& server);

}  // namespace DedupEngine
