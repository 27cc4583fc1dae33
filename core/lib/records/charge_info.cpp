#include <tolvkit/records/charge_info.h>

#include <sys/types.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/json.h>

namespace tolvkit {

namespace {

template <class Container>
Json::Value rangesToJson(const Container& ranges) {
  Json::Value json(Json::arrayValue);
  for (const ChargeInfo::Range& range : ranges) {
    Json::Value item(Json::objectValue);
    item["offset"] = Json::UInt64(range.offset);
    item["charge_type"] = Json::UInt(range.type);
    json.append(item);
  }
  return json;
}

template <class Container>
Container rangesFromJson(const Json::Value& json) {
  if (!json.isArray()) {
    TOLV_THROW(exception::InvalidArgument, "charge info should be array [%s]", fmt::to_string(json).c_str());
  }
  Container ranges;
  for (const Json::Value& item : json) {
    const unsigned type = fmt::as_uint(item, "charge_type");
    // A value that does not fit the one-byte type would alias another type.
    if (type == ChargeInfo::None || type > 0xFF) {
      TOLV_THROW(exception::InvalidArgument, "illegal charge type [%u]", type);
    }
    ranges.push_back(ChargeInfo::Range{static_cast<ChargeInfo::Type>(type), fmt::as_uint64(item, "offset")});
  }
  return ranges;
}

}  // namespace

void ChargeInfo::add(unsigned long long offset, Type type) {
  std::lock_guard<std::mutex> lock(mutex_);
  ranges_.push_back(Range{type, offset});
}

std::list<ChargeInfo::Range> ChargeInfo::get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::list<Range>(ranges_.begin(), ranges_.end());
}

std::vector<ChargeInfo::Range> ChargeInfo::get(unsigned start) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (start > ranges_.size()) {
    TOLV_THROW(exception::InvalidArgument, "Invalid start index[%u], range size [%zd]", start,
               static_cast<ssize_t>(ranges_.size()));
  }
  return std::vector<Range>(ranges_.begin() + start, ranges_.end());
}

Json::Value ChargeInfo::toJson(const std::vector<Range>& ranges) { return rangesToJson(ranges); }

std::string ChargeInfo::str(const std::list<Range>& ranges) { return fmt::to_string(rangesToJson(ranges)); }

std::vector<ChargeInfo::Range> ChargeInfo::toVector(const Json::Value& json) {
  return rangesFromJson<std::vector<Range>>(json);
}

std::list<ChargeInfo::Range> ChargeInfo::toList(const Json::Value& json) {
  return rangesFromJson<std::list<Range>>(json);
}

std::string ChargeInfo::strType(Type type) {
  switch (type) {
    case None: return "None";
    case ByTransferSize: return "ByTransferSize";
    case ByDedupSize: return "ByDedupSize";
  }
  return "";
}

}  // namespace tolvkit
