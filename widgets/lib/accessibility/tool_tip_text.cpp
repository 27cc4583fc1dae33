/*
 * Turns plain text into tool-tip HTML, escaping before adding tags so those alone act as markup.
 */
#include <tolvmira-qt/accessibility/tool_tip_text.h>

QString getHtmlEscapedStringForToolTip(QString const& text) {
  QString escaped = text.toHtmlEscaped();
  escaped.replace(QLatin1Char('\n'), QLatin1String("<br>"));
  return QLatin1String("<p style='white-space:pre'>") + escaped + QLatin1String("</p>");
}
