// Names of the shared-memory segments of a stream:
// "bkp-dedup-engine_<md5 hex of key>_<number>_<stream number>_<pid>_<16 random of [0-9a-zA-Z]>".
// Every call draws a new random tail. An empty key raises InvalidArgument "empty input [..]".
#pragma once

#include <cstdint>
#include <string>

namespace DedupEngine::Worker {

std::string getSharedMemName(const std::string& key, uint64_t number, uint8_t streamNumber);

// Removes from `dir` the segments named as above (a read segment's "_readdata" too) whose process
// is gone, or every one of this process when `ownToo`: a worker that ended without its destructors
// (killed, or at _Exit) leaves them. Only regular files of the effective user go; a folder that
// cannot be read is no error. Logs each removal; never raises.
void removeLeftSharedMem(const std::string& dir, bool ownToo);

}  // namespace DedupEngine::Worker
