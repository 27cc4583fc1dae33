// Plain text as tooltip rich text that keeps its line breaks and runs of spaces. Never throws.
#pragma once

#include <QtCore/QString>

// "<p style='white-space:pre'>" + `text` HTML-escaped with every line feed as "<br>" + "</p>".
QString getHtmlEscapedStringForToolTip(QString const& text);
