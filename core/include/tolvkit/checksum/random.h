// Random values from the operating system's cryptographic generator. Every call draws
// fresh randomness; nothing is seeded or kept between calls. A generator failure raises
// Exception.
#pragma once

#include <cstddef>
#include <string>

namespace tolvkit {

// `length` characters, each drawn uniformly from `alphabet`. An empty alphabet with a
// length above 0 raises InvalidArgument.
std::string randomString(size_t length, const std::string& alphabet);
// A version 4 UUID in lower-case 8-4-4-4-12 form.
std::string randomUuid();
// Uniform in [lower, upper], both included; lower > upper raises InvalidArgument.
int randomInt(int lower, int upper);
void randomBlob(void* buffer, size_t length);
std::string randomBlob(size_t length);

}  // namespace tolvkit
