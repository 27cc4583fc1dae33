// korvi-build: own-unit (instantiates the Boost.Serialization archive templates for the message types)
#include <tolvdedup-engine/worker/protocol/message_wrapper.h>

#include <cstddef>
#include <exception>
#include <sstream>
#include <string>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/impl/archive_serializer_map.ipp>
#include <boost/archive/impl/basic_text_iarchive.ipp>
#include <boost/archive/impl/text_iarchive_impl.ipp>
#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/list.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>

#include "worker_log.h"

namespace boost::serialization {

namespace W = DedupEngine::Worker;

template <class Ar>
void serialize(Ar& ar, W::Header& h, unsigned) {
  ar& h.cmd& h.flag& h.rawCount;
}

template <class Ar>
void serialize(Ar& ar, tolvkit::TimeRate& r, unsigned) {
  ar& r.time& r.rate;
}

template <class Ar>
void serialize(Ar& ar, W::StageStatistic& s, unsigned) {
  ar& s.poolName& s.queueLength& s.queueMemFull& s.moduleInfo& s.busyWorkers& s.workingJobs& s.hasJob& s.nextStageFull;
}

template <class Ar>
void serialize(Ar&, W::RequestCmd::CheckConnectionAccept&, unsigned) {}
template <class Ar>
void serialize(Ar&, W::RequestCmd::CloseWorkerStream&, unsigned) {}
template <class Ar>
void serialize(Ar&, W::RequestCmd::QuerySpeed&, unsigned) {}
template <class Ar>
void serialize(Ar&, W::RequestCmd::GetWorkerStatistic&, unsigned) {}
template <class Ar>
void serialize(Ar&, W::RequestCmd::CompleteWorker&, unsigned) {}

template <class Ar>
void serialize(Ar& ar, W::RequestCmd::OpenWorkerStream& r, unsigned) {
  ar& r.streamName& r.rootPath& r.accountId& r.privateKey& r.ssoId& r.dedupToken& r.authFlags& r.maxRetry& r.dataKey& r
      .keyId& r.encryptedKey& r.keyCrc;
}

template <class Ar>
void serialize(Ar& ar, W::RequestCmd::Open& r, unsigned) {
  ar& r.filePath& r.osName& r.lastVersionPath& r.isResume& r.extraFlag& r.targetID;
}

template <class Ar>
void serialize(Ar& ar, W::RequestCmd::WriteShm::DataRecord& r, unsigned) {
  ar& r.offset& r.length& r.dataType& r.bufferOffset& r.chargeType;
}

template <class Ar>
void serialize(Ar& ar, W::RequestCmd::WriteShm& r, unsigned) {
  ar& r.writeId& r.records& r.slot;
}

template <class Ar>
void serialize(Ar& ar, W::RequestCmd::Close& r, unsigned) {
  ar& r.fileSize& r.blSuspend& r.endInfo;
}

template <class Ar>
void serialize(Ar& ar, W::RequestCmd::CheckPoint& r, unsigned) {
  ar& r.rootPath& r.isSyncFileSystem;
}

template <class Ar>
void serialize(Ar& ar, W::RequestCmd::Read& r, unsigned) {
  ar& r.offset& r.length;
}

template <class Ar>
void serialize(Ar& ar, W::RequestCmd::BackupProgress& r, unsigned) {
  ar& r.streamId;
}

template <class Ar>
void serialize(Ar& ar, W::RequestCmd::ChangeUploadRate& r, unsigned) {
  ar& r.rates;
}

#define KORVI_ERR_ONLY_RESPONSE(T)                         \
  template <class Ar>                                      \
  void serialize(Ar& ar, W::ResponseCmd::T& r, unsigned) { \
    ar& r.err;                                             \
  }
KORVI_ERR_ONLY_RESPONSE(CheckConnectionAccept)
KORVI_ERR_ONLY_RESPONSE(CloseWorkerStream)
KORVI_ERR_ONLY_RESPONSE(Open)
KORVI_ERR_ONLY_RESPONSE(Close)
KORVI_ERR_ONLY_RESPONSE(ChangeUploadRate)
KORVI_ERR_ONLY_RESPONSE(CompleteWorker)
KORVI_ERR_ONLY_RESPONSE(Notify)
#undef KORVI_ERR_ONLY_RESPONSE

template <class Ar>
void serialize(Ar& ar, W::ResponseCmd::OpenWorkerStream& r, unsigned) {
  ar& r.err& r.shmName& r.shmSize& r.slotLen& r.readShmName& r.readShmSize& r.streamId& r.readToken;
}

template <class Ar>
void serialize(Ar& ar, W::ResponseCmd::WriteShm& r, unsigned) {
  ar& r.err& r.writeId;
}

template <class Ar>
void serialize(Ar& ar, W::ResponseCmd::CheckPoint& r, unsigned) {
  ar& r.err& r.repoAddSize;
}

template <class Ar>
void serialize(Ar& ar, W::ResponseCmd::Read& r, unsigned) {
  ar& r.err& r.result;
}

template <class Ar>
void serialize(Ar& ar, W::ResponseCmd::QuerySpeed& r, unsigned) {
  ar& r.err& r.chunkDedupBusy& r.addressingBusy& r.compressingBusy& r.encryptingBusy& r.jobCounts;
}

template <class Ar>
void serialize(Ar& ar, W::ResponseCmd::BackupProgress& r, unsigned) {
  ar& r.err& r.transferSize& r.updatedSize& r.reserved& r.deltaSize;
}

template <class Ar>
void serialize(Ar& ar, W::ResponseCmd::GetWorkerStatistic& r, unsigned) {
  ar& r.err& r.stages;
}

}  // namespace boost::serialization

