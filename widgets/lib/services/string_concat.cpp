/*
 * Appends UTF-8 text to a copy of a QString; a null suffix adds nothing.
 */
#include <tolvmira-qt/services/string_concat.h>

QString operator+(QString const& text, char const* suffix) {
  if (suffix == nullptr) return text;
  QString result = text;
  result.append(QString::fromUtf8(suffix));
  return result;
}
