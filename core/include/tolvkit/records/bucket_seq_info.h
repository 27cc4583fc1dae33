// Which sequence id of a bucket a read may use: valid for buckets from the
// available bucket id on and, when a stream id is recorded, for that stream only.
//
// JSON form {"avail_bucket_id", "stream_id" (only when present), "seq_id"}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <json/value.h>

#include <tolvkit/records/unset.h>

namespace tolvkit {

struct BucketSeqInfo {
  uint64_t availBucketId = UNSET_ID;
  std::optional<uint8_t> streamId;
  uint64_t seqId = UNSET_ID;

  BucketSeqInfo() = default;
  // "avail_bucket_id" and "seq_id" are required; a "stream_id" above 255 raises
  // InvalidArgument.
  explicit BucketSeqInfo(const Json::Value& json);

  // The sequence id usable by `streamId` for `bucketId`, or UNSET_ID.
  unsigned long long find(uint8_t streamId, unsigned long long bucketId) const;
  bool empty() const { return seqId == UNSET_ID; }

  // True for an unset request or an equal one, false for a newer one; an older
  // request is outdated and raises NoRetryException.
  static bool isMatch(unsigned long long requested, unsigned long long cached);

  Json::Value toJson() const;
  // "avail_bucket_id: [n], stream_id: [s] seq_id: [n] " (stream part only when present).
  std::string str() const;
};

}  // namespace tolvkit
