// The worker protocol's frames as a peer receives them: a 4-byte length, then a Header
// archive, then the body archive of the header's command; messages follow one another
// until the input ends. The first input byte picks the side: the worker reading requests
// or the client reading responses. A frame that does not decode is refused (false), an
// overlong length raises InvalidArgument; a body that decodes is encoded again and must
// decode.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <tolvkit/exception/classes.h>

#include <tolvdedup-engine/worker/protocol/message_wrapper.h>
#include <tolvdedup-engine/worker/protocol/protocol.h>

namespace {

using namespace DedupEngine::Worker;

template <class T>
void decode(const char* data, size_t size) {
  T body;
  if (!fromArchiveText(data, size, body)) return;
  const std::string text = toArchiveText(body);
  T again;
  if (!fromArchiveText(text.data(), text.size(), again)) __builtin_trap();
}

void request(int cmd, const char* data, size_t size) {
  switch (cmd) {
    case CMD_CHECK_CONNECTION_ACCEPT: return decode<RequestCmd::CheckConnectionAccept>(data, size);
    case CMD_OPEN_WORKER_STREAM: return decode<RequestCmd::OpenWorkerStream>(data, size);
    case CMD_CLOSE_WORKER_STREAM: return decode<RequestCmd::CloseWorkerStream>(data, size);
    case CMD_OPEN: return decode<RequestCmd::Open>(data, size);
    case CMD_WRITE_SHM: return decode<RequestCmd::WriteShm>(data, size);
    case CMD_CLOSE: return decode<RequestCmd::Close>(data, size);
    case CMD_COMPLETE_WORKER: return decode<RequestCmd::CompleteWorker>(data, size);
    case CMD_GET_BACKUP_PROGRESS: return decode<RequestCmd::BackupProgress>(data, size);
    case CMD_CHECKPOINT: return decode<RequestCmd::CheckPoint>(data, size);
    case CMD_CHANGE_UPLOAD_RATE: return decode<RequestCmd::ChangeUploadRate>(data, size);
    case CMD_GET_WORKER_STATISTICS: return decode<RequestCmd::GetWorkerStatistic>(data, size);
    case CMD_QUERY_SPEED: return decode<RequestCmd::QuerySpeed>(data, size);
    case CMD_READ: return decode<RequestCmd::Read>(data, size);
    default: return;
  }
}

void response(int cmd, const char* data, size_t size) {
  switch (cmd) {
    case CMD_CHECK_CONNECTION_ACCEPT: return decode<ResponseCmd::CheckConnectionAccept>(data, size);
    case CMD_OPEN_WORKER_STREAM: return decode<ResponseCmd::OpenWorkerStream>(data, size);
    case CMD_CLOSE_WORKER_STREAM: return decode<ResponseCmd::CloseWorkerStream>(data, size);
    case CMD_OPEN: return decode<ResponseCmd::Open>(data, size);
    case CMD_WRITE_SHM: return decode<ResponseCmd::WriteShm>(data, size);
    case CMD_CLOSE: return decode<ResponseCmd::Close>(data, size);
    case CMD_NOTIFY: return decode<ResponseCmd::Notify>(data, size);
    case CMD_COMPLETE_WORKER: return decode<ResponseCmd::CompleteWorker>(data, size);
    case CMD_GET_BACKUP_PROGRESS: return decode<ResponseCmd::BackupProgress>(data, size);
    case CMD_CHECKPOINT: return decode<ResponseCmd::CheckPoint>(data, size);
    case CMD_CHANGE_UPLOAD_RATE: return decode<ResponseCmd::ChangeUploadRate>(data, size);
    case CMD_GET_WORKER_STATISTICS: return decode<ResponseCmd::GetWorkerStatistic>(data, size);
    case CMD_QUERY_SPEED: return decode<ResponseCmd::QuerySpeed>(data, size);
    case CMD_READ: return decode<ResponseCmd::Read>(data, size);
    default: return;
  }
}

// The next frame of [at, end): false when no whole frame is left.
bool nextFrame(const char*& at, const char* end, const char*& frame, size_t& length) {
  if (end - at < 4) return false;
  length = MessageWrapper::frameLength(reinterpret_cast<const unsigned char*>(at));
  at += 4;
  if (static_cast<size_t>(end - at) < length) return false;
  frame = at;
  at += length;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool worker = (data[0] & 1) == 0;
  const char* at = reinterpret_cast<const char*>(data) + 1;
  const char* end = reinterpret_cast<const char*>(data) + size;
  try {
    const char* frame = nullptr;
    size_t length = 0;
    while (nextFrame(at, end, frame, length)) {
      Header header;
      if (!fromArchiveText(frame, length, header)) return 0;
      if (!nextFrame(at, end, frame, length)) return 0;
      if (worker) {
        request(header.cmd, frame, length);
      } else {
        response(header.cmd, frame, length);
      }
    }
  } catch (const tolvkit::exception::InvalidArgument&) {}
  return 0;
}
