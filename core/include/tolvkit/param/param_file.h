// Parameter files: one JSON value handed from one process to another through a
// file when it is too large for a command line. The sender passes the path and
// the CRC-32 of the content (which is not stored in the file); the receiver
// checks it and consumes the file.
//
// Content: exactly the compact JSON text, at most 64 MiB (67108864 bytes). The
// folder is created with mode 0700 and used only when it is a real directory
// owned by the effective user and not writable by group or others.
#pragma once

#include <cstdint>
#include <utility>

#include <json/value.h>

#include <tolvkit/path/path.h>

namespace tolvkit {

inline const Path BinParamBase{"/tmp/umbrix_param"};

// Writes `value` into a new file "<pid>_<8 hex digits>" of the folder (created
// exclusively, mode 0600, never through a link) and returns its path and the
// CRC-32 of its content. A text over the limit raises InvalidArgument "param
// size too large[n]" before anything is written. `base` replaces the folder (tests).
std::pair<Path, uint32_t> pushParam(const Json::Value& value, const Path& base = BinParamBase);

// Reads, checks and parses the file at `path`, which must be a plain name
// directly inside the folder (else InvalidArgument, and nothing is touched).
// The file is deleted in every other outcome. A missing file raises
// FileNotExist; an oversized one InvalidArgument "param size too large[n]"; a
// changed one InvalidArgument "param crc not match".
Json::Value pullParam(const Path& path, uint32_t crc, const Path& base = BinParamBase);

}  // namespace tolvkit
