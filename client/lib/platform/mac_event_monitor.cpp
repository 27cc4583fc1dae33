/*
 * Turns log-in, log-out, screen-lock and power messages into flags that other threads poll. A
 * monitor thread sets up the sources and then runs the loop, whose callbacks set the flags; the
 * check calls read and clear them, with mutex_ guarding both sides. Start-up waits until the
 * thread reports success or failure, and after a failure a shutdown is needed before a new start.
 * Shutdown stops the loop, joins the thread and only then releases what the sources serve.
 */
#include <korvi-daemon/platform/mac_event_monitor.h>

#include <string>

#include <korvi-daemon/platform/power_source.h>
#include <tolvkit/log/log.h>
#include <tolvkit/time/time.h>

namespace Platform {

namespace {

constexpr int kStartPollMs = 300;
// The delay must be exceeded, not just reached: a log-out is reported at 15.001 s but not at 15 s.
constexpr int64_t kLogoutDelayNanos = 15LL * 1000 * 1000 * 1000;

int64_t steadyNanos() {
  const timespec now = tolvkit::getSteadyTimestamp();
  return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

}  // namespace

MacEventMonitor& MacEventMonitor::getInstance() {
  static MacEventMonitor monitor;
  return monitor;
}

MacEventMonitor::MacEventMonitor() = default;

MacEventMonitor::~MacEventMonitor() {
  // The process ends: a thread still running would be terminated with it, so it is stopped here.
  if (monitor_.joinable()) deinitialize();
}

bool MacEventMonitor::initialize() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_) return true;
  if (monitor_.joinable()) return false;  // a failed set-up waits for deinitialize
  // mutex_ stays held while this waits, so portInitialize must not take it before it has set
  // started_ or failed_; otherwise neither thread could go on.
  monitor_ = std::thread(&MacEventMonitor::portInitialize, this);
  while (!started_ && !failed_) tolvkit::msleep(kStartPollMs);
  return started_;
}

void MacEventMonitor::portInitialize() {
  runLoop_ = currentDarwinNotify().makeRunLoop();
  port_ = currentDarwinNotify().openPort();
  if (port_ == nullptr) {
    failed_ = true;
    TOLV_LOG_ERROR("create mach port fail");
    return;
  }
  // Each registration has its own token; the handler tells the notifications apart by it.
  port_->registerName(kLogoutNotification, logoutToken_);
  port_->registerName(kLoginNotification, loginToken_);
  port_->registerName(kScreenLockedNotification, screenLockedToken_);
  portSource_ = port_->makeSource([this](int token) { notificationHandler(token); });
  if (portSource_ == nullptr) {
    failed_ = true;
    TOLV_LOG_ERROR("create runloop source fail");
    return;
  }
  runLoop_->addSource(*portSource_);
  rootPort_ = currentSystemPower().registerForSystemPower();
  if (rootPort_ == nullptr) {
    // The loop must not keep a source of a failed set-up; the source itself stays until
    // deinitialize frees it.
    runLoop_->removeSource(*portSource_);
    // Flagged before the line is written: whoever reads the line may count on the flag.
    failed_ = true;
    TOLV_LOG_ERROR("IORegisterForSystemPower failed");
    return;
  }
  notifySource_ = rootPort_->makeSource(
      [this](uint32_t messageType, intptr_t notificationId) { sleepCallBack(messageType, notificationId); });
  runLoop_->addSource(*notifySource_);
  // Set before run, which blocks until the loop is stopped: set later, initialize would keep
  // polling with mutex_ held, and portDeinitialize, which stops the loop, could never get that
  // lock.
  started_ = true;
  TOLV_LOG_INFO("monitor runloop start");
  runLoop_->run();
  TOLV_LOG_INFO("monitor runloop stop");
  // The loop's own thread lets go of its sources; what they serve is released after the join.
  runLoop_->removeSource(*notifySource_);
  runLoop_->removeSource(*portSource_);
  notifySource_.reset();
  portSource_.reset();
}

void MacEventMonitor::deinitialize() {
  portDeinitialize();
  clear();
  // Joined without mutex_, since a callback on the loop's thread may be waiting for it.
  if (monitor_.joinable()) monitor_.join();
  // Already empty after a normal run, but after a refused power registration portSource_ is still
  // set here. Sources go before the connection and port that made them.
  notifySource_.reset();
  portSource_.reset();
  rootPort_.reset();  // deregisters and closes the power connection
  port_.reset();
  runLoop_.reset();
  started_ = false;
  failed_ = false;
}

