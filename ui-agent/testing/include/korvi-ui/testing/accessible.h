// One node of a running program's accessibility tree, seen from outside the program: the object at `path`
// of the bus name `service` on the accessibility bus, read and pressed through the AT-SPI interfaces that
// Qt's bridge exports (Accessible, Action, Component, Text). A node is a handle, cheap to copy; it holds no
// state of the program, so every read asks again and a node whose object went away reads as empty (no name,
// no children, a null rectangle) and presses nothing.
//
// Searches see only what a user sees: a node not "showing" (a hidden window or widget) is skipped with
// everything under it (the node a search starts at aside). Calls block on the bus, each at most a few
// seconds; any thread may use its own copies, as QDBusConnection is thread-safe. Nothing raises.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include <QtCore/QRect>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace korvi::ui::testing {

class Accessible {
 public:
  // `connection` is the name of a QDBusConnection to the accessibility bus, open while the node is used.
  Accessible(QString connection, QString service, QString path);

  const QString& service() const { return service_; }
  const QString& path() const { return path_; }

  // The accessible name (a button's or label's text, or what setAccessibleName gave).
  QString name() const;
  // The role as AT-SPI names it: "push button", "label", "frame", "dialog", "text", "radio button"...
  QString roleName() const;
  std::vector<Accessible> children() const;
  // On screen: the node and every node above it are visible in a shown window.
  bool showing() const;
  // The text of a node with the Text interface (a label, an edit field), else its name.
  QString text() const;
  // Where the node is, in screen coordinates; null when it is not on screen.
  QRect extents() const;
  // The names of its actions ("Press", "Toggle", "SetFocus"...).
  QStringList actions() const;
  // Performs the action named `action` (case-insensitive); false when the node has none by that name or
  // the program refused it.
  bool doAction(const QString& action) const;

  // The first showing node at or below this one, depth first, with role `role` and name `name`.
  std::optional<Accessible> find(const QString& role, const QString& name) const;
  // find(), asked again until it finds the node or `limit` has passed: for a window that is still opening.
  std::optional<Accessible> waitFor(const QString& role, const QString& name,
                                    std::chrono::milliseconds limit = std::chrono::minutes(1)) const;
  // Every showing node at or below this one with role `role`, depth first.
  std::vector<Accessible> findAll(const QString& role) const;
  // The showing tree below this node, one "role "name"" a line, indented by depth: for failure messages.
  QString dump() const;

  bool operator==(const Accessible& other) const { return service_ == other.service_ && path_ == other.path_; }

 private:
  QString connection_;
  QString service_;
  QString path_;
};

}  // namespace korvi::ui::testing
