#include <tolvkit/records/preload_offset.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/json.h>

namespace tolvkit::NtfsOffset {

namespace {

Priority strToPriority(const std::string& text) {
  if (text == "mount") return PRIORITY_MOUNT;
  if (text == "mft") return PRIORITY_MFT;
  if (text == "index") return PRIORITY_INDEX;
  TOLV_THROW(exception::Exception, "Unknown string [%s] for priority", text.c_str());
}

const char* priorityToStr(Priority priority) {
  switch (priority) {
    case PRIORITY_MOUNT: return "mount";
    case PRIORITY_MFT: return "mft";
    case PRIORITY_INDEX: return "index";
  }
  TOLV_THROW(exception::Exception, "priorityToStr should not reach here");
}

}  // namespace

PreloadOffsetList::PreloadOffsetList(const std::string& text) {
  const Json::Value json = fmt::to_json(text);
  if (json.isNull()) return;
  if (!json.isObject()) {
    TOLV_THROW(exception::InvalidArgument, "preload offsets should be object [%s]", text.c_str());
  }
  for (const std::string& name : json.getMemberNames()) {
    const Priority priority = strToPriority(name);
    const Json::Value& pairs = json[name];
    if (!pairs.isArray()) {
      TOLV_THROW(exception::InvalidArgument, "preload offsets of [%s] should be array [%s]", name.c_str(),
                 text.c_str());
    }
    std::list<PreloadOffset>& list = offsets_[priority];
    for (const Json::Value& pair : pairs) {
      if (!pair.isArray() || pair.size() != 2) {
        TOLV_THROW(exception::InvalidArgument, "preload offset should be [offset, length] [%s]",
                   fmt::to_string(pair).c_str());
      }
      list.push_back(PreloadOffset{fmt::as_uint64(pair[0]), fmt::as_uint64(pair[1]), priority});
    }
  }
}

std::string PreloadOffsetList::toString() const {
  Json::Value json;
  for (const auto& [priority, list] : offsets_) {
    Json::Value pairs(Json::arrayValue);
    for (const PreloadOffset& offset : list) {
      Json::Value pair(Json::arrayValue);
      pair.append(Json::UInt64(offset.offset));
      pair.append(Json::UInt64(offset.length));
      pairs.append(pair);
    }
    json[priorityToStr(priority)] = pairs;
  }
  return fmt::to_string(json);
}

bool PreloadOffsetList::operator==(const PreloadOffsetList& other) const { return offsets_ == other.offsets_; }

PreloadOffset& PreloadOffsetList::emplaceBack(const PreloadOffset& offset) {
  return offsets_[offset.priority].emplace_back(offset);
}

}  // namespace tolvkit::NtfsOffset