namespace DedupEngine::Worker {

const char* commandName(int cmd) {
  static const char* const kNames[] = {"CMD_NONE",
                                       "CMD_CHECK_CONNECTION_ACCEPT",
                                       "CMD_OPEN_WORKER_STREAM",
                                       "CMD_CLOSE_WORKER_STREAM",
                                       "CMD_OPEN",
                                       "CMD_WRITE_SHM",
                                       "CMD_CLOSE",
                                       "CMD_NOTIFY",
                                       "CMD_COMPLETE_WORKER",
                                       "CMD_GET_BACKUP_PROGRESS",
                                       "CMD_CHECKPOINT",
                                       "CMD_CHANGE_UPLOAD_RATE",
                                       "CMD_GET_WORKER_STATISTICS",
                                       "CMD_QUERY_WORKER_INFO",
                                       "CMD_QUERY_SPEED",
                                       "CMD_READ",
                                       "CMD_MAX"};
  if (cmd < 0 || cmd > CMD_MAX) return "Unknown";
  return kNames[cmd];
}

const char* ResponseCmd::Read::c_str() {
  text_ = "result: [" + result + "], err: [" + err + "]";
  return text_.c_str();
}

template <class T>
std::string toArchiveText(const T& obj) {
  std::ostringstream out;
  {
    boost::archive::text_oarchive ar(out);
    ar << obj;
    // Taken before the archive ends so that the text carries no trailing line end.
    return out.str();
  }
}

namespace {

// The text archive sizes a string by the length written before it, so a frame of a few bytes
// could ask for any amount of memory; no string can be longer than the frame holding it.
class FrameTextIArchive : public boost::archive::text_iarchive_impl<FrameTextIArchive> {
  using Base = boost::archive::text_iarchive_impl<FrameTextIArchive>;
  friend class boost::archive::detail::interface_iarchive<FrameTextIArchive>;
  friend class boost::archive::basic_text_iarchive<FrameTextIArchive>;
  friend class boost::archive::load_access;

 public:
  FrameTextIArchive(std::istream& in, size_t frameBytes) : Base(in, 0), frameBytes_(frameBytes) { init(); }

 protected:
  template <class T>
  void load(T& t) {
    Base::load(t);
  }
  void load(std::string& s) {
    size_t size = 0;
    *this->This() >> size;
    if (size > frameBytes_) {
      boost::serialization::throw_exception(
          boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error));
    }
    is.get();  // the space after the length
    s.resize(size);
    if (size > 0) is.read(s.data(), static_cast<std::streamsize>(size));
  }

 private:
  size_t frameBytes_;
};

}  // namespace

template <class T>
bool fromArchiveText(const char* data, size_t size, T& obj) {
  try {
    std::istringstream in(std::string(data, size));
    FrameTextIArchive ar(in, size);
    ar >> obj;
    return true;
  } catch (const std::exception& e) {
    WORKER_WIRE_LOG_ERROR("exception from archive: [%s], size[%zd]", e.what(), size);
    return false;
  }
}

#define KORVI_ARCHIVE_TYPE(T)                      \
  template std::string toArchiveText<T>(const T&); \
  template bool fromArchiveText<T>(const char*, size_t, T&);
KORVI_ARCHIVE_TYPE(Header)
KORVI_ARCHIVE_TYPE(RequestCmd::CheckConnectionAccept)
KORVI_ARCHIVE_TYPE(RequestCmd::OpenWorkerStream)
KORVI_ARCHIVE_TYPE(RequestCmd::CloseWorkerStream)
KORVI_ARCHIVE_TYPE(RequestCmd::Open)
KORVI_ARCHIVE_TYPE(RequestCmd::WriteShm)
KORVI_ARCHIVE_TYPE(RequestCmd::Close)
KORVI_ARCHIVE_TYPE(RequestCmd::CheckPoint)
KORVI_ARCHIVE_TYPE(RequestCmd::Read)
KORVI_ARCHIVE_TYPE(RequestCmd::QuerySpeed)
KORVI_ARCHIVE_TYPE(RequestCmd::BackupProgress)
KORVI_ARCHIVE_TYPE(RequestCmd::ChangeUploadRate)
KORVI_ARCHIVE_TYPE(RequestCmd::GetWorkerStatistic)
KORVI_ARCHIVE_TYPE(RequestCmd::CompleteWorker)
KORVI_ARCHIVE_TYPE(ResponseCmd::CheckConnectionAccept)
KORVI_ARCHIVE_TYPE(ResponseCmd::OpenWorkerStream)
KORVI_ARCHIVE_TYPE(ResponseCmd::CloseWorkerStream)
KORVI_ARCHIVE_TYPE(ResponseCmd::Open)
KORVI_ARCHIVE_TYPE(ResponseCmd::WriteShm)
KORVI_ARCHIVE_TYPE(ResponseCmd::Close)
KORVI_ARCHIVE_TYPE(ResponseCmd::CheckPoint)
KORVI_ARCHIVE_TYPE(ResponseCmd::Read)
KORVI_ARCHIVE_TYPE(ResponseCmd::QuerySpeed)
KORVI_ARCHIVE_TYPE(ResponseCmd::BackupProgress)
KORVI_ARCHIVE_TYPE(ResponseCmd::ChangeUploadRate)
KORVI_ARCHIVE_TYPE(ResponseCmd::GetWorkerStatistic)
KORVI_ARCHIVE_TYPE(ResponseCmd::CompleteWorker)
KORVI_ARCHIVE_TYPE(ResponseCmd::Notify)
#undef KORVI_ARCHIVE_TYPE

}  // namespace DedupEngine::Worker
