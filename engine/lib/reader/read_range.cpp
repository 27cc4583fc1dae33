/*
 * Describes the result of a read as ranges of the file and hands out their bytes piece by piece.
 * Ranges go to JSON and back, and parsing runs the length check. ReadHelper pairs the ranges with
 * one packed data buffer. Zero ranges have no bytes there, so the position in the file and the
 * position in the data advance separately.
 */
#include <tolvdedup-engine/reader/read_range.h>

#include <cstring>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/json.h>

namespace DedupEngine {

namespace fmt = tolvkit::fmt;

CBT::CBT(const Json::Value& json)
    : offset(fmt::get_uint64_member(json, "offset")),
      len(fmt::get_uint64_member(json, "len")),
      isZero(fmt::get_bool_member(json, "is_zero")),
      src(static_cast<Source>(fmt::get_uint_member(json, "src"))) {
  validate();
}

// The length of a data range must fit 32 bits, as the data offsets in ReadHelper do: 4294967295
// passes, 4294967296 throws. A zero range carries no bytes and may be longer.
void CBT::validate() const {
  if (!isZero && (len >> 32) != 0) {
    TOLV_THROW(tolvkit::exception::Exception, "data size should be smaller than UINT32_MAX: cbt[%s]", str().c_str());
  }
}

Json::Value CBT::toJson() const {
  Json::Value json(Json::objectValue);
  json["offset"] = Json::UInt64(offset);
  json["len"] = Json::UInt64(len);
  json["is_zero"] = isZero;
  json["src"] = Json::UInt(static_cast<uint32_t>(src));
  return json;
}

std::string CBT::str() const {
  static const char* const names[] = {"None", "LastVersion", "BackupComposition", "BackupTemp"};
  // The number may come from JSON and lie outside the table; it then prints as an empty name.
  const auto s = static_cast<uint32_t>(src);
  return "offset[" + std::to_string(offset) + "], end offset[" + std::to_string(offset + len) + "], is_zero[" +
         (isZero ? "1" : "0") + "], source from[" + (s < 4 ? names[s] : "") + "]";
}

// Merges next into this range if it starts exactly at the end with the same kind and source. For
// [0, 4096), a next at 4096 extends it, one at 8192 returns false and changes nothing, and one at
// 100 overlaps and throws.
bool CBT::tryExpand(const CBT& next) {
  if (next.offset < offset + len) {
    TOLV_THROW(tolvkit::exception::Exception, "cbt offset should be incremental: current's cbt[%s],  add[%s]",
               str().c_str(), next.str().c_str());
  }
  if (next.offset != offset + len || next.isZero != isZero || next.src != src) return false;
  len += next.len;
  return true;
}

namespace reader {

MetaResult::MetaResult(const Json::Value& json)
    : cbts(toCBTList(fmt::get_array_member(json, "cbts"))),
      offset(fmt::get_uint64_member(json, "offset")),
      endOffset(fmt::get_uint64_member(json, "end_offset")),
      dataSize(fmt::get_uint_member(json, "data_size")) {}

std::vector<CBT> MetaResult::toCBTList(const Json::Value& json) {
  if (!json.isArray()) {
    TOLV_THROW(tolvkit::exception::Exception, "input should be array[%s]", fmt::to_string(json).c_str());
  }
  std::vector<CBT> list;
  list.reserve(json.size());
  // Builds each range through the JSON constructor, so one bad item refuses the whole list.
  for (const auto& item : json) list.emplace_back(item);
  return list;
}

Json::Value MetaResult::toJson() const {
  Json::Value json(Json::objectValue);
  json["offset"] = Json::UInt64(offset);
  json["end_offset"] = Json::UInt64(endOffset);
  json["data_size"] = Json::UInt(dataSize);
  Json::Value list(Json::arrayValue);
  for (const auto& cbt : cbts) list.append(cbt.toJson());
  json["cbts"] = std::move(list);
  return json;
}

}  // namespace reader

struct ReadHelper::Impl {
  uint64_t endOffset = 0;
  std::vector<CBT> cbts;
  size_t cursor = 0;
  // Bytes of data already handed out; zero pieces leave it unchanged.
  uint32_t dataOff = 0;
  // The helper's own copy. Pointers returned by read() point into it and are valid as long as the
  // helper lives.
  std::unique_ptr<char[]> data;
  uint32_t dataSize = 0;
};

ReadHelper::ReadHelper(uint64_t endOffset, const std::vector<CBT>& cbts, const char* data, uint32_t dataSize)
    : impl_(std::make_unique<Impl>()) {
  impl_->endOffset = endOffset;
  impl_->cbts = cbts;
  impl_->dataSize = dataSize;
  if (cbts.empty()) {
    if (dataSize > 0) TOLV_THROW(tolvkit::exception::Exception, "no data should return ==> dataSize[%u].", dataSize);
    return;
  }
  // The total of the ranges is not compared with dataSize here; read() checks it piece by piece.
  if (dataSize > 0) {
    if (data == nullptr) {
      TOLV_THROW(tolvkit::exception::Exception, "dataSize[%u] > 0 but no data provided.", dataSize);
    }
    impl_->data = std::make_unique<char[]>(dataSize);
    std::memcpy(impl_->data.get(), data, dataSize);
  }
}

// Defined where Impl is complete, which unique_ptr needs to delete it.
ReadHelper::~ReadHelper() = default;

uint64_t ReadHelper::endOffset() const { return impl_->endOffset; }

// Returns {end reached, piece, bytes}. The pointer is null for a zero piece and at the end, and
// further calls keep reporting the end.
std::tuple<bool, CBT, const char*> ReadHelper::read() {
  Impl& d = *impl_;
  if (d.cursor >= d.cbts.size()) return {true, CBT(), nullptr};
  const CBT& cbt = d.cbts[d.cursor];
  const char* ptr = nullptr;
  if (!cbt.isZero) {
    if (!d.data) {
      TOLV_THROW(tolvkit::exception::Exception, "no data provided.  cbt[%s], _dataOff[%d], _dataSize[%d].",
                 cbt.str().c_str(), static_cast<int>(d.dataOff), static_cast<int>(d.dataSize));
    }
    // 64-bit sum: a piece near 4 GiB must not wrap past the check.
    if (uint64_t(d.dataSize) < uint64_t(d.dataOff) + cbt.len) {
      TOLV_THROW(tolvkit::exception::Exception,
                 "invalid cbt len or data size.  cbt offset[%lld], cbt len[%d], _dataOff[%d], _dataSize[%d].",
                 static_cast<long long>(cbt.offset), static_cast<int>(cbt.len), static_cast<int>(d.dataOff),
                 static_cast<int>(d.dataSize));
    }
    ptr = d.data.get() + d.dataOff;
    // Fits 32 bits, because the check above bounds the sum by dataSize.
    d.dataOff += static_cast<uint32_t>(cbt.len);
  }
  // Advanced last, so a throw above leaves the position as it was.
  ++d.cursor;
  return {false, cbt, ptr};
}

}  // namespace DedupEngine
