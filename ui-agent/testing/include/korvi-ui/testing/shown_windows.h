// The windows a program shows outside its application's tree. Qt's accessibility bridge leaves popups (the
// tray's popup, menus) out of the application's children, so a search from the application never meets
// them; the bridge does announce every widget it shows, as the event "object:state-changed:showing" on the
// accessibility bus, once some listener asked the registry for that event. This object is that listener:
// from its construction on it notes every node announced as shown, and finds controls below those nodes.
//
// Make it before the program starts (a program learns of a listener when it joins, or a moment later). Main
// thread only: the announcements arrive through this thread's Qt event loop, which each call turns once.
// Nothing raises.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtDBus/QDBusMessage>

#include <korvi-ui/testing/accessible.h>

namespace korvi::ui::testing {

class AccessibilityBus;

class ShownWindows : public QObject {
  Q_OBJECT

 public:
  explicit ShownWindows(const AccessibilityBus& bus);
  ~ShownWindows() override;
  ShownWindows(const ShownWindows&) = delete;
  ShownWindows& operator=(const ShownWindows&) = delete;

  // Whether the registry took the listener; when not, find() searches `app` alone.
  bool listening() const { return listening_; }
  // The first showing node with `role` and `name` in `app`'s tree, else below the nodes of `app`'s program
  // announced as shown that still show, the latest first.
  std::optional<Accessible> find(const Accessible& app, const QString& role, const QString& name);
  // Every showing node of `role` of `app`, in its windows and in its popups.
  std::vector<Accessible> findAll(const Accessible& app, const QString& role);
  // The window of `app`'s program that holds `node` on screen: the showing window of `app` whose place holds
  // the node's, else the largest showing node announced as shown that does (a popup), for screenshots.
  std::optional<Accessible> windowHolding(const Accessible& app, const Accessible& node);

 private slots:
  void stateChanged(const QDBusMessage& message);

 private:
  QString connection_;
  bool listening_ = false;
  // Bus name and object path of each node announced as shown, oldest first, each once.
  std::vector<std::pair<QString, QString>> shown_;
};

}  // namespace korvi::ui::testing
