// The macOS stand-in world (KORVI_MACOS_WORLD) as the Linux platform layer reads and changes it:
// the world file under the lock the stand-in programs take, replaced atomically.
#pragma once

#include <functional>
#include <string>

#include <json/value.h>

namespace Platform::detail {

// The world folder, "" when no world is in use.
std::string standinWorldDir();

// Runs `change` on the world under its lock and writes the world back when it set `changed`.
// -1 with errno when the world cannot be read or written (ENOTSUP: no world), else what `change`
// returns.
int withStandinWorld(const std::function<int(Json::Value& world, bool& changed)>& change);

// Plays the first scripted fault of the world's "faults" whose "call" is `call` and that `matches`
// (a fault with "times" is used up once): true with errno set to its "errno" (default EIO).
bool takeStandinCallFault(Json::Value& world, const std::string& call,
                          const std::function<bool(const Json::Value& fault)>& matches, bool& changed);

}  // namespace Platform::detail
