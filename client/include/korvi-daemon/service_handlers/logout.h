// Signing the agent out: telling the service (for a user-registered device) and taking the daemon
// back to a device that waits for a new sign-in. Both run on the main thread, one at a time: they
// stop and restart the worker threads around the reset.
#pragma once

namespace Helper {

// Sends the service's logout unless "mass_deploy" is "1" (a failed request is logged as "failed to
// send logout request [%s]" and changes nothing else), then cleanLocal(). Exceptions outside the
// standard family pass through before any local clean-up.
void logout();

// Raises the stop flag (reason 2), stops the workers, forgets the connection and per-account state,
// restarts the workers and shows status 0x1001 (sign-in needed), then empties the activity log.
// Every step runs whatever the earlier ones gave: 0, or -1 when a stored per-account value or the
// activity log could not be emptied (logged).
int cleanLocal();

}  // namespace Helper
