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

namespace korvi::kext {

wire::ReplyFrame serveCall(com_tolvern_korvibackup_userclient_v2& client, wire::CallFrame call);

}  // namespace korvi::kext
