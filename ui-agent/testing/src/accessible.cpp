/*
 * Reads and drives another program's widget tree over D-Bus, through the AT-SPI interfaces. An
 * object is built from the address of one node (connection name, service and path), and each
 * question to it is a fresh blocking call, so two answers in a row can differ. children() turns
 * the addresses in a reply into further objects, and the searches and the dump walk the tree
 * through it. A failed call raises no error: it turns into a fallback such as an empty string or
 * false, which a caller cannot tell from a real answer.
 */
#include <korvi-ui/testing/accessible.h>

#include <utility>

#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusObjectPath>
#include <QtDBus/QDBusVariant>

#include <tolvkit/testing/eventually.h>

namespace korvi::ui::testing {

namespace {

constexpr const char* kAccessibleInterface = "org.a11y.atspi.Accessible";
// AtspiStateType's "showing": visible, and so is every ancestor.
constexpr unsigned kStateShowing = 25;
// AtspiCoordType's screen coordinates.
constexpr unsigned kScreenCoordinates = 0;
// A program that does not answer in this time is stuck; a test waiting longer learns nothing more.
constexpr int kCallTimeoutMs = 5000;

}  // namespace

Accessible::Accessible(QString connection, QString service, QString path)
    : connection_(std::move(connection)), service_(std::move(service)), path_(std::move(path)) {}

namespace {

// The reply's first argument, or an invalid variant when the call failed.
QVariant call(const QString& connection, const QString& service, const QString& path, const char* interface,
              const char* method, const QVariantList& arguments = {}) {
  QDBusMessage message =
      QDBusMessage::createMethodCall(service, path, QString::fromLatin1(interface), QString::fromLatin1(method));
  message.setArguments(arguments);
  // The name selects a connection that was opened earlier under it. With an unknown name the call
  // gives an error message, which the check below turns into the invalid variant.
  const QDBusMessage reply = QDBusConnection(connection).call(message, QDBus::Block, kCallTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
  return reply.arguments().front();
}

}  // namespace

QString Accessible::name() const {
  const QVariant value = call(connection_, service_, path_, "org.freedesktop.DBus.Properties", "Get",
                              {QString::fromLatin1(kAccessibleInterface), QStringLiteral("Name")});
  // Properties.Get wraps the value in a D-Bus variant, so it is unwrapped once before it is read
  // as text. After a failed call both steps give defaults and the name is empty.
  return value.value<QDBusVariant>().variant().toString();
}

QString Accessible::roleName() const {
  return call(connection_, service_, path_, kAccessibleInterface, "GetRoleName").toString();
}

std::vector<Accessible> Accessible::children() const {
  std::vector<Accessible> result;
  const QVariant value = call(connection_, service_, path_, kAccessibleInterface, "GetChildren");
  // An array of structures arrives as a QDBusArgument still to be unpacked, while the invalid
  // variant of a failed call does not convert.
  if (!value.canConvert<QDBusArgument>()) return result;
  const auto argument = value.value<QDBusArgument>();
  argument.beginArray();
  while (!argument.atEnd()) {
    QString service;
    QDBusObjectPath path;
    argument.beginStructure();
    argument >> service >> path;
    argument.endStructure();
    // The service comes from the reply, not from this node: a child may live in another process,
    // as the applications under the desktop's root do.
    result.emplace_back(connection_, service, path.path());
  }
  argument.endArray();
  return result;
}

bool Accessible::showing() const {
  const QVariant value = call(connection_, service_, path_, kAccessibleInterface, "GetState");
  if (!value.canConvert<QDBusArgument>()) return false;
  const auto argument = value.value<QDBusArgument>();
  std::vector<unsigned> words;
  argument.beginArray();
  while (!argument.atEnd()) {
    unsigned word = 0;
    argument >> word;
    words.push_back(word);
  }
  argument.endArray();
  // The states are a bit set in 32-bit words, lowest first: state 25 is in word 25 / 32 = 0, under
  // the mask 1 << 25. Without the size check an empty reply would be read out of bounds.
  const unsigned index = kStateShowing / 32;
  return index < words.size() && (words[index] & (1U << (kStateShowing % 32))) != 0;
}

QString Accessible::text() const {
  const QVariant value = call(connection_, service_, path_, "org.a11y.atspi.Text", "GetText", {0, -1});
  // An end offset of -1 asks for everything up to the end. A node without the Text interface
  // answers with an error and gives its name instead, but a valid empty text stays empty.
  return value.isValid() ? value.toString() : name();
}

QRect Accessible::extents() const {
  const QVariant value =
      call(connection_, service_, path_, "org.a11y.atspi.Component", "GetExtents", {kScreenCoordinates});
  if (!value.canConvert<QDBusArgument>()) return {};
  const auto argument = value.value<QDBusArgument>();
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  argument.beginStructure();
  argument >> x >> y >> width >> height;
  argument.endStructure();
  // A node of 0 by 20 pixels gives the same null rectangle as a failed call, whatever its
  // position.
  if (width <= 0 || height <= 0) return {};
  return {x, y, width, height};
}

QStringList Accessible::actions() const {
  QStringList result;
  const QVariant value = call(connection_, service_, path_, "org.a11y.atspi.Action", "GetActions");
  if (!value.canConvert<QDBusArgument>()) return result;
  const auto argument = value.value<QDBusArgument>();
  argument.beginArray();
  while (!argument.atEnd()) {
    QString name;
    QString description;
    QString keys;
    argument.beginStructure();
    argument >> name >> description >> keys;
    argument.endStructure();
    result << name;
  }
  argument.endArray();
  return result;
}

// D-Bus takes the action's index, so the name is looked up in a list fetched just before, ignoring
// case: if "Press" is second, "press" sends 1. The first match decides. False means no such
// action, a failed call or a refusal by the program.
bool Accessible::doAction(const QString& action) const {
  const QStringList names = actions();
  for (int i = 0; i < names.size(); ++i) {
    if (names[i].compare(action, Qt::CaseInsensitive) != 0) continue;
    return call(connection_, service_, path_, "org.a11y.atspi.Action", "DoAction", {i}).toBool();
  }
  return false;
}

namespace {

// The node a walk starts at is taken as it is: an application's root is never "showing" itself.
template <class Visit>
bool walkShowing(const Accessible& node, const Visit& visit, bool start = true) {
  // True lets the walk go on with the siblings; only this branch is left out, since nothing below
  // a node that is not showing can be showing.
  if (!start && !node.showing()) return true;
  // False passes up through all levels of the recursion and ends the whole walk.
  if (!visit(node)) return false;
  for (const Accessible& child : node.children()) {
    if (!walkShowing(child, visit, false)) return false;
  }
  return true;
}

// Depth 0 marks the start node, which is printed even when it is not showing. Each level indents
// by two spaces, so a grandchild's line starts with four.
void dumpInto(const Accessible& node, int depth, QString& out) {
  if (depth > 0 && !node.showing()) return;
  out += QString(depth * 2, QLatin1Char(' ')) + node.roleName() + QStringLiteral(" \"") + node.name() +
         QStringLiteral("\"\n");
  for (const Accessible& child : node.children()) dumpInto(child, depth + 1, out);
}

}  // namespace

// Role and name must match exactly, case included. Parents are visited before their children, so
// the first match in that order wins, and it can be this node itself.
std::optional<Accessible> Accessible::find(const QString& role, const QString& name) const {
  std::optional<Accessible> found;
  walkShowing(*this, [&](const Accessible& node) {
    if (node.roleName() == role && node.name() == name) found = node;
    return !found;
  });
  return found;
}

std::optional<Accessible> Accessible::waitFor(const QString& role, const QString& name,
                                              std::chrono::milliseconds limit) const {
  std::optional<Accessible> found;
  // Each try walks the tree again from this node, so widgets created meanwhile are found.
  tolvkit::testing::eventually([&] { return (found = find(role, name)).has_value(); }, limit);
  return found;
}

std::vector<Accessible> Accessible::findAll(const QString& role) const {
  std::vector<Accessible> found;
  walkShowing(*this, [&](const Accessible& node) {
    if (node.roleName() == role) found.push_back(node);
    return true;
  });
  return found;
}

QString Accessible::dump() const {
  QString out;
  dumpInto(*this, 0, out);
  return out;
}

}  // namespace korvi::ui::testing
