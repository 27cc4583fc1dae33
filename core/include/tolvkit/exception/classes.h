// The class vocabulary of every error. A class never implies a code: callers
// decide by class, and the JSON form names the fully qualified class.
#pragma once

#include <tolvkit/exception/exception.h>

#define TOLV_DECLARE_EXCEPTION(Name, Base) \
  class Name : public Base {               \
   public:                                 \
    using Base::Base;                      \
  }

namespace tolvkit::exception {

TOLV_DECLARE_EXCEPTION(InvalidArgument, Exception);
TOLV_DECLARE_EXCEPTION(InvalidRequest, Exception);
TOLV_DECLARE_EXCEPTION(Cancel, Exception);
TOLV_DECLARE_EXCEPTION(NotFound, Exception);
TOLV_DECLARE_EXCEPTION(FileNotExist, NotFound);
TOLV_DECLARE_EXCEPTION(FileExist, Exception);
TOLV_DECLARE_EXCEPTION(FileContentChange, Exception);
TOLV_DECLARE_EXCEPTION(NotDir, Exception);
TOLV_DECLARE_EXCEPTION(NoSpace, Exception);
TOLV_DECLARE_EXCEPTION(NoPerm, Exception);
TOLV_DECLARE_EXCEPTION(NoQuota, Exception);
TOLV_DECLARE_EXCEPTION(FsReadonly, Exception);
TOLV_DECLARE_EXCEPTION(IOError, Exception);
TOLV_DECLARE_EXCEPTION(DataCorrupt, Exception);
TOLV_DECLARE_EXCEPTION(Locked, Exception);
TOLV_DECLARE_EXCEPTION(Timeout, Exception);
TOLV_DECLARE_EXCEPTION(Disconnect, Exception);
TOLV_DECLARE_EXCEPTION(VerifyFail, Exception);
TOLV_DECLARE_EXCEPTION(VerifyNotYet, Exception);
TOLV_DECLARE_EXCEPTION(DbError, Exception);
TOLV_DECLARE_EXCEPTION(SqlConnectionFail, Exception);
TOLV_DECLARE_EXCEPTION(SqlNoRec, Exception);
TOLV_DECLARE_EXCEPTION(SqlMultiRec, Exception);
TOLV_DECLARE_EXCEPTION(SqlWriteConflict, Exception);
TOLV_DECLARE_EXCEPTION(SqlDuplicate, Exception);
TOLV_DECLARE_EXCEPTION(SqlNoTable, Exception);
TOLV_DECLARE_EXCEPTION(ResourceBusy, Exception);
TOLV_DECLARE_EXCEPTION(InvalidToken, Exception);
TOLV_DECLARE_EXCEPTION(NetworkError, Exception);
TOLV_DECLARE_EXCEPTION(NoSuchAddress, Exception);
TOLV_DECLARE_EXCEPTION(BadRequest, Exception);
TOLV_DECLARE_EXCEPTION(Unauthorized, Exception);
TOLV_DECLARE_EXCEPTION(RequestTimeout, Exception);
TOLV_DECLARE_EXCEPTION(TooManyRequests, Exception);
TOLV_DECLARE_EXCEPTION(ServerInternalError, Exception);
TOLV_DECLARE_EXCEPTION(ServiceUnavailable, Exception);
TOLV_DECLARE_EXCEPTION(ImgNotFound, Exception);
TOLV_DECLARE_EXCEPTION(NotEnoughMemory, Exception);
TOLV_DECLARE_EXCEPTION(VersionNotSupport, Exception);
TOLV_DECLARE_EXCEPTION(TimeSkewError, Exception);
TOLV_DECLARE_EXCEPTION(WrongHeadMagicError, Exception);
TOLV_DECLARE_EXCEPTION(WrongTailCrcError, Exception);
TOLV_DECLARE_EXCEPTION(QuotaUpdateError, Exception);
TOLV_DECLARE_EXCEPTION(QuotaExceeded, Exception);
TOLV_DECLARE_EXCEPTION(CreateStreamTwice, Exception);
TOLV_DECLARE_EXCEPTION(ServerTerminated, Exception);
TOLV_DECLARE_EXCEPTION(InvalidDecryptPassword, Exception);
TOLV_DECLARE_EXCEPTION(JobConflict, Exception);
TOLV_DECLARE_EXCEPTION(JobForbidden, Exception);
TOLV_DECLARE_EXCEPTION(AccountSuspended, Exception);
TOLV_DECLARE_EXCEPTION(StopServeConnection, Exception);
TOLV_DECLARE_EXCEPTION(PollingTimeout, Exception);
TOLV_DECLARE_EXCEPTION(NoRetryException, Exception);
TOLV_DECLARE_EXCEPTION(EndOfQueue, Exception);
TOLV_DECLARE_EXCEPTION(QueueStuck, Exception);

// Errors a service names in its replies; only ever rebuilt by throwFromJson.
namespace server {
TOLV_DECLARE_EXCEPTION(ServerException, Exception);
TOLV_DECLARE_EXCEPTION(InvalidArgument, ServerException);
TOLV_DECLARE_EXCEPTION(NotFound, ServerException);
TOLV_DECLARE_EXCEPTION(DataCorrupt, ServerException);
TOLV_DECLARE_EXCEPTION(JobNotExist, ServerException);
TOLV_DECLARE_EXCEPTION(DatabaseTableNotFound, NotFound);
TOLV_DECLARE_EXCEPTION(DatabaseRecordNotFound, NotFound);
TOLV_DECLARE_EXCEPTION(DatabaseRecordNotUnique, ServerException);
TOLV_DECLARE_EXCEPTION(DatabaseDuplicate, ServerException);
TOLV_DECLARE_EXCEPTION(DatabaseWriteConflict, ServerException);
TOLV_DECLARE_EXCEPTION(ConnectionLost, ServerException);
TOLV_DECLARE_EXCEPTION(PortalMissing, ServerException);
TOLV_DECLARE_EXCEPTION(PortalPathNotFound, ServerException);
TOLV_DECLARE_EXCEPTION(PortalPathNotDir, ServerException);
TOLV_DECLARE_EXCEPTION(PortalFileTypeNotSupport, ServerException);
TOLV_DECLARE_EXCEPTION(KeyPairNotFound, ServerException);
TOLV_DECLARE_EXCEPTION(APIVersionNotSupport, ServerException);
TOLV_DECLARE_EXCEPTION(KorviUserNoPermission, ServerException);
TOLV_DECLARE_EXCEPTION(MSP_UserNoPermission, ServerException);
TOLV_DECLARE_EXCEPTION(DeviceAccessDenied, ServerException);
TOLV_DECLARE_EXCEPTION(AgentCapabilitiesNotSupported, ServerException);
TOLV_DECLARE_EXCEPTION(ServerCapabilitiesNotSupported, ServerException);
TOLV_DECLARE_EXCEPTION(PodShutdown, ServerException);
TOLV_DECLARE_EXCEPTION(NeedResume, ServerException);
TOLV_DECLARE_EXCEPTION(CanNotResume, ServerException);
}  // namespace server

namespace RemoteFile {
TOLV_DECLARE_EXCEPTION(RemoteFileException, Exception);
TOLV_DECLARE_EXCEPTION(InvaildFileSize, RemoteFileException);
TOLV_DECLARE_EXCEPTION(LruCacheMiss, RemoteFileException);
TOLV_DECLARE_EXCEPTION(RemoteFileNotExist, RemoteFileException);
TOLV_DECLARE_EXCEPTION(SequenceIdCacheMiss, RemoteFileException);
TOLV_DECLARE_EXCEPTION(WaitFileFail, RemoteFileException);
}  // namespace RemoteFile

}  // namespace tolvkit::exception