void MacEventMonitor::portDeinitialize() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (runLoop_ != nullptr) runLoop_->stop();
  if (port_ != nullptr) {
    for (int* token : {&screenLockedToken_, &logoutToken_, &loginToken_}) {
      // Zero marks a token that is not registered, so a second shutdown, or one after an early
      // failure, cancels nothing twice.
      if (*token != 0) port_->cancel(*token);
      *token = 0;
    }
  }
}

void MacEventMonitor::notificationHandler(int token) {
  // Each event is recorded, its time included, before its line is logged: whoever reads the line sees the event.
  std::lock_guard<std::mutex> lock(mutex_);
  if (token == logoutToken_) {
    // Only the first of several notifications sets the time, so repeats cannot push the report
    // back.
    if (!hasLogoffEvent_) {
      hasLogoffEvent_ = true;
      logoffTimeNanos_ = steadyNanos();
    }
    TOLV_LOG_DEBUG("notification '%s'", kLogoutNotification);
  } else if (token == loginToken_) {
    hasLoginEvent_ = true;
    TOLV_LOG_DEBUG("notification '%s'", kLoginNotification);
  } else if (token == screenLockedToken_) {
    hasLockScreenEvent_ = true;
    TOLV_LOG_DEBUG("notification '%s'", kScreenLockedNotification);
  }
}

void MacEventMonitor::sleepCallBack(uint32_t messageType, intptr_t notificationId) {
  switch (messageType) {
    case kMessageCanSystemSleep:
      TOLV_LOG_INFO("kIOMessageCanSystemSleep");
      rootPort_->allowPowerChange(notificationId);
      break;
    case kMessageSystemWillSleep: {
      TOLV_LOG_INFO("kIOMessageSystemWillSleep");
      // The sleep is allowed before the flag is set, so whoever sees the answer may still find
      // isSleeping_ false for a moment.
      rootPort_->allowPowerChange(notificationId);
      std::lock_guard<std::mutex> lock(mutex_);
      isSleeping_ = true;
      break;
    }
    case kMessageSystemHasPoweredOn: {
      TOLV_LOG_INFO("kIOMessageSystemHasPoweredOn");
      std::lock_guard<std::mutex> lock(mutex_);
      isSleeping_ = false;
      // A lock still unreported at the wake is dropped, not reported late.
      hasLockScreenEvent_ = false;
      break;
    }
    case kMessageSystemWillPowerOff: TOLV_LOG_INFO("kIOMessageSystemWillPowerOff"); break;
    case kMessageSystemWillRestart: TOLV_LOG_INFO("kIOMessageSystemWillRestart"); break;
    case kMessageCanSystemPowerOff:
    case kMessageSystemWillNotPowerOff:
    case kMessageSystemWillNotSleep:
    case kMessageSystemWillPowerOn: break;
    default: TOLV_LOG_INFO("PowerChanged unknown message %X\n", messageType); break;
  }
}

bool MacEventMonitor::checkLogoutEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  // An event still inside its delay stays pending for a later call.
  if (!hasLogoffEvent_ || steadyNanos() - logoffTimeNanos_ <= kLogoutDelayNanos) return false;
  hasLogoffEvent_ = false;
  return true;
}

bool MacEventMonitor::checkLoginEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!hasLoginEvent_) return false;
  hasLoginEvent_ = false;
  return true;
}

bool MacEventMonitor::checkScreenLockEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  // While asleep the event is withheld but not cleared; the wake clears it.
  if (isSleeping_ || !hasLockScreenEvent_) return false;
  hasLockScreenEvent_ = false;
  return true;
}

bool MacEventMonitor::proceedBackup() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string type;
  if (!currentPowerSources().providingPowerSourceType(type)) {
    TOLV_LOG_ERROR("No power source info available");
    return !isSleeping_;
  }
  // An empty type counts as battery. On any other source work goes on even during a sleep.
  if (type.empty() || type == "Battery Power") return !isSleeping_;
  return true;
}

void MacEventMonitor::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  hasLockScreenEvent_ = false;
  hasLogoffEvent_ = false;
  hasLoginEvent_ = false;
  isSleeping_ = false;
}

EventMonitor& systemEventMonitor() { return MacEventMonitor::getInstance(); }

}  // namespace Platform
