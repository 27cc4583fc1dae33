// Lower-case hexadecimal text of byte strings and back.
#pragma once

#include <string>

namespace tolvkit {

// Two lower-case hex digits per byte, high nibble first.
std::string blobToHex(const std::string& bytes);
// Accepts 0-9, a-f and A-F. An odd length raises Exception "hex string size not even[n]",
// any other character Exception "Not hex char[c]".
std::string hexToBlob(const std::string& hex);

}  // namespace tolvkit
