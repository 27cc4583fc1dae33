// What the desktop app reads from its command line. Plain functions; reentrant.
#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace korvi::ui {

// The argument that asks for the activity window at the first status update.
inline constexpr const char* kOpenLogArgument = "open_log";

// Whether any argument, the program path included, is exactly "open_log".
bool showLogRequested(const QStringList& arguments);
// What a second launch hands the running app: "open" when it got no arguments besides the program
// path, else its first argument unchanged (later ones are dropped).
QString handOverMessage(const QStringList& arguments);

}  // namespace korvi::ui
