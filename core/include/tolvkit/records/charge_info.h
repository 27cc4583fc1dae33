// How the bytes of an uploaded file are charged: an ordered sequence of ranges,
// each charging from its offset on in one way. Ranges may be added by uploading
// threads while another thread reads them.
//
// JSON form: [{"offset": <uint64>, "charge_type": <uint>}, ...].
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

namespace tolvkit {

class ChargeInfo {
 public:
  enum Type : uint8_t { None = 0, ByTransferSize = 1, ByDedupSize = 2 };

  struct Range {
    Type type = None;
    unsigned long long offset = 0;

    bool operator==(const Range&) const = default;
  };

  void add(unsigned long long offset, Type type);
  std::list<Range> get() const;
  // Ranges from index `start` on; `start` equal to the count gives none, a larger
  // one raises InvalidArgument.
  std::vector<Range> get(unsigned start) const;

  static Json::Value toJson(const std::vector<Range>& ranges);
  // Compact JSON text.
  static std::string str(const std::list<Range>& ranges);
  // A non-array raises InvalidArgument "charge info should be array"; an element with a
  // missing or zero "charge_type", or one that does not fit a byte, raises InvalidArgument
  // "illegal charge type"; a missing "offset" reads as 0. Types above 2 are kept as given.
  static std::vector<Range> toVector(const Json::Value& json);
  static std::list<Range> toList(const Json::Value& json);
  // "None", "ByTransferSize", "ByDedupSize"; "" for any other value.
  static std::string strType(Type type);

 private:
  mutable std::mutex mutex_;
  std::vector<Range> ranges_;
};

}  // namespace tolvkit
