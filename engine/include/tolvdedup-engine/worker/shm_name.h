// Names of the shared-memory segments of a stream:
// "bkp-dedup-engine_<md5 hex of key>_<number>_<stream number>_<pid>_<16 random of [0-9a-zA-Z]>".
// Every call draws a new random tail. An empty key raises InvalidArgument "empty input [..]".
#pragma once

#include <cstdint>
#include <string>

namespace DedupEngine::Worker {

std::string getSharedMemName(const std::string& key, uint64_t number, uint8_t streamNumber);

}  // namespace DedupEngine::Worker
