/*
 * Keeps commands as JSON records in a journal file, ordered by strictly rising id. add()
 * serializes a command into a pending list, which goes to the record writer once it is full or at
 * commitToFile(); a commit also closes the writer, and the next add() reopens the file through
 * _reload(), which checks the order of the ids. beginIterate() commits first, so a reader sees
 * what was added before. updateAll() copies the journal through a second journal object beside it
 * and renames the copy into place. Destroying a journal object removes its file.
 */
#include <tolvdedup-engine/suspend_resume/command_history.h>

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <charconv>
#include <exception>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <tolvkit/compiler/gcc12_false_positive.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/log/log.h>
#include <tolvkit/scoped_resource/scoped_fd.h>

#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/index_header.h>
#include <tolvdedup-engine/util/var_record_write.h>

namespace DedupEngine::SuspendResume {

namespace ex = tolvkit::exception;

namespace {

constexpr char kFileName[] = "korvi_commands_for_resume.buffer";
constexpr char kRewriteSuffix[] = ".new";
constexpr size_t kBufferSize = 16777216;
constexpr size_t kMaxPending = 50;
// The journal holds what the service answered; nobody else needs to read it.
constexpr mode_t kFileMode = 0600;

// Looks at the direct string members only: numbers and nested values pass unread. Null passes as
// having no members, while an array or a bare scalar fails.
bool printableMembers(const Json::Value& value) {
  if (value.isNull()) return true;
  if (!value.isObject()) return false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!it->isString()) continue;
    for (const char c : it->asString()) {
      // Bytes of 128 and up fail whether char is signed or not: as negative values they are below
      // 32, otherwise above 126.
      if (c < 32 || c > 126) return false;
    }
  }
  return true;
}

std::unique_ptr<VarRecordHeader> readHeader(tolvkit::ScopedFd& fd, OpenAction action) {
  return std::make_unique<KorviCommandFileHeader>(fd, action);
}

// Reads a stored record's command id and name by walking its top-level members and skipping
// the others unread: a service's dedup answers make records of hundreds of KiB, and clearing the
// journal after a checkpoint only needs the id and name of most of them. Anything but a plain
// object whose id is a decimal number and whose name holds no escape gives nullopt.
class CommandPeek {
 public:
  explicit CommandPeek(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  // For {"command_id":7,"name":"Open","params":{"name":"x"}} this returns 7 and Open: the inner
  // name is passed over with the whole of params, so it cannot be taken for the command's own. On
  // nullopt updateAll() falls back to the full parse.
  std::optional<std::pair<uint64_t, std::string>> run() {
    std::optional<uint64_t> id;
    std::optional<std::string> name;
    if (!take('{')) return std::nullopt;
    if (!take('}')) {
      for (;;) {
        const std::optional<std::string_view> key = plainString();
        if (!key || !take(':')) return std::nullopt;
        if (*key == "command_id") {
          if (id) return std::nullopt;
          id = number();
          if (!id) return std::nullopt;
        } else if (*key == "name") {
          if (name) return std::nullopt;
          const std::optional<std::string_view> value = plainString();
          if (!value) return std::nullopt;
          name.emplace(*value);
        } else if (!skipValue()) {
          return std::nullopt;
        }
        if (take(',')) continue;
        if (take('}')) break;
        return std::nullopt;
      }
    }
    skipSpace();
    if (at_ != end_ || !id || !name) return std::nullopt;
    return std::make_pair(*id, std::move(*name));
  }

 private:
  void skipSpace() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }

  bool take(char c) {
    skipSpace();
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }

  std::optional<std::string_view> plainString() {
    if (!take('"')) return std::nullopt;
    const char* start = at_;
    while (at_ != end_ && *at_ != '"') {
      // The view shows raw bytes, which for an escape differ from the decoded text, so such a
      // string is left to the full parse.
      if (*at_ == '\\') return std::nullopt;
      ++at_;
    }
    if (at_ == end_) return std::nullopt;
    return std::string_view(start, static_cast<size_t>(at_++ - start));
  }

  std::optional<uint64_t> number() {
    skipSpace();
    const char* start = at_;
    while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
    uint64_t value = 0;
    const auto [last, error] = std::from_chars(start, at_, value);
    // Fails when there are no digits, as for -5 or "7", and on a value past 64 bits. For 1.5 it
    // returns 1, and run() then stops at the dot, which is neither a comma nor a closing brace.
    if (start == at_ || error != std::errc() || last != at_) return std::nullopt;
    return value;
  }

