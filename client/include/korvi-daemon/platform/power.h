// What the backup/restore worker and the backup handler ask of the machine's power management:
// whether a task may start now, marking the machine busy while a backup runs, and holding a power
// assertion for the length of a run.
#pragma once

#include <cstdint>
#include <string>

namespace Platform {

class Power {
 public:
  virtual ~Power();

  // False while the machine runs on battery (or its power source cannot be read) and is about to
  // sleep; true otherwise. Safe from any thread.
  virtual bool proceedBackup() const = 0;
  // Keeps the machine awake while `busy`, where the system allows it; 0, or -1 when refused.
  virtual int setPowerState(bool busy) const = 0;
  // Asserts `type` at `level` under `name` until released: 0 with a non-zero `id`, or the system's
  // non-zero error code with `id` left alone. Safe from any thread.
  virtual int createAssertion(const std::string& type, uint32_t level, const std::string& name, uint32_t& id) const = 0;
  // Gives up an assertion that createAssertion made: 0, or the system's non-zero error code.
  virtual int releaseAssertion(uint32_t id) const = 0;
};

// The system's power management: proceedBackup is the event monitor's answer
// (MacEventMonitor::proceedBackup); on Linux the busy state and the assertions have no effect (an
// assertion is granted a fresh non-zero id, its release always succeeds).
const Power& systemPower();

// The power management in use: the system's unless a test installed another.
const Power& currentPower();

// Installs `power` for the whole process (nullptr restores the system's) and returns the
// previously installed test object (nullptr when it was the system's). The swap is atomic; the
// caller keeps `power` alive until it is replaced. Meant for tests only.
const Power* setPowerForTesting(const Power* power);

}  // namespace Platform
