#include <tolvdedup-engine/util/exception.h>

#include <tolvkit/exception/from_json.h>

namespace tolvkit::exception::DedupEngine {

namespace {

template <class E>
[[noreturn]] void rebuild(const ExceptionJson& info) {
  // The message is the peer's finished text, never a format.
  throw E(info.errorCode, info.errorParams, "%s", info.errorMsg.c_str());
}

struct Entry {
  const char* name;
  void (*rethrow)(const ExceptionJson&);
};

#define TOLV_DEDUP_ENTRY(Cls) \
  { "tolvkit::exception::DedupEngine::" #Cls, &rebuild<Cls> }

const Entry kEntries[] = {
    TOLV_DEDUP_ENTRY(DedupException),
    TOLV_DEDUP_ENTRY(DataNotExist),
    TOLV_DEDUP_ENTRY(NotSupportOlderVersion),
    TOLV_DEDUP_ENTRY(NotSupportNewerVersion),
    TOLV_DEDUP_ENTRY(NeedRollback),
    TOLV_DEDUP_ENTRY(NeedUpgrade),
    TOLV_DEDUP_ENTRY(NeedRebuild),
    TOLV_DEDUP_ENTRY(NeedCheckpoint),
    TOLV_DEDUP_ENTRY(Canceled),
    TOLV_DEDUP_ENTRY(WriteOverSize),
    TOLV_DEDUP_ENTRY(CryptoFail),
    TOLV_DEDUP_ENTRY(WriteBufferFull),
    TOLV_DEDUP_ENTRY(CheckpointPending),
    TOLV_DEDUP_ENTRY(ResourceOccupied),
    TOLV_DEDUP_ENTRY(FailedConnect),
    TOLV_DEDUP_ENTRY(ServerBusy),
    TOLV_DEDUP_ENTRY(ServerBusyWrite),
    TOLV_DEDUP_ENTRY(ServerBusyUnlink),
    TOLV_DEDUP_ENTRY(ServerBusyUpgrade),
    TOLV_DEDUP_ENTRY(ServerBusyIntegrityCheck),
    TOLV_DEDUP_ENTRY(ServerBusyRollback),
    TOLV_DEDUP_ENTRY(ServerBusyCheckPoint),
    TOLV_DEDUP_ENTRY(ServerBusyCancel),
    TOLV_DEDUP_ENTRY(InvalidStream),
    TOLV_DEDUP_ENTRY(SkipAction),
};

#undef TOLV_DEDUP_ENTRY

}  // namespace

void throwDedupFromJson(const Json::Value& json) {
  const ExceptionJson info = parseFromJson(json);
  if (!info.name.empty()) {
    for (const auto& entry : kEntries) {
      if (info.name == entry.name) entry.rethrow(info);
    }
  }
  // Not an engine name: the core rebuilds its own classes and falls back to the base.
  throwFromJson(json, 0);
}

}  // namespace tolvkit::exception::DedupEngine
