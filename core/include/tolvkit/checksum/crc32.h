// CRC-32 of the zlib / IEEE 802.3 kind (reflected polynomial 0xEDB88320, complemented
// register and result). A previous value of 0 starts a new CRC; passing a result back
// as the previous value continues it over the next piece. A length of 0 returns the
// previous value. The functions keep no state and never fail.
#pragma once

#include <cstddef>
#include <cstdint>

// Slicing tables: row 0 is the byte table of the polynomial, row k entry i is row k-1
// entry i advanced by one zero byte. Constant; shared by the slicing variants.
extern const uint32_t (&Crc32Lookup)[16][256];

// The one CRC the system calls (slicing-by-16 over 64-byte steps; no allocation).
uint32_t crc32(uint32_t previousCrc, const void* data, size_t length);

// The same value by other means (note the argument order: data, length, previous CRC).
uint32_t crc32_bitwise(const void* data, size_t length, uint32_t previousCrc);
uint32_t crc32_halfbyte(const void* data, size_t length, uint32_t previousCrc);
uint32_t crc32_1byte(const void* data, size_t length, uint32_t previousCrc);
uint32_t crc32_1byte_tableless(const void* data, size_t length, uint32_t previousCrc);
uint32_t crc32_1byte_tableless2(const void* data, size_t length, uint32_t previousCrc);
uint32_t crc32_8bytes(const void* data, size_t length, uint32_t previousCrc);
uint32_t crc32_4x8bytes(const void* data, size_t length, uint32_t previousCrc);
uint32_t crc32_16bytes(const void* data, size_t length, uint32_t previousCrc);
uint32_t crc32_16bytes_prefetch(const void* data, size_t length, uint32_t previousCrc, size_t prefetchAhead);
