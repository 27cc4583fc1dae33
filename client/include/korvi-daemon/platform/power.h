// What the backup/restore worker asks of the machine's power management: whether a task may start
// now, and marking the machine busy while a backup runs.
#pragma once

namespace Platform {

class Power {
 public:
  virtual ~Power();

  // False while the machine runs on battery (or its power source cannot be read) and is about to
  // sleep; true otherwise. Safe from any thread.
  virtual bool proceedBackup() const = 0;
  // Keeps the machine awake while `busy`, where the system allows it; 0, or -1 when refused.
  virtual int setPowerState(bool busy) const = 0;
};

// The system's power management: proceedBackup is the event monitor's answer
// (MacEventMonitor::proceedBackup); on Linux the busy state has no effect. Stateless.
const Power& systemPower();

// The power management in use: the system's unless a test installed another.
const Power& currentPower();

// Installs `power` for the whole process (nullptr restores the system's) and returns the
// previously installed test object (nullptr when it was the system's). The swap is atomic; the
// caller keeps `power` alive until it is replaced. Meant for tests only.
const Power* setPowerForTesting(const Power* power);

}  // namespace Platform
