// The framing of the local request socket, shared by the daemon, the desktop app and the
// deployment tool: every message is its text followed by these 13 bytes, nothing else.
// Changing them breaks every program built before the change.
#pragma once

#include <cstddef>
#include <string_view>

namespace DomainIpc {

inline constexpr std::string_view kMessageTerminator = "^^4713*8209^^";
static_assert(kMessageTerminator.size() == 13);

// The longest message text a receiver accepts (terminator not counted); a longer one fails the read,
// so a peer cannot make the daemon buffer without end.
inline constexpr size_t kMaxMessageBytes = size_t{4} << 20;

}  // namespace DomainIpc
