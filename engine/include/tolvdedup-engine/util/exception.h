// The engine's own exception family and its rebuilding from exception JSON.
//
// Each class only adds its identity to tolvkit::exception::Exception; its JSON
// "name" is the fully qualified class name, e.g.
// "tolvkit::exception::DedupEngine::ServerBusyWrite".
#pragma once

#include <json/value.h>

#include <tolvkit/exception/classes.h>

namespace tolvkit::exception::DedupEngine {

TOLV_DECLARE_EXCEPTION(DedupException, Exception);
TOLV_DECLARE_EXCEPTION(DataNotExist, DedupException);
TOLV_DECLARE_EXCEPTION(NotSupportOlderVersion, DedupException);
TOLV_DECLARE_EXCEPTION(NotSupportNewerVersion, DedupException);
TOLV_DECLARE_EXCEPTION(NeedRollback, DedupException);
TOLV_DECLARE_EXCEPTION(NeedUpgrade, DedupException);
TOLV_DECLARE_EXCEPTION(NeedRebuild, DedupException);
TOLV_DECLARE_EXCEPTION(NeedCheckpoint, DedupException);
TOLV_DECLARE_EXCEPTION(Canceled, DedupException);
TOLV_DECLARE_EXCEPTION(WriteOverSize, DedupException);
TOLV_DECLARE_EXCEPTION(CryptoFail, DedupException);
TOLV_DECLARE_EXCEPTION(WriteBufferFull, DedupException);
TOLV_DECLARE_EXCEPTION(CheckpointPending, DedupException);
TOLV_DECLARE_EXCEPTION(ResourceOccupied, DedupException);
TOLV_DECLARE_EXCEPTION(FailedConnect, DedupException);
TOLV_DECLARE_EXCEPTION(ServerBusy, DedupException);
TOLV_DECLARE_EXCEPTION(ServerBusyWrite, ServerBusy);
TOLV_DECLARE_EXCEPTION(ServerBusyUnlink, ServerBusy);
TOLV_DECLARE_EXCEPTION(ServerBusyUpgrade, ServerBusy);
TOLV_DECLARE_EXCEPTION(ServerBusyIntegrityCheck, ServerBusy);
TOLV_DECLARE_EXCEPTION(ServerBusyRollback, ServerBusy);
TOLV_DECLARE_EXCEPTION(ServerBusyCheckPoint, ServerBusy);
TOLV_DECLARE_EXCEPTION(ServerBusyCancel, ServerBusy);
TOLV_DECLARE_EXCEPTION(InvalidStream, DedupException);
TOLV_DECLARE_EXCEPTION(SkipAction, DedupException);

// Throws the exception that `json` describes: one of the engine classes above when
// the name matches one exactly, otherwise whatever tolvkit::exception::throwFromJson
// rebuilds (core classes, or the base class for an empty or unknown name).
// Code, parameters and message are taken over unchanged.
[[noreturn]] void throwDedupFromJson(const Json::Value& json);

}  // namespace tolvkit::exception::DedupEngine
