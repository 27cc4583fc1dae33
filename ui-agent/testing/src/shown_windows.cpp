/*
 * Finds accessible nodes in the windows an application shows, also in those its own tree does not
 * lead to. The constructor subscribes to the "showing" announcements on the accessibility bus, and
 * stateChanged remembers each announcing node by service and path. The searches first let waiting
 * announcements in, then look through the application's tree and the remembered nodes. Nodes are
 * not forgotten when they are hidden, so a search asks a remembered one whether it still shows.
 */
#include <korvi-ui/testing/shown_windows.h>

#include <algorithm>

#include <QtCore/QCoreApplication>
#include <QtCore/QRect>
#include <QtDBus/QDBusConnection>

#include <korvi-ui/testing/accessibility_bus.h>

namespace korvi::ui::testing {

namespace {

constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRegistryPath = "/org/a11y/atspi/registry";
constexpr const char* kShowingEvent = "object:state-changed:showing";
constexpr const char* kObjectEvents = "org.a11y.atspi.Event.Object";

// Registering and deregistering share this message, so both name the same event.
QDBusMessage registryCall(const char* method) {
  QDBusMessage message =
      QDBusMessage::createMethodCall(QString::fromLatin1(kRegistry), QString::fromLatin1(kRegistryPath),
                                     QString::fromLatin1(kRegistry), QString::fromLatin1(method));
  message.setArguments({QString::fromLatin1(kShowingEvent)});
  return message;
}

}  // namespace

ShownWindows::ShownWindows(const AccessibilityBus& bus) : connection_(bus.connection()) {
  QDBusConnection connection(connection_);
  if (!connection.isConnected()) return;
  // Connected before the registry tells the programs, so that no announcement comes too early to be heard.
  if (!connection.connect(QString(), QString(), QString::fromLatin1(kObjectEvents), QStringLiteral("StateChanged"),
                          this, SLOT(stateChanged(QDBusMessage)))) {
    return;
  }
  // True only when the registry replied within five seconds; the destructor deregisters only then.
  listening_ = connection.call(registryCall("RegisterEvent"), QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
}

ShownWindows::~ShownWindows() {
  QDBusConnection connection(connection_);
  if (!connection.isConnected()) return;
  connection.disconnect(QString(), QString(), QString::fromLatin1(kObjectEvents), QStringLiteral("StateChanged"), this,
                        SLOT(stateChanged(QDBusMessage)));
  if (listening_) connection.call(registryCall("DeregisterEvent"), QDBus::Block, 5000);
}

void ShownWindows::stateChanged(const QDBusMessage& message) {
  const QList<QVariant> arguments = message.arguments();
  // The first argument names the state, the second is 1 when it was gained and 0 when lost; a
  // window that goes is therefore passed over here.
  if (arguments.size() < 2 || arguments[0].toString() != QLatin1String("showing") || arguments[1].toInt() != 1) return;
  std::pair<QString, QString> node{message.service(), message.path()};
  // A node shown again keeps its first place, so the order is that of first announcements.
  if (std::find(shown_.begin(), shown_.end(), node) == shown_.end()) shown_.push_back(std::move(node));
}

std::optional<Accessible> ShownWindows::find(const Accessible& app, const QString& role, const QString& name) {
  // The announcements that arrived meanwhile.
  QCoreApplication::processEvents();
  if (std::optional<Accessible> found = app.find(role, name)) return found;
  // From the latest announced back, so that a newer window wins over an older one with the same
  // content.
  for (auto node = shown_.rbegin(); node != shown_.rend(); ++node) {
    // The bus announces the windows of other programs too.
    if (node->first != app.service()) continue;
    const Accessible window(connection_, node->first, node->second);
    if (!window.showing()) continue;
    if (std::optional<Accessible> found = window.find(role, name)) return found;
  }
  return std::nullopt;
}

std::vector<Accessible> ShownWindows::findAll(const Accessible& app, const QString& role) {
  QCoreApplication::processEvents();
  std::vector<Accessible> found;
  const auto addShowing = [&](const std::vector<Accessible>& nodes) {
    for (const Accessible& node : nodes) {
      if (node.showing()) found.push_back(node);
    }
  };
  addShowing(app.findAll(role));
  for (const auto& [service, path] : shown_) {
    if (service != app.service()) continue;
    const Accessible window(connection_, service, path);
    if (window.showing()) addShowing(window.findAll(role));
  }
  return found;
}

std::optional<Accessible> ShownWindows::windowHolding(const Accessible& app, const Accessible& node) {
  QCoreApplication::processEvents();
  const QRect place = node.extents();
  // A node without a rectangle cannot be placed in a window.
  if (place.isNull()) return std::nullopt;
  for (const Accessible& window : app.children()) {
    if (window.showing() && window.extents().contains(place)) return window;
  }
  std::optional<Accessible> largest;
  // Any node may announce itself, a panel inside a window as well as the window, so the largest
  // that contains the node is taken: 400 by 300 (120000) wins over 200 by 100 (20000). Starting at
  // 0 with a strict comparison leaves out empty areas.
  qint64 largestArea = 0;
  for (const auto& [service, path] : shown_) {
    if (service != app.service()) continue;
    const Accessible candidate(connection_, service, path);
    const QRect area = candidate.extents();
    const qint64 size = qint64(area.width()) * area.height();
    if (size > largestArea && area.contains(place) && candidate.showing()) {
      largest = candidate;
      largestArea = size;
    }
  }
  return largest;
}

}  // namespace korvi::ui::testing
