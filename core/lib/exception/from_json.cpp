/*
 * Turns a JSON error report back into a thrown C++ exception of the class it names. parseFromJson
 * copies the members into an ExceptionJson, then throwFromJson looks for the name in a constant
 * table and calls the function pointer stored beside it, which builds and throws that class. A
 * name without an entry falls through to the base class, so throwFromJson always ends by throwing.
 * The template gives each class a thrower with the same signature, which is what lets unrelated
 * types share one table.
 */
#include <tolvkit/exception/from_json.h>

#include <cstring>
#include <stdexcept>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/json_text.h>

namespace tolvkit::exception {

namespace {

using Rethrow = void (*)(const ExceptionJson&, int);

// Each table entry takes the address of one instance, so a class can be listed only if it has the
// constructor used here: code, network code, parameters, format and arguments.
template <class E>
[[noreturn]] void rebuild(const ExceptionJson& info, int networkCode) {
  // The message is the peer's finished text: never a format.
  E error(info.errorCode, networkCode, info.errorParams, "%s", info.errorMsg.c_str());
  // The static type of the thrown object is E, so handlers for E and for its public bases match.
  // Throwing through a base reference would lose the class.
  throw error;
}

// Pairs the full class name, spelled as it appears in the "name" member, with the function that
// throws that class.
struct Entry {
  const char* name;
  Rethrow rethrow;
};

// The class is written once and used for both fields: NotFound gives the text
// "tolvkit::exception::server::NotFound" and the address of rebuild<server::NotFound>.
#define TOLV_SERVER_ENTRY(Cls) \
  { "tolvkit::exception::server::" #Cls, &rebuild<server::Cls> }
// Without the "server::" part, a class name that exists in both namespaces yields two different
// texts, so its two entries don't hide each other.
#define TOLV_GENERIC_ENTRY(Cls) \
  { "tolvkit::exception::" #Cls, &rebuild<Cls> }

// Matching order: service-reported classes first, then the generic ones.
// EndOfQueue, QueueStuck and the remote-file classes come back as the base class.
const Entry kEntries[] = {
    TOLV_SERVER_ENTRY(ServerException),
    TOLV_SERVER_ENTRY(InvalidArgument),
    TOLV_SERVER_ENTRY(NotFound),
    TOLV_SERVER_ENTRY(DataCorrupt),
    TOLV_SERVER_ENTRY(JobNotExist),
    TOLV_SERVER_ENTRY(DatabaseTableNotFound),
    TOLV_SERVER_ENTRY(DatabaseRecordNotFound),
    TOLV_SERVER_ENTRY(DatabaseRecordNotUnique),
    TOLV_SERVER_ENTRY(DatabaseDuplicate),
    TOLV_SERVER_ENTRY(DatabaseWriteConflict),
    TOLV_SERVER_ENTRY(ConnectionLost),
    TOLV_SERVER_ENTRY(PortalMissing),
    TOLV_SERVER_ENTRY(PortalPathNotFound),
    TOLV_SERVER_ENTRY(PortalPathNotDir),
    TOLV_SERVER_ENTRY(PortalFileTypeNotSupport),
    TOLV_SERVER_ENTRY(KeyPairNotFound),
    TOLV_SERVER_ENTRY(APIVersionNotSupport),
    TOLV_SERVER_ENTRY(KorviUserNoPermission),
    TOLV_SERVER_ENTRY(MSP_UserNoPermission),
    TOLV_SERVER_ENTRY(DeviceAccessDenied),
    TOLV_SERVER_ENTRY(AgentCapabilitiesNotSupported),
    TOLV_SERVER_ENTRY(ServerCapabilitiesNotSupported),
    TOLV_SERVER_ENTRY(PodShutdown),
    TOLV_SERVER_ENTRY(NeedResume),
    TOLV_SERVER_ENTRY(CanNotResume),
    TOLV_GENERIC_ENTRY(InvalidArgument),
    TOLV_GENERIC_ENTRY(InvalidRequest),
    TOLV_GENERIC_ENTRY(Cancel),
    TOLV_GENERIC_ENTRY(NotFound),
    TOLV_GENERIC_ENTRY(FileNotExist),
    TOLV_GENERIC_ENTRY(FileExist),
    TOLV_GENERIC_ENTRY(FileContentChange),
    TOLV_GENERIC_ENTRY(NotDir),
    TOLV_GENERIC_ENTRY(NoSpace),
    TOLV_GENERIC_ENTRY(NoPerm),
    TOLV_GENERIC_ENTRY(NoQuota),
    TOLV_GENERIC_ENTRY(FsReadonly),
    TOLV_GENERIC_ENTRY(IOError),
    TOLV_GENERIC_ENTRY(DataCorrupt),
    TOLV_GENERIC_ENTRY(Locked),
    TOLV_GENERIC_ENTRY(Timeout),
    TOLV_GENERIC_ENTRY(Disconnect),
    TOLV_GENERIC_ENTRY(VerifyFail),
    TOLV_GENERIC_ENTRY(VerifyNotYet),
    TOLV_GENERIC_ENTRY(DbError),
    TOLV_GENERIC_ENTRY(SqlConnectionFail),
    TOLV_GENERIC_ENTRY(SqlNoRec),
    TOLV_GENERIC_ENTRY(SqlMultiRec),
    TOLV_GENERIC_ENTRY(SqlWriteConflict),
    TOLV_GENERIC_ENTRY(SqlDuplicate),
    TOLV_GENERIC_ENTRY(SqlNoTable),
    TOLV_GENERIC_ENTRY(ResourceBusy),
    TOLV_GENERIC_ENTRY(InvalidToken),
    TOLV_GENERIC_ENTRY(NetworkError),
    TOLV_GENERIC_ENTRY(NoSuchAddress),
    TOLV_GENERIC_ENTRY(BadRequest),
    TOLV_GENERIC_ENTRY(Unauthorized),
    TOLV_GENERIC_ENTRY(RequestTimeout),
    TOLV_GENERIC_ENTRY(TooManyRequests),
    TOLV_GENERIC_ENTRY(ServerInternalError),
    TOLV_GENERIC_ENTRY(ServiceUnavailable),
    TOLV_GENERIC_ENTRY(ImgNotFound),
    TOLV_GENERIC_ENTRY(NotEnoughMemory),
    TOLV_GENERIC_ENTRY(VersionNotSupport),
    TOLV_GENERIC_ENTRY(TimeSkewError),
    TOLV_GENERIC_ENTRY(WrongHeadMagicError),
    TOLV_GENERIC_ENTRY(WrongTailCrcError),
    TOLV_GENERIC_ENTRY(QuotaUpdateError),
    TOLV_GENERIC_ENTRY(QuotaExceeded),
    TOLV_GENERIC_ENTRY(CreateStreamTwice),
    TOLV_GENERIC_ENTRY(ServerTerminated),
    TOLV_GENERIC_ENTRY(InvalidDecryptPassword),
    TOLV_GENERIC_ENTRY(JobConflict),
    TOLV_GENERIC_ENTRY(JobForbidden),
    TOLV_GENERIC_ENTRY(AccountSuspended),
    TOLV_GENERIC_ENTRY(StopServeConnection),
    TOLV_GENERIC_ENTRY(PollingTimeout),
    TOLV_GENERIC_ENTRY(NoRetryException),
};

#undef TOLV_SERVER_ENTRY
#undef TOLV_GENERIC_ENTRY

// jsoncpp converts numbers to text silently; a class name or message must really be text.
std::string readString(const Json::Value& json, const char* key) {
  // A missing member counts as empty text. A member that is present but null is not a string and
  // is refused below.
  if (!json.isMember(key)) return "";
  const Json::Value& value = json[key];
  if (!value.isString()) throw std::invalid_argument(std::string("member ") + key + " is not a string");
  return value.asString();
}

}  // namespace

// Strict about the two text members, lenient about the rest: {"name":12} ends in an exception,
// while {"error_code":"5"} just leaves the code at its default. Failures leave as the base
// Exception with the input quoted in the message.
ExceptionJson parseFromJson(const Json::Value& json) {
  try {
    ExceptionJson info;
    info.name = readString(json, "name");
    // isInt also checks the range, so a number such as 3000000000 is skipped here and never
    // reaches asInt, which would throw for it.
    if (json.isMember("error_code") && json["error_code"].isInt()) {
      info.errorCode = json["error_code"].asInt();
    }
    if (json.isMember("error_params") && json["error_params"].isObject()) {
      info.errorParams = json["error_params"];
    }
    info.errorMsg = readString(json, "error_msg");
    return info;
  } catch (const std::exception& e) {
    // The text of the inner error, for instance "member name is not a string", goes into the
    // message. If jsonText fails while this is being built, its own exception leaves instead.
    TOLV_THROW(Exception, "parse json[%s] failed, what [%s]", jsonText(json).c_str(), e.what());
  } catch (...) {
    TOLV_THROW(Exception, "parse json[%s] failed", jsonText(json).c_str());
  }
}

// A parse failure passes through unchanged, without networkCode. It has the same class as a
// rebuilt report with an unlisted name, so a caller can't tell the two apart by type.
void throwFromJson(const Json::Value& json, int networkCode) {
  const ExceptionJson info = parseFromJson(json);
  if (!info.name.empty()) {
    for (const auto& entry : kEntries) {
      // The called function throws, so a match ends the loop without a break and the line after
      // the loop is reached only when no entry fits.
      if (info.name == entry.name) entry.rethrow(info, networkCode);
    }
  }
  // Codes, parameters and message are kept for an empty or unlisted name; only the reported class
  // name is lost.
  rebuild<Exception>(info, networkCode);
}

}  // namespace tolvkit::exception
