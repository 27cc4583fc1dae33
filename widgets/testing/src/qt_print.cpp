/*
 * Writes the text between quotes, leaving quotes inside it unescaped.
 */
#include <tolvmira-qt/testing/qt_print.h>

void PrintTo(QString const& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
