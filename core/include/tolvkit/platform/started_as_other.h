// Root's own record of the processes it started as another account. A process of another account
// says in its environment whatever that account wants; an entry here, in a folder only root may
// write, shows that root started it itself. A process is named by its pid and its start
// (processStartTicks), so an entry never speaks for a later owner of the pid.
//
// Any thread; nothing here raises. Callers other than root read and write nothing.
#pragma once

namespace tolvkit::platform {

// Notes the process; false when the caller is not root or the note could not be written.
bool noteStartedAsOther(int pid, unsigned long long startTicks);

// True when root noted that process.
bool notedStartedAsOther(int pid, unsigned long long startTicks);

// Drops the notes of processes that have ended.
void forgetEndedStartedAsOther();

}  // namespace tolvkit::platform