  // Past one string, object, array or scalar, strings inside skipped whole.
  bool skipValue() {
    skipSpace();
    // Counts open brackets of both kinds: for {"a":[1]} it goes 1, 2, 1, 0 and the loop ends.
    // Inside a container, commas, colons and scalars are stepped over one character at a time.
    size_t depth = 0;
    do {
      if (at_ == end_) return false;
      const char c = *at_++;
      if (c == '"') {
        for (;;) {
          if (at_ == end_) return false;
          const char d = *at_++;
          if (d == '"') break;
          if (d == '\\') {
            if (at_ == end_) return false;
            ++at_;
          }
        }
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) return false;
        --depth;
      } else if (depth == 0) {
        // A scalar runs to the next delimiter.
        while (at_ != end_ && *at_ != ',' && *at_ != '}' && *at_ != ']' && *at_ != ' ' && *at_ != '\n' &&
               *at_ != '\t' && *at_ != '\r') {
          ++at_;
        }
      }
    } while (depth > 0);
    return true;
  }

  const char* at_;
  const char* end_;
};

void unlinkQuietly(const tolvkit::Path& path) {
  // An absent file is the wanted result. Other failures are logged, not thrown, so this can run in
  // the destructor's catch block.
  if (::unlink(path.posix_str().c_str()) != 0 && errno != ENOENT) {
    TOLV_LOG_WARN("failed to remove [%s], errno[%d]", path.posix_str().c_str(), errno);
  }
}

}  // namespace

// ---- CommandRecord ----

CommandRecord::CommandRecord(std::string name, Json::Value params, Json::Value response)
    : name(std::move(name)), params(std::move(params)), response(std::move(response)) {}

CommandRecord::CommandRecord(const Json::Value& json) : name(tolvkit::fmt::get_str_member(json, "name")) {
  for (const char* member : {"params", "response"}) {
    if (!tolvkit::fmt::is_member(json, member)) {
      TOLV_THROW(ex::InvalidArgument, "parse json[%s] failed, no member [%s]", tolvkit::fmt::to_string(json).c_str(),
                 member);
    }
  }
  params = json["params"];
  response = json["response"];
}

Json::Value CommandRecord::toJson() const {
  Json::Value json(Json::objectValue);
  json["name"] = name;
  json["params"] = params;
  json["response"] = response;
  return json;
}

const char* CommandRecord::c_str() const {
  // Rebuilt at every call and kept in the record, so the pointer holds until the next c_str() or
  // the record's end; two threads must not call it on one record at once.
  text_ = "name:[" + name + "], params:[" + tolvkit::fmt::to_string(params) + "], response:[" +
          tolvkit::fmt::to_string(response) + "]";
  return text_.c_str();
}

bool CommandRecord::isValid() const { return printableMembers(params) && printableMembers(response); }

std::string toStr(const CommandRecordList& records) {
  std::string text = "PrepareCommands { ";
  for (const CommandRecord& record : records) text += std::string("cmd:[") + record.c_str() + "], ";
  return text + " }";
}

std::string toStr(const IdCommandList& records) {
  std::string text = "StreamCommands { ";
  for (const auto& [id, record] : records) {
    text += "Id: [" + std::to_string(id) + "], cmd:[" + record.c_str() + "],";
  }
  return text + " }";
}

// ---- KorviCommandFileHeader ----

KorviCommandFileHeader::KorviCommandFileHeader() : VarRecordHeader(KORVI_COMMAND_HISTORY_MAGIC, 0, 0) {}

KorviCommandFileHeader::KorviCommandFileHeader(tolvkit::ScopedFd& fd, OpenAction action)
    : VarRecordHeader(fd, KORVI_COMMAND_HISTORY_MAGIC, DefaultVersion(), action) {}

// ---- KorviCommandHistoryIterator ----

KorviCommandHistoryIterator::KorviCommandHistoryIterator(const tolvkit::Path& path)
    : VarRecordIterator(path, kBufferSize, [](tolvkit::ScopedFd& fd) { return readHeader(fd, OpenAction::Read); }) {}

IdCommand KorviCommandHistoryIterator::getCommand() const {
  const Json::Value json = tolvkit::fmt::to_json(data());
  return {tolvkit::fmt::get_uint64_member(json, "command_id"), CommandRecord(json)};
}

