// Runs one framed call on a user client as the kernel's call path would: a structure of more than 4096 bytes
// (input, or output capacity) travels as a memory descriptor, a smaller one inline; outputs start zeroed. The
// reply carries the call's id, result, the scalar outputs asked for and the structure output's bytes (the whole
// capacity).
//
// Thread-safe as the user client is: a connection may serve its calls on several threads at once.
#pragma once

#include <korvi-kext/userclient/user_client.h>
#include <korvi-kext/wire/frame.h>

#include <memory>
#include <vector>

namespace korvi::kext {

wire::ReplyFrame serveCall(com_tolvern_korvibackup_userclient_v2& client, wire::CallFrame call);

// Hands a sent reply's structure buffer back to the calling thread, whose next descriptor output (a pop's batch of
// megabytes) is then written into it rather than into fresh memory. Call it on the thread that served the call,
// once the reply's bytes are sent; a buffer never handed back only costs the next call an allocation.
void keepReplyBuffer(std::vector<uint8_t>&& buffer);

}  // namespace korvi::kext
