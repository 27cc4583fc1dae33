// How a token appears in log lines and error texts of this module: never its characters,
// only its length, so the errors that cross the worker socket carry no credential.
#pragma once

#include <string>

namespace DedupEngine::SuspendResume {

inline std::string tokenText(const std::string& token) { return "<" + std::to_string(token.size()) + " bytes>"; }

}  // namespace DedupEngine::SuspendResume
