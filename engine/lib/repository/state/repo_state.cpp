/*
 * Reads and writes the repository state file: a header with version, UUID and algorithms, then a
 * JSON array of state name, pid, command and rollback flag. Loading verifies length, CRC, entry
 * types and state name, then returns the header with the parsed values. Passing that header to
 * write_repo_state keeps the UUID and algorithms across a state change, since only the CRC and
 * length are refreshed. The configuration queries go through the same full load.
 */
#include <tolvdedup-engine/repository/repo_state.h>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <json/value.h>
#include <tolvkit/checksum/crc32.h>
#include <tolvkit/checksum/random.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/process/process_utils.h>
#include <tolvkit/scoped_resource/scoped_fd.h>

#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/file_util.h>

#include "repo_log.h"
#include "repo_state_io.h"

namespace DedupEngine {

namespace ex = tolvkit::exception;
using ex::DedupEngine::DedupException;

namespace {

// The UUID fills header bytes 16 to 31, directly before the compress byte at 32, so this size is
// part of the file format.
constexpr size_t kUuidSize = 16;

struct StateName {
  RepoState state;
  const char* name;
};

// Used in both directions, for writing and for parsing. The names are stored on disk, so changing
// one makes existing files with it unreadable, and a new state needs an entry here before it can
// be written.
constexpr StateName kStateNames[] = {
    {RepoState::READY, "ready"},
    {RepoState::WRITE, "write"},
    {RepoState::WRITE_FLUSH, "write-flush"},
    {RepoState::WRITE_CLEAR, "write-clear"},
    {RepoState::UNLINK, "unlink"},
    {RepoState::UNLINK_PAUSE, "unlink-pause"},
    {RepoState::UNLINK_FLUSH, "unlink-flush"},
    {RepoState::UPGRADE, "upgrade"},
    {RepoState::UPGRADE_FLUSH, "upgrade-flush"},
    {RepoState::CHECK, "check"},
    {RepoState::READ_ONLY, "read-only"},
    {RepoState::UNLINK_FILE_INDEX, "unlink-file-index"},
    {RepoState::UNLINK_FILE_INDEX_FLUSH_CLEAN_LOCAL, "unlink-file-index-flush-clean-local"},
};

}  // namespace

// Decides whether repo_state_bytes records the running process. The switch has no default, so a
// compiler can warn about an unlisted state; the final return covers values outside the
// enumeration.
bool repo_state_has_owner(RepoState state) {
  switch (state) {
    case RepoState::WRITE:
    case RepoState::WRITE_FLUSH:
    case RepoState::WRITE_CLEAR:
    case RepoState::UNLINK:
    case RepoState::UNLINK_PAUSE:
    case RepoState::UNLINK_FLUSH:
    case RepoState::UPGRADE:
    case RepoState::UPGRADE_FLUSH:
    case RepoState::CHECK:
    case RepoState::UNLINK_FILE_INDEX:
    case RepoState::UNLINK_FILE_INDEX_FLUSH_CLEAN_LOCAL: return true;
    case RepoState::READY:
    case RepoState::READ_ONLY: return false;
  }
  return false;
}

// For a fresh repository: each construction draws a new random UUID. To keep an existing identity,
// reuse the header that load_repo_state returned.
RepoStateHeader::RepoStateHeader(CompressAlgorithm compress, EncryptAlgorithm encrypt)
    : RepoFileHeader(REPO_STATE_MAGIC, 1, VER_REPO_MINOR[1]) {
  setUUID(tolvkit::randomBlob(kUuidSize));
  setCompressAlgorithm(compress);
  setEncryptAlgorithm(encrypt);
}

RepoStateHeader::RepoStateHeader(tolvkit::ScopedFd& fd, OpenAction action)
    : RepoFileHeader(fd, REPO_STATE_MAGIC, RepoVersion(), action) {
  // A separate check from the version handled by the base class: a nonzero storage major is
  // refused whatever the open action.
  if (getStorageMajor() != 0) {
    TOLV_THROW(ex::DedupEngine::NotSupportNewerVersion, "storage major version not support[%u][%s]",
               unsigned{getStorageMajor()}, fd.getPath().posix_str().c_str());
  }
}

// The length is a big-endian 16-bit field at offset 12, so a body can be at most 65535 bytes.
uint16_t RepoStateHeader::dataSize() const { return be::load16(get(12)); }

void RepoStateHeader::setDataSize(uint16_t size) {
  char bytes[2];
  be::store16(bytes, size);
  set(12, bytes, sizeof bytes);
}

uint16_t RepoStateHeader::getStorageMajor() const { return be::load16(get(14)); }

// The UUID is raw binary. The explicit length keeps zero bytes that a C string would stop at.
std::string RepoStateHeader::getUUID() const { return std::string(get(16), kUuidSize); }

void RepoStateHeader::setUUID(const std::string& uuid) {
  // A longer value would run on into the algorithm bytes at 32 and 33.
  if (uuid.size() != kUuidSize) {
    TOLV_THROW(DedupException, "Invalid repo uuid (size: %d)", static_cast<int>(uuid.size()));
  }
  set(16, uuid.data(), uuid.size());
}

CompressAlgorithm RepoStateHeader::getCompressAlgorithm() const {
  // Going through uint8_t makes a byte of 0xFF read as 255 even where char is signed. No range
  // check happens here; hasCompress does that.
  return static_cast<CompressAlgorithm>(static_cast<uint8_t>(*get(32)));
}

void RepoStateHeader::setCompressAlgorithm(CompressAlgorithm algorithm) {
  const auto byte = static_cast<uint8_t>(algorithm);
  set(32, &byte, 1);
}

EncryptAlgorithm RepoStateHeader::getEncryptAlgorithm() const {
  return static_cast<EncryptAlgorithm>(static_cast<uint8_t>(*get(33)));
}

void RepoStateHeader::setEncryptAlgorithm(EncryptAlgorithm algorithm) {
  const auto byte = static_cast<uint8_t>(algorithm);
  set(33, &byte, 1);
}

// Expects a decided algorithm: 0 means no and 1 or 2 yes, while another value, such as 255, throws
// instead of counting as uncompressed.
bool RepoConfig::hasCompress() const {
  const auto value = static_cast<unsigned>(compress);
  if (value == 0) return false;
  if (value == 1 || value == 2) return true;
  TOLV_THROW(DedupException, "invalid workflow, comprsess algorithm [%u]", value);
}

// Stricter than hasCompress by one value: 2 is refused here.
bool RepoConfig::hasEncrypt() const {
  const auto value = static_cast<unsigned>(encrypt);
  if (value == 0) return false;
  if (value == 1) return true;
  TOLV_THROW(DedupException, "invalid workflow, encrypt algorithm [%u]", value);
}

const char* state_to_str(RepoState state) {
  for (const auto& entry : kStateNames) {
    if (entry.state == state) return entry.name;
  }
  TOLV_THROW(ex::InvalidArgument, "bad repo stat [%d]", static_cast<int>(state));
}

// Throws on the first check that fails, so a returned StateInfo is complete and owns its header.
// The action decides which versions the header accepts.
StateInfo load_repo_state(const tolvkit::Path& target, OpenAction action) {
  tolvkit::ScopedFd fd(Repository::getRepoStatePath(target), O_RDONLY | O_CLOEXEC);
  auto header = std::make_unique<RepoStateHeader>(fd, action);
  const size_t size = header->dataSize();
  std::string body(size, '\0');
  const size_t got = fd.read(body.data(), size);
  if (got < size) {
    TOLV_THROW(ex::InvalidArgument, "failed to read repo_state, size not enough read_len:[%zd], data_size[%zd]",
               static_cast<ssize_t>(got), static_cast<ssize_t>(size));
  }
  // Checked before parsing, so damaged bytes are reported as damage and not as bad JSON.
  header->checkCrc(crc32(0, body.data(), body.size()));

  Json::Value value;
  try {
    value = tolvkit::fmt::to_json(body);
  } catch (const ex::Exception&) {
    TOLV_THROW(DedupException, "failed to parse repo size [%s]", body.c_str());
  }
  if (!value.isArray() || value.size() != 4) {
    TOLV_THROW(DedupException, "invalid repo state [%zd], should be 4 entries.", static_cast<ssize_t>(value.size()));
  }
  // Types are tested before the conversions below, because JsonCpp's as-methods may convert a
  // value of another type instead of refusing it. isInt also rejects numbers outside the int
  // range.
  const bool types[4] = {value[0].isString(), value[1].isInt(), value[2].isString(), value[3].isBool()};
  if (!(types[0] && types[1] && types[2] && types[3])) {
    TOLV_THROW(DedupException, "invalid repo state isString[%d], isInt[%d], isString[%d], isBool[%d]", types[0],
               types[1], types[2], types[3]);
  }
  const std::string name = value[0].asString();
  StateInfo info;
  bool known = false;
  for (const auto& entry : kStateNames) {
    if (name == entry.name) {
      info.state = entry.state;
      known = true;
      break;
    }
  }
  // An unknown name is refused here, before info can be returned without a state from the table.
  if (!known) TOLV_THROW(ex::InvalidArgument, "bad repo stat [%s]", name.c_str());
  info.pid = value[1].asInt();
  info.cmd = value[2].asString();
  info.rollback = value[3].asBool();
  info.header = std::move(header);
  return info;
}

// A state with an owner records this process's pid and command. READY and READ_ONLY store fixed
// values, so READY gives ["ready",-1,"",false] even when rollback is passed as true.
std::string repo_state_bytes(RepoState state, bool rollback, RepoStateHeader& header) {
  Json::Value body(Json::arrayValue);
  body.append(state_to_str(state));
  if (repo_state_has_owner(state)) {
    body.append(static_cast<int>(::getpid()));
    body.append(tolvkit::process::getProcCmd(::getpid()));
    body.append(rollback);
  } else {
    body.append(-1);
    body.append("");
    body.append(false);
  }
  const std::string text = tolvkit::fmt::to_string(body);
  // The CRC and length describe this exact text, so both must be set before the header bytes are
  // taken.
  header.setDataCrc(crc32(0, text.data(), text.size()));
  header.setDataSize(static_cast<uint16_t>(text.size()));
  std::string bytes(header.output(), IndexHeader::SIZE);
  return bytes + text;
}

// Takes ownership of the header, which is destroyed on return. The full contents are built before
// renameWrite is called, so a state without a name throws before the file is touched.
void write_repo_state(const tolvkit::Path& target, RepoState state, bool rollback,
                      std::unique_ptr<RepoStateHeader> header) {
  REPO_LOG_DEBUG("write repo state [%s]", state_to_str(state));
  const std::string bytes = repo_state_bytes(state, rollback, *header);
  renameWrite(Repository::getRepoStatePath(target), O_WRONLY | O_CREAT | O_TRUNC,
              [&](tolvkit::ScopedFd& fd) { fd.write(bytes.data(), bytes.size()); });
}

RepoConfig parse_header_config(const RepoStateHeader& header) {
  RepoConfig config;
  config.version = header.getVer();
  config.uuid = header.getUUID();
  config.compress = header.getCompressAlgorithm();
  config.encrypt = header.getEncryptAlgorithm();
  return config;
}

// The pid is the one stored in the file; for READY and READ_ONLY this code writes -1.
std::pair<RepoState, int> loadRepoState(const tolvkit::Path& target) {
  const StateInfo info = load_repo_state(target, OpenAction::Read);
  return {info.state, info.pid};
}

RepoConfig loadRepoConfig(const tolvkit::Path& target) {
  // The temporary StateInfo owns the header and lives until the return expression ends, so the
  // reference stays valid while it is parsed.
  return parse_header_config(*load_repo_state(target, OpenAction::Read).header);
}

// The whole state file is loaded and verified, so a damaged body fails this query even though the
// algorithms sit in the header.
std::pair<CompressAlgorithm, EncryptAlgorithm> getRepoAlgorithm(const tolvkit::Path& target) {
  const RepoConfig config = loadRepoConfig(target);
  return {config.compress, config.encrypt};
}

}  // namespace DedupEngine
