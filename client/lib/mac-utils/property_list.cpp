/*
 * Wraps libplist nodes in handles whose lookups can be chained without checks: a missing key,
 * wrong type or index past the end gives an empty node, which reads as "", false or 0. load parses
 * text into a tree owned through root_, while node_ only points into it. Children share root_, so
 * the tree lives until its last handle goes.
 */
#include <korvi-daemon/mac-utils/property_list.h>

#include <plist/plist.h>

#include <cmath>
#include <limits>

namespace {

bool isType(void* node, plist_type type) {
  return node != nullptr && plist_get_node_type(static_cast<plist_t>(node)) == type;
}

}  // namespace

int PropertyList::load(const std::string& text) {
  // The parser takes a 32-bit length, so a longer text would be cut by the cast below.
  if (text.empty() || text.size() > std::numeric_limits<uint32_t>::max()) return -1;
  plist_t parsed = nullptr;
  plist_from_memory(text.data(), static_cast<uint32_t>(text.size()), &parsed);
  if (parsed == nullptr) return -1;
  // Members change only after a successful parse, so a failed load keeps the old tree. The deleter
  // is needed because a void pointer can't free a plist.
  root_ = std::shared_ptr<void>(parsed, [](void* p) { plist_free(static_cast<plist_t>(p)); });
  node_ = parsed;
  return 0;
}

PropertyList PropertyList::operator[](const std::string& key) const {
  if (!isType(node_, PLIST_DICT)) return PropertyList();
  return PropertyList(root_, plist_dict_get_item(static_cast<plist_t>(node_), key.c_str()));
}

PropertyList PropertyList::operator[](unsigned long index) const {
  if (!isType(node_, PLIST_ARRAY) || index >= getSize()) return PropertyList();
  return PropertyList(root_, plist_array_get_item(static_cast<plist_t>(node_), static_cast<uint32_t>(index)));
}

bool PropertyList::hasKey(const std::string& key) const {
  return isType(node_, PLIST_DICT) && plist_dict_get_item(static_cast<plist_t>(node_), key.c_str()) != nullptr;
}

size_t PropertyList::getSize() const {
  return isType(node_, PLIST_ARRAY) ? plist_array_get_size(static_cast<plist_t>(node_)) : 0;
}

std::string PropertyList::asString() const {
  if (!isType(node_, PLIST_STRING)) return "";
  uint64_t length = 0;
  // The text belongs to the node, hence the copy.
  const char* text = plist_get_string_ptr(static_cast<plist_t>(node_), &length);
  return text != nullptr ? std::string(text, length) : std::string();
}

bool PropertyList::asBool() const {
  if (!isType(node_, PLIST_BOOLEAN)) return false;
  uint8_t value = 0;
  plist_get_bool_val(static_cast<plist_t>(node_), &value);
  return value != 0;
}

int64_t PropertyList::asInt64() const {
  if (isType(node_, PLIST_UINT)) {
    // Negative integers come back as their two's complement.
    uint64_t value = 0;
    plist_get_uint_val(static_cast<plist_t>(node_), &value);
    return static_cast<int64_t>(value);
  }
  if (isType(node_, PLIST_REAL)) {
    double value = 0;
    plist_get_real_val(static_cast<plist_t>(node_), &value);
    // The limits are 2^63 and -2^63; only the lower one fits in int64_t. Converting anything
    // outside them, or NaN, would be undefined behaviour.
    if (!std::isfinite(value) || value >= 9.2233720368547758e18 || value < -9.2233720368547758e18) return 0;
    return static_cast<int64_t>(value);
  }
  return 0;
}

// Passes through the signed reader, so a real of 2^63 or more gives 0 here too.
uint64_t PropertyList::asUInt64() const { return static_cast<uint64_t>(asInt64()); }

// Keeps the low 32 bits, so large values wrap instead of being clamped.
int32_t PropertyList::asInt32() const { return static_cast<int32_t>(static_cast<uint32_t>(asInt64())); }
