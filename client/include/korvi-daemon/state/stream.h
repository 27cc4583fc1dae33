// The daemon's dedup stream of a backup run: the adapter over the engine client API that the backup
// jobs write image data through. Only its ownership travels here; its operations come with the
// backup job chain.
#pragma once

#include <functional>
#include <string>

namespace Helper {

class Stream {
 public:
  virtual ~Stream() = default;
};

// Makes a new stream that keeps the four texts (opening nothing); the caller owns the result.
// Raises when the stream cannot be made.
using StreamFactory = std::function<Stream*(const std::string& mainAccountId, const std::string& dedupToken,
                                            const std::string& privateKey, const std::string& agentId)>;

}  // namespace Helper
