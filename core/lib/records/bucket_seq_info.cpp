#include <tolvkit/records/bucket_seq_info.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/json.h>

namespace tolvkit {

BucketSeqInfo::BucketSeqInfo(const Json::Value& json)
    : availBucketId(fmt::get_uint64_member(json, "avail_bucket_id")), seqId(fmt::get_uint64_member(json, "seq_id")) {
  if (fmt::is_member(json, "stream_id")) {
    const unsigned stream = fmt::as_uint(json, "stream_id");
    // A truncated id would hand this stream's sequence to another stream.
    if (stream > 0xFF) TOLV_THROW(exception::InvalidArgument, "invalid stream id [%u]", stream);
    streamId = static_cast<uint8_t>(stream);
  }
}

unsigned long long BucketSeqInfo::find(uint8_t stream, unsigned long long bucketId) const {
  if (seqId == UNSET_ID) return UNSET_ID;
  if (streamId && *streamId != stream) return UNSET_ID;
  if (bucketId < availBucketId) return UNSET_ID;
  return seqId;
}

bool BucketSeqInfo::isMatch(unsigned long long requested, unsigned long long cached) {
  if (requested == UNSET_ID || requested == cached) return true;
  if (requested > cached) return false;
  TOLV_THROW(exception::NoRetryException, "request seq id [%llu] should NOT be smaller than seq id in cache [%llu]",
             requested, cached);
}

Json::Value BucketSeqInfo::toJson() const {
  Json::Value json(Json::objectValue);
  json["avail_bucket_id"] = Json::UInt64(availBucketId);
  if (streamId) json["stream_id"] = Json::UInt(*streamId);
  json["seq_id"] = Json::UInt64(seqId);
  return json;
}

std::string BucketSeqInfo::str() const {
  std::string text = "avail_bucket_id: [" + std::to_string(availBucketId) + "], ";
  if (streamId) text += "stream_id: [" + std::to_string(static_cast<unsigned>(*streamId)) + "] ";
  text += "seq_id: [" + std::to_string(seqId) + "] ";
  return text;
}

}  // namespace tolvkit
