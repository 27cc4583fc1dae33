// Read-only view of a property list a system tool printed ("diskutil info -plist ...").
//
// A PropertyList is one node of a parsed tree plus a shared owner of the whole tree: a
// child keeps the tree alive after the object it came from is gone. Every read is total:
// a missing key, a wrong container type, an index past the end or an empty node give an
// empty node, and typed reads of an empty node (or of a node of another type) give "",
// false or 0. Nothing throws. Copies are cheap (two words). A parsed tree is never changed,
// so nodes of one tree may be read from several threads; one object must not be loaded
// while another thread reads it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class PropertyList {
 public:
  PropertyList() = default;
  // `node` inside the tree that `owner` keeps alive.
  PropertyList(const std::shared_ptr<void>& owner, void* node) : node_(node), root_(owner) {}

  // Parses the whole text (XML, binary or JSON property list) and becomes its root: 0. On
  // failure -1 and this object stays as it was.
  int load(const std::string& text);

  PropertyList operator[](const std::string& key) const;
  PropertyList operator[](unsigned long index) const;
  bool hasKey(const std::string& key) const;
  // Elements of an array; 0 for every other node.
  size_t getSize() const;

  std::string asString() const;
  bool asBool() const;
  int64_t asInt64() const;
  // asInt64() as unsigned: -1 reads as 18446744073709551615.
  uint64_t asUInt64() const;
  // The low 32 bits of asInt64().
  int32_t asInt32() const;

  template <typename T>
  T asType() const;

 private:
  void* node_ = nullptr;
  std::shared_ptr<void> root_;
};

template <>
inline bool PropertyList::asType<bool>() const {
  return asBool();
}
template <>
inline std::string PropertyList::asType<std::string>() const {
  return asString();
}
template <>
inline uint64_t PropertyList::asType<uint64_t>() const {
  return asUInt64();
}