std::optional<std::pair<uint64_t, std::string>> KorviCommandHistoryIterator::peekCommand() const {
  // The peek walks this local copy; the name it returns is a string of its own and so outlives
  // text.
  const std::string text = data();
  return CommandPeek(text).run();
}

IdCommandList KorviCommandHistoryIterator::listAll(KorviCommandHistoryIterator& iterator) {
  IdCommandList all;
  for (; !iterator.isEnd(); iterator.advance()) all.push_back(iterator.getCommand());
  return all;
}

// ---- KorviCommandHistoryUpdateInfo ----

void KorviCommandHistoryUpdateInfo::markUpdate(uint64_t commandId, const CommandRecord& record) {
  // emplace keeps the first record marked for an id; a later mark for the same id changes nothing.
  updates_.emplace(commandId, record);
}

void KorviCommandHistoryUpdateInfo::markDelete(uint64_t commandId) { deletes_.insert(commandId); }

std::pair<std::map<uint64_t, CommandRecord>, std::set<uint64_t>> KorviCommandHistoryUpdateInfo::dump() const {
  return {updates_, deletes_};
}

// ---- KorviCommandHistoryFile ----

tolvkit::Path KorviCommandHistoryFile::getPath(const tolvkit::Path& repositoryRoot) {
  return getBackupTempDirPath(repositoryRoot).join(kFileName);
}

tolvkit::Path KorviCommandHistoryFile::getPath(const tolvkit::Path& repositoryRoot, uint32_t index) {
  // Index 0 keeps the plain name; index 2 gives korvi_commands_for_resume.2.buffer.
  if (index == 0) return getPath(repositoryRoot);
  return getBackupTempDirPath(repositoryRoot).join("korvi_commands_for_resume." + std::to_string(index) + ".buffer");
}

KorviCommandHistoryFile::KorviCommandHistoryFile(const tolvkit::Path& path) : path_(path) { _reload(); }

KorviCommandHistoryFile::~KorviCommandHistoryFile() {
  try {
    // An exception must not leave a destructor; if clear() fails before its unlink, the catch
    // removes the file.
    clear();
  } catch (const std::exception& e) {
    TOLV_LOG_ERROR("failed to clear command history [%s]: %s", path_.posix_str().c_str(), e.what());
    unlinkQuietly(path_);
  }
}

void KorviCommandHistoryFile::_reload() {
  if (path_.exists()) {
    KorviCommandHistoryIterator iterator(path_);
    // Lets the first record have id 0, which a bare comparison with previous = 0 would reject.
    // After that an equal id fails as well: 4, 5, 5 throws.
    bool hasPrevious = false;
    uint64_t previous = 0;
    for (; !iterator.isEnd(); iterator.advance()) {
      const uint64_t id = iterator.getCommand().first;
      if (hasPrevious && previous >= id) {
        TOLV_THROW(ex::InvalidArgument, "invalid command id order: cur max command id [%lld], new command id [%lld]",
                   static_cast<long long>(previous), static_cast<long long>(id));
      }
      hasPrevious = true;
      previous = id;
    }
    writer_ = std::make_unique<VarRecordWrite>(
        path_, [](tolvkit::ScopedFd& fd) { return readHeader(fd, OpenAction::Write); }, kBufferSize);
  } else {
    writer_ =
        std::make_unique<VarRecordWrite>(path_, std::make_unique<KorviCommandFileHeader>(), kBufferSize, kFileMode);
  }
}

void KorviCommandHistoryFile::add(uint64_t commandId, const CommandRecord& record) {
  if (!record.isValid()) TOLV_THROW(ex::InvalidArgument, "invalid command [%s]", record.c_str());
  // No writer is open after a commit or clear(), so the file is reopened, or created if gone. Ids
  // must rise from call to call: that is checked when the file is next loaded, not here.
  if (!writer_) _reload();
  if (pending_.size() >= kMaxPending) _flushToWriter();
  // Serialized on the caller's thread as it arrives: a checkpoint's commit, which the streams
  // wait for, then only writes (a first backup's dedup answers run to several MB).
  Json::Value json = record.toJson();
  json["command_id"] = Json::UInt64(commandId);
  pending_.push_back(tolvkit::fmt::to_string(json));
}

bool KorviCommandHistoryFile::_flushToWriter() {
  if (pending_.empty()) return false;
  if (!writer_) TOLV_THROW(ex::Exception, "Error!  No file opened for flushing [%s]", path_.posix_str().c_str());
  for (const std::string& text : pending_) writer_->write(text.data(), static_cast<uint32_t>(text.size()));
  pending_.clear();
  return true;
}

