/*
 * Derives startup choices from the argument list.
 */
#include <korvi-ui/startup/launch_arguments.h>

namespace korvi::ui {

bool showLogRequested(const QStringList& arguments) {
  return arguments.contains(QLatin1String(kOpenLogArgument), Qt::CaseSensitive);
}

QString handOverMessage(const QStringList& arguments) {
  // Index 0 is the program path, so a list holding only "open_log" still yields "open".
  if (arguments.size() < 2) return QStringLiteral("open");
  return arguments.at(1);
}

}  // namespace korvi::ui
