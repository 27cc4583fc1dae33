// The journal of the cloud transfer commands of one backup stream, replayed when the
// service asks for the task to be resumed.
//
// File "korvi_commands_for_resume.buffer" in the backup temp folder (a further stream of the
// same engine: "korvi_commands_for_resume.<n>.buffer"), owner-only (0600):
// a variable-size record file (util/var_record.h) with header "cOMd" 0.0 and per record
// the compact JSON {"command_id", "name", "params", "response"}. Command ids strictly
// increase from record to record. The file lives as long as its KorviCommandHistoryFile.
//
// Errors are tolvkit::exception classes. Nothing here is synchronised: one thread at a
// time uses a file object or an iterator.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include <tolvkit/path/path.h>

#include <tolvdedup-engine/util/var_record.h>

namespace DedupEngine {
class VarRecordWrite;
}

namespace DedupEngine::SuspendResume {

inline constexpr char KORVI_COMMAND_HISTORY_MAGIC[4] = {'c', 'O', 'M', 'd'};

// One cloud command as recorded: what was sent and what the service answered.
class CommandRecord {
 public:
  CommandRecord() = default;
  CommandRecord(std::string name, Json::Value params, Json::Value response);
  // From {"name": string, "params": any, "response": any}; InvalidArgument for a
  // missing or mistyped member.
  explicit CommandRecord(const Json::Value& json);

  // {"name", "params", "response"}; the command id is not part of it.
  Json::Value toJson() const;
  // "name:[..], params:[..], response:[..]" with compact JSON; valid until the next
  // c_str() on this record or its destruction.
  const char* c_str() const;
  // Params and response are each null or an object whose direct string members hold
  // only bytes 32..126 (one record is one log-safe line; nested values are not looked at).
  bool isValid() const;

  std::string name;
  Json::Value params;
  Json::Value response;

 private:
  mutable std::string text_;
};

using CommandRecordList = std::vector<CommandRecord>;
using IdCommand = std::pair<uint64_t, CommandRecord>;
using IdCommandList = std::vector<IdCommand>;

// "PrepareCommands { cmd:[..], ... }" and "StreamCommands { Id: [n], cmd:[..],... }".
std::string toStr(const CommandRecordList& records);
std::string toStr(const IdCommandList& records);

class KorviCommandFileHeader : public VarRecordHeader {
 public:
  KorviCommandFileHeader();  // new file: "cOMd" 0.0
  // Reads and validates an existing header (magic, CRC, version 0.0 for `action`).
  KorviCommandFileHeader(tolvkit::ScopedFd& fd, OpenAction action);
};

// Reads a journal front to back; reaching the end verifies the running CRC.
class KorviCommandHistoryIterator : public VarRecordIterator {
 public:
  KorviCommandHistoryIterator() = default;  // empty: at its end, size 0
  // Opens an existing journal (read action); the record-file errors otherwise.
  explicit KorviCommandHistoryIterator(const tolvkit::Path& path);

  // The current record; InvalidArgument for a record that is not a journal record.
  IdCommand getCommand() const;
  // The current record's command id and name, read without its other members; nullopt where
  // getCommand would have more to say (a record not in the form the journal writes).
  std::optional<std::pair<uint64_t, std::string>> peekCommand() const;
  // The records from the iterator's position to the end, advancing it there.
  static IdCommandList listAll(KorviCommandHistoryIterator& iterator);
};

// The changes one rewrite applies: replaced records and dropped ids.
class KorviCommandHistoryUpdateInfo {
 public:
  // The first mark for an id stays.
  void markUpdate(uint64_t commandId, const CommandRecord& record);
  void markDelete(uint64_t commandId);
  std::pair<std::map<uint64_t, CommandRecord>, std::set<uint64_t>> dump() const;

 private:
  std::map<uint64_t, CommandRecord> updates_;
  std::set<uint64_t> deletes_;
};

class KorviCommandHistoryFile {
 public:
  // {backup temp folder of root}/korvi_commands_for_resume.buffer
  static tolvkit::Path getPath(const tolvkit::Path& repositoryRoot);
  // The journal of the engine's `index`th stream: getPath(root) for 0, else
  // {backup temp folder of root}/korvi_commands_for_resume.<index>.buffer
  static tolvkit::Path getPath(const tolvkit::Path& repositoryRoot, uint32_t index);

  // Opens the journal at `path` for appending, creating it when missing. An existing
  // file must be intact and hold strictly increasing ids (InvalidArgument "invalid
  // command id order: cur max command id [%lld], new command id [%lld]").
  explicit KorviCommandHistoryFile(const tolvkit::Path& path);
  // Deletes the file; never throws.
  ~KorviCommandHistoryFile();
  KorviCommandHistoryFile(const KorviCommandHistoryFile&) = delete;
  KorviCommandHistoryFile& operator=(const KorviCommandHistoryFile&) = delete;

  // Queues one record; the caller keeps ids increasing. InvalidArgument "invalid
  // command [%s]" for a record that fails isValid(); nothing is queued then.
  void add(uint64_t commandId, const CommandRecord& record);
  // Makes every added record durable (count, CRC, fsync) and closes the writer; the
  // next add() reopens the file. Returns the records in the file when a writer was open.
  uint64_t commitToFile();
  // Commits, then iterates the file (the empty iterator when it is missing).
  std::unique_ptr<KorviCommandHistoryIterator> beginIterate();
  // Rewrites the file with the updates and without the deletes, replacing it in one
  // rename. A mark naming an id not in the file fails (Exception " mark update's
  // commands[%s], mark delete's command id [%s]") and leaves the file as it was.
  void updateAll(const KorviCommandHistoryUpdateInfo& updateInfo);
  // Drops pending records and deletes the file.
  void clear();
  const tolvkit::Path& getPath() const { return path_; }

 private:
  void _reload();
  bool _flushToWriter();
  uint64_t _closeWriter();

  tolvkit::Path path_;
  std::vector<std::string> pending_;  // added records' text, not yet handed to the writer
  std::unique_ptr<VarRecordWrite> writer_;
};

}  // namespace DedupEngine::SuspendResume