uint64_t KorviCommandHistoryFile::_closeWriter() {
  if (!writer_) return 0;
  // Out of the member first: a writer whose flush throws is then destroyed while the
  // exception unwinds, which it allows.
  const std::unique_ptr<VarRecordWrite> writer = std::move(writer_);
  return writer->flush();
}

uint64_t KorviCommandHistoryFile::commitToFile() {
  // Must come first: pending commands go through the writer that the next step closes. With
  // nothing pending and no writer open the result is 0.
  _flushToWriter();
  return _closeWriter();
}

std::unique_ptr<KorviCommandHistoryIterator> KorviCommandHistoryFile::beginIterate() {
  commitToFile();
  if (!path_.exists()) return std::make_unique<KorviCommandHistoryIterator>();
  return std::make_unique<KorviCommandHistoryIterator>(path_);
}

// GCC 12's false -Wstringop-overflow on a literal joined to a temporary string.
TOLVKIT_GCC12_FALSE_POSITIVE_BEGIN("-Wstringop-overflow")
void KorviCommandHistoryFile::updateAll(const KorviCommandHistoryUpdateInfo& updateInfo) {
  auto [updates, deletes] = updateInfo.dump();
  tolvkit::Path rewritePath = path_;
  rewritePath.concat(kRewriteSuffix);
  // A rewrite file left by an interrupted rewrite would be appended to, and its ids
  // would then collide with the copy.
  unlinkQuietly(rewritePath);
  // Its destructor unlinks the side file, so a throw before the rename leaves the journal at path_
  // in place and discards the copy.
  KorviCommandHistoryFile rewrite(rewritePath);
  {
    // Commits first, so the copy includes commands still pending. The enclosing block ends the
    // iterator before the rename.
    std::unique_ptr<KorviCommandHistoryIterator> iterator = beginIterate();
    for (; !iterator->isEnd(); iterator->advance()) {
      // A deleted record whose peek succeeds is dropped without a full parse; for the others the
      // second erase below decides. Deletes go before updates, so an id marked for both is dropped
      // and its update is left over, which throws after the loop.
      if (const auto peeked = iterator->peekCommand(); peeked && deletes.erase(peeked->first) > 0) continue;
      auto [id, record] = iterator->getCommand();
      if (deletes.erase(id) > 0) continue;
      if (auto update = updates.find(id); update != updates.end()) {
        rewrite.add(id, update->second);
        updates.erase(update);
      } else {
        rewrite.add(id, record);
      }
    }
  }
  // Each mark must have met its record, as ids that were found have been erased: with 4 and 9
  // marked for deletion and only 4 in the file, 9 is left and the rewrite is abandoned.
  if (!updates.empty() || !deletes.empty()) {
    std::string updateText;
    for (const auto& [id, record] : updates) {
      updateText += "command[" + std::to_string(id) + "](" + record.c_str() + "), ";
    }
    std::string deleteText;
    for (const uint64_t id : deletes) deleteText += (deleteText.empty() ? "" : ",") + std::to_string(id);
    TOLV_THROW(ex::Exception, " mark update's commands[%s], mark delete's command id [%s]", updateText.c_str(),
               deleteText.c_str());
  }
  rewrite.commitToFile();
  if (::rename(rewritePath.posix_str().c_str(), path_.posix_str().c_str()) != 0) {
    // Saved before the access() calls, which can overwrite errno. The two flags in the message
    // tell whether each path exists.
    const int err = errno;
    TOLV_THROW_ERRNO(err, "failed to rename[%s -> %s][%d][%d]", rewritePath.posix_str().c_str(),
                     path_.posix_str().c_str(), ::access(rewritePath.posix_str().c_str(), F_OK) == 0 ? 1 : 0,
                     ::access(path_.posix_str().c_str(), F_OK) == 0 ? 1 : 0);
  }
  // Reads the renamed file, checking its ids, and opens it for appending. The rewrite object then
  // finds its own path gone at destruction, which unlinkQuietly() accepts.
  _reload();
}
TOLVKIT_GCC12_FALSE_POSITIVE_END

void KorviCommandHistoryFile::clear() {
  // Pending commands are dropped, not written. The writer is closed before the unlink, so its
  // flush goes to a file that still has its name; a later add() starts a new file.
  pending_.clear();
  _closeWriter();
  unlinkQuietly(path_);
}

}  // namespace DedupEngine::SuspendResume
