// The text of an activity-log record, as the activity window shows it in its rows and the tray panes as
// their last-log line. The record's type picks a string-table row; values of its body fill the row's
// placeholders, HTML-escaped (the row's own markup, help links, stays).
//
// GUI thread only: the elided form measures with the application's default font and the display scale.
// Keeps no state; raises nothing. An unknown type logs the warning "unknown log type: %d" and gives "".
#pragma once

#include <korvi-ui/texts/log_data.h>

#include <QtCore/QString>

namespace korvi::ui {

// `elide` false: the whole text (`width` unused). `elide` true: the text elided at the right to
// (width - 20) logical pixels times the display scale, each filled-in value in bold.
QString formatLogString(LogData const& log, bool elide, int width);

}  // namespace korvi::ui
