// The system's power messages (sleep, wake, power-off, restart) as a registered client receives
// them, and its answers to the messages the system waits on before it sleeps.
//
// A connection's source runs on the thread of the run loop it is added to; allowPowerChange may be
// called from any thread. Nothing throws.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <korvi-daemon/platform/darwin_notify.h>

namespace Platform {

// The messages' values.
inline constexpr uint32_t kMessageCanSystemPowerOff = 0xE0000240;
inline constexpr uint32_t kMessageSystemWillPowerOff = 0xE0000250;
inline constexpr uint32_t kMessageSystemWillNotPowerOff = 0xE0000260;
inline constexpr uint32_t kMessageCanSystemSleep = 0xE0000270;
inline constexpr uint32_t kMessageSystemWillSleep = 0xE0000280;
inline constexpr uint32_t kMessageSystemWillNotSleep = 0xE0000290;
inline constexpr uint32_t kMessageSystemHasPoweredOn = 0xE0000300;
inline constexpr uint32_t kMessageSystemWillRestart = 0xE0000310;
inline constexpr uint32_t kMessageSystemWillPowerOn = 0xE0000320;

// One registration; ending it deregisters and closes the connection.
class PowerConnection {
 public:
  virtual ~PowerConnection();
  // Lets the change announced with `notificationId` go ahead.
  virtual void allowPowerChange(intptr_t notificationId) = 0;
  // A source that calls `handler(message, notificationId)` for each message. The connection
  // outlives the source.
  virtual std::unique_ptr<RunLoopSource> makeSource(std::function<void(uint32_t, intptr_t)> handler) = 0;
};

class SystemPower {
 public:
  virtual ~SystemPower();
  // A registration for the power messages, or nullptr when the system refuses it.
  virtual std::unique_ptr<PowerConnection> registerForSystemPower() const = 0;
};

// The system's power messages. On Linux they come from root (as the stand-in world's powermessage
// sends them) over a root-only datagram socket (KORVI_POWER_SOCKET, else /var/run/korvi-power.sock
// below the platform root), "<value as 8 hex digits> <id>", and an allowed change is answered
// "allow <id>" to the sender. The world's fault {"call": "IORegisterForSystemPower"} refuses the
// registration. One registration a process.
const SystemPower& systemSystemPower();
const SystemPower& currentSystemPower();
// Installs `power` for the whole process (nullptr restores the system's) and returns the
// previously installed test object. The caller keeps it alive while installed. Tests only.
const SystemPower* setSystemPowerForTesting(const SystemPower* power);

}  // namespace Platform
