// Hot-index ids by the operating system of a backup source. The ids are stored (they
// name hot index files in every repository), so the table is fixed, gaps included.
#pragma once

#include <cstdint>
#include <string>

namespace DedupEngine {

inline constexpr uint16_t HOT_ID_32BIT = 0x8000;

// The id of the system named `name`: a trailing "(32-bit)" (which sets bit 15) or
// "(64-bit)" is cut at its last occurrence together with everything after it, then
// trailing spaces; the rest must match a table name exactly. DedupException
// "Invalid OS key[%s]" otherwise. Safe to call from several threads.
uint16_t getHotID(const std::string& name);

}  // namespace DedupEngine
