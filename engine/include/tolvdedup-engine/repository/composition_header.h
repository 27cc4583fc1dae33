// The 64-byte header at the start of a composition's first sub-file: the common
// engine header with magic "cMpS", version 1.1 for new compositions and the sub-file
// size (u32 big-endian, 2^24) at bytes 8-11; bytes 12-59 are zero.
#pragma once

#include <cstdint>

#include <tolvdedup-engine/util/index_header.h>

namespace DedupEngine {

inline constexpr char COMPOSITION_MAGIC[4] = {'c', 'M', 'p', 'S'};
inline constexpr uint16_t COMPOSITION_MAJOR = 1;
inline constexpr uint16_t COMPOSITION_MINOR = 1;

// Majors 0 and 1 are known (minor 0 and 1); _codeMinor of any other major raises
// InvalidArgument "Invalid compostion major[%u]".
class CompositionVersion : public IndexVersion {
 public:
  uint16_t _codeMajor() const override { return COMPOSITION_MAJOR; }
  uint16_t _codeMinor(uint16_t major) const override;
};

class CompositionHeader : public IndexHeader {
 public:
  // A new version 1.1 header with the sub-file size filled in.
  CompositionHeader();
  // Reads and validates the header at the descriptor's position; beyond the common
  // checks, DedupException "sub file size not matches[%llu][%u]" unless bytes 8-11 hold 2^24.
  CompositionHeader(tolvkit::ScopedFd& fd, OpenAction action);

  uint16_t getMajor() const { return getVer().first; }
};

}  // namespace DedupEngine
