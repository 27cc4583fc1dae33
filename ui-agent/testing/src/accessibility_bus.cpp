/*
 * Runs a private D-Bus session bus and, through the AT-SPI launcher, an accessibility bus, so that
 * a test can read the accessibility tree of programs it starts. The constructor calls start(),
 * which brings up the session daemon, the launcher and the registry in that order; a step that
 * fails leaves its reason in problem_ and returns before ready_ is set. prepare() points a program
 * at these buses before its launch, and application() then finds it by process id among the
 * registry's children. The destructor drops both connections before it ends the helpers.
 */
#include <korvi-ui/testing/accessibility_bus.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusVariant>

#include <tolvkit/process/leftovers.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/leftover_sweep.h>
#include <tolvkit/testing/machine_needs.h>

#include <korvi-ui/testing/program_in_path.h>

namespace korvi::ui::testing {

namespace {

constexpr const char* kLauncher = "/usr/libexec/at-spi-bus-launcher";
constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";

// Each AccessibilityBus gets connection names of its own, so that one made after another never reuses a
// connection Qt still holds open to a bus that is gone.
QString connectionName(const char* kind, const void* owner) {
  // The owner's address is written in hex: kind "a11y" with an owner at 0x7ffd10 gives
  // "korvi-a11y-7ffd10". The kind keeps the two connections of one object apart.
  return QStringLiteral("korvi-%1-%2").arg(QString::fromLatin1(kind)).arg(reinterpret_cast<quintptr>(owner), 0, 16);
}

// Blocks for at most 5000 ms. A failure or timeout comes back as an error message, not an
// exception, so callers compare the type with ReplyMessage before they read arguments.
QDBusMessage callOn(const QDBusConnection& bus, const QString& service, const QString& path, const QString& interface,
                    const QString& method, const QVariantList& arguments = {}) {
  QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
  // A parameter whose D-Bus type is variant has to be wrapped in QDBusVariant, as start() does
  // with the true it passes to Set.
  message.setArguments(arguments);
  return bus.call(message, QDBus::Block, 5000);
}

// Ends a helper that runs until told to: SIGTERM, then its exit is reaped.
void stop(std::unique_ptr<tolvkit::process::SubProcess>& process) {
  // Null when start() returned before it made this helper.
  if (!process) return;
  const int pid = process->getChildPid();
  // The signal goes out only while the child has not been reaped; after that its pid may belong to
  // another process.
  if (pid > 0 && process->waitNoHang() == 0) {
    ::kill(pid, SIGTERM);
    process->wait();
  }
  process.reset();
}

}  // namespace

AccessibilityBus::AccessibilityBus(std::optional<RunAsUser> owner)
    : owner_(owner),
      sessionConnection_(connectionName("session", this)),
      accessibilityConnection_(connectionName("a11y", this)) {
  start();
}

void AccessibilityBus::start() {
  problem_ = tolvkit::testing::unmetNeeds({tolvkit::testing::Need::kAtSpi});
  if (!problem_.empty()) return;
  const std::string daemon = programInPath("dbus-daemon");
  if (daemon.empty()) {
    problem_ = "dbus-daemon is installed but not in PATH";
    return;
  }
  // The daemon creates its socket under this name, and the wait below looks for the same file.
  sessionAddress_ = "unix:path=" + dir_.file("session-bus");
  std::vector<std::string> sessionArgv{daemon, "--session", "--nofork", "--nopidfile", "--address=" + sessionAddress_};
  if (owner_) {
    // A session bus admits its owner only; this program asks it for the accessibility bus as root.
    if (::chown(dir_.path().c_str(), owner_->uid, owner_->gid) != 0) {
      problem_ = "cannot hand " + dir_.path() + " to uid " + std::to_string(owner_->uid);
      return;
    }
    std::ofstream(dir_.file("session.conf"))
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <include>/usr/share/dbus-1/session.conf</include>\n"
           "  <policy context=\"default\"><allow user=\"root\"/></policy>\n</busconfig>\n";
    // Takes the place of "--session" at index 1, just after the program name, so the daemon reads
    // the configuration written above. The temporary stream is closed at the end of its statement,
    // so the file is complete before the daemon starts.
    sessionArgv[1] = "--config-file=" + dir_.file("session.conf");
  }
  sessionBus_ = std::make_unique<tolvkit::process::SubProcess>(sessionArgv);
  sessionBus_->keepEnv(true);
  if (owner_) {
    sessionBus_->setUser(owner_->uid, owner_->gid, {});
    sessionBus_->setEnv("XDG_RUNTIME_DIR", dir_.path());
  }
  sessionBus_->setStdOutput(tolvkit::Path(dir_.file("session-bus.log")), 0);
  sessionBus_->setStdError(tolvkit::Path(dir_.file("session-bus.log")), 0);
  tolvkit::testing::markAsTestOwn(*sessionBus_);
  const int sessionBusPid = sessionBus_->forkBackground();
  tolvkit::testing::recordStartedInRun(sessionBusPid);
  // Started as the owner, it is not this program's account's: a killed test's is ended on this note only.
  if (owner_) tolvkit::process::noteStartedAsAnotherAccount(sessionBusPid);
  const QString address = QString::fromStdString(sessionAddress_);
  // The wait also ends when the daemon has exited, so its result alone does not prove success; the
  // connection is checked once more afterwards.
  if (!tolvkit::testing::eventually([&] {
        if (sessionBus_->waitNoHang() != 0) return true;
        // The socket file can appear before the daemon listens on it, so a connection that fails
        // after this check is tried again.
        if (!std::filesystem::exists(dir_.file("session-bus"))) return false;
        if (QDBusConnection(sessionConnection_).isConnected()) return true;
        // Qt keeps a failed connection under its name, and connectToBus() would hand that one
        // back; the name has to be freed before the next try.
        QDBusConnection::disconnectFromBus(sessionConnection_);
        return QDBusConnection::connectToBus(address, sessionConnection_).isConnected();
      }) ||
      !QDBusConnection(sessionConnection_).isConnected()) {
    problem_ = "the private session bus did not start; see " + dir_.file("session-bus.log");
    return;
  }

  // The launcher's accessibility bus puts its socket under the runtime folder: ours, not the machine's.
  launcher_ =
      std::make_unique<tolvkit::process::SubProcess>(std::vector<std::string>{kLauncher, "--launch-immediately"});
  launcher_->keepEnv(true);
  if (owner_) launcher_->setUser(owner_->uid, owner_->gid, {});
  launcher_->setEnv("DBUS_SESSION_BUS_ADDRESS", sessionAddress_);
  launcher_->setEnv("XDG_RUNTIME_DIR", dir_.path());
  launcher_->setStdOutput(tolvkit::Path(dir_.file("launcher.log")), 0);
  launcher_->setStdError(tolvkit::Path(dir_.file("launcher.log")), 0);
  tolvkit::testing::markAsTestOwn(*launcher_);
  const int launcherPid = launcher_->forkBackground();
  tolvkit::testing::recordStartedInRun(launcherPid);
  if (owner_) tolvkit::process::noteStartedAsAnotherAccount(launcherPid);
  const QDBusConnection session(sessionConnection_);
  QString accessibilityAddress;
  // The result is not used: the loop also stops when the launcher exits, and an address that is
  // still empty tells failure in both cases.
  tolvkit::testing::eventually([&] {
    if (launcher_->waitNoHang() != 0) return true;
    const QDBusMessage reply = callOn(session, QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                      QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress"));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
    accessibilityAddress = reply.arguments().front().toString();
    return !accessibilityAddress.isEmpty();
  });
  if (accessibilityAddress.isEmpty()) {
    problem_ = "the accessibility bus launcher did not start; see " + dir_.file("launcher.log");
    return;
  }
  // What a screen reader does on start; programs watching it turn their bridge on.
  callOn(session, QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
         QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"),
         {QStringLiteral("org.a11y.Status"), QStringLiteral("IsEnabled"), QVariant::fromValue(QDBusVariant(true))});

  if (!QDBusConnection::connectToBus(accessibilityAddress, accessibilityConnection_).isConnected()) {
    problem_ = "the accessibility bus at " + accessibilityAddress.toStdString() + " does not take connections";
    return;
  }
  // The registry starts on the first call to it.
  const QDBusConnection accessibility(accessibilityConnection_);
  if (!tolvkit::testing::eventually([&] {
        return callOn(accessibility, QString::fromLatin1(kRegistry), QString::fromLatin1(kRootPath),
                      QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("GetChildren"))
                   .type() == QDBusMessage::ReplyMessage;
      })) {
    problem_ = "the accessibility registry does not answer; see " + dir_.file("launcher.log");
    return;
  }
  // Reached only after the registry has answered a call; application() returns empty-handed
  // without it.
  ready_ = true;
}

// Also works after a start() that gave up early, since stop() skips a helper that was never made.
// The launcher goes first because it is a client of the session bus.
AccessibilityBus::~AccessibilityBus() {
  QDBusConnection::disconnectFromBus(accessibilityConnection_);
  QDBusConnection::disconnectFromBus(sessionConnection_);
  // The launcher ends the accessibility bus, and with it the registry.
  stop(launcher_);
  stop(sessionBus_);
}

// Has to be called before the program is launched, as the environment is fixed at that point. It
// does not look at ready_.
void AccessibilityBus::prepare(tolvkit::process::SubProcess& program) const {
  program.setEnv("DBUS_SESSION_BUS_ADDRESS", sessionAddress_);
  program.setEnv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
  program.setEnv("XDG_RUNTIME_DIR", dir_.path());
  // A bus address left in the environment or on the display would win over the session's.
  program.setEnv("AT_SPI_BUS_ADDRESS", "");
}

Accessible AccessibilityBus::registry() const {
  return {accessibilityConnection_, QString::fromLatin1(kRegistry), QString::fromLatin1(kRootPath)};
}

// Asks the bus itself which process owns the connection named by service. An error reply gives -1,
// for example when the program left the bus after it was listed; no real process id equals that,
// so application() passes over it.
int AccessibilityBus::processOf(const QString& service) const {
  const QDBusMessage reply = callOn(QDBusConnection(accessibilityConnection_), QStringLiteral("org.freedesktop.DBus"),
                                    QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus"),
                                    QStringLiteral("GetConnectionUnixProcessID"), {service});
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return -1;
  return static_cast<int>(reply.arguments().front().toUInt());
}

// Polls until a child of the registry belongs to pid or the limit runs out, since a program
// registers some time after its launch. The pid must be that of the process holding the bus
// connection: for a program started through a shell that stays its parent, the shell's pid finds
// nothing.
std::optional<Accessible> AccessibilityBus::application(int pid, std::chrono::milliseconds limit) const {
  std::optional<Accessible> found;
  if (!ready_) return found;
  tolvkit::testing::eventually(
      [&] {
        // The list is fetched anew on each try, so programs that register during the wait are
        // seen.
        for (const Accessible& program : registry().children()) {
          if (processOf(program.service()) == pid) {
            found = program;
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

}  // namespace korvi::ui::testing
