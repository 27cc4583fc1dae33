/*
 * Fills the placeholders of string-table rows with escaped values and cuts the result to a pixel
 * width with the values in bold. The elided path keeps a fixed order: find where each placeholder
 * sits in the unfilled text, fill, elide, and put the bold tags in last, since tags inserted
 * earlier would be measured as text and could be cut apart. Positions stay tied to the unfilled
 * text, and insertSpan works out where each value ended up.
 */
#include "rich_text_placeholders.h"

#include <tolvkit/fmt/placeholder.h>

#include <QtCore/QRegularExpression>
#include <QtGui/QFontMetrics>
#include <QtWidgets/QApplication>

#include <algorithm>
#include <cmath>
#include <cstdarg>

namespace korvi::ui {

namespace {

// insertSpan adds up the growth of the values before the one at hand, so it needs ascending
// positions. Positional markers are found in number order, which differs from text order in "%2
// before %1".
void sortByPosition(QList<PlaceholderInfo>& infos) {
  std::stable_sort(infos.begin(), infos.end(),
                   [](PlaceholderInfo const& a, PlaceholderInfo const& b) { return a.position < b.position; });
}

QString marker(qsizetype i) { return QLatin1Char('%') + QString::number(i); }

// The markup's share of `text`, in characters: elision measures tags like text, so the width grows by it.
qsizetype markupLength(QString const& text) {
  static const QRegularExpression tag(QStringLiteral("<[^>]*>"));
  QString plain = text;
  plain.remove(tag);
  return text.size() - plain.size();
}

// `unfilled` supplies the markup count because escaped values bring in no tags of their own.
QString elide(QString const& filled, QString const& unfilled, int width) {
  const QFontMetrics metrics(QApplication::font());
  const qsizetype allowance = metrics.averageCharWidth() * markupLength(unfilled);
  return metrics.elidedText(filled, Qt::ElideRight, static_cast<int>(width + allowance));
}

}  // namespace

QString escapedValue(QString const& value) {
  QString escaped = value.toHtmlEscaped();
  // toHtmlEscaped leaves the single quote alone. Replacing it afterwards keeps the ampersand of
  // its entity from being escaped again.
  escaped.replace(QLatin1Char('\''), QLatin1String("&#39;"));
  return escaped;
}

QList<QString> escapedValues(QList<QString> const& values) {
  QList<QString> escaped;
  escaped.reserve(values.size());
  for (QString const& value : values) escaped.append(escapedValue(value));
  return escaped;
}

QString replaceJsPlaceHolder(StrTable::StringID id) {
  QString text = StrTable::LoadStr(id);
  for (int n = 1;; ++n) {
    const qsizetype open = text.indexOf(QLatin1Char('{'));
    const qsizetype close = text.indexOf(QLatin1Char('}'));
    if (open < 0 || close < 0) break;
    // A "}" before the first "{" would make no placeholder; no row has one, so the scan ends there.
    if (close < open) break;
    // Replaces every occurrence of this name at once, so "{path}: restored {path}" becomes "%1:
    // restored %1". Each pass uses up a pair of braces, which ends the loop.
    text.replace(text.mid(open, close - open + 1), marker(n));
  }
  return text;
}

QString toSafeString(QJsonValue const& value) {
  switch (value.type()) {
    case QJsonValue::String: return value.toString();
    case QJsonValue::Bool: return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    case QJsonValue::Double: {
      // Codes and sizes are integers: six significant digits would turn 1234567 into 1.23457e+06.
      const double number = value.toDouble();
      if (std::isfinite(number) && std::trunc(number) == number) {
        // The limit stays below 2^63, about 9.22e18, so toInteger can hold the value; larger whole
        // numbers, such as 1e20, are printed from the double.
        if (std::fabs(number) < 9.0e18) return QString::number(value.toInteger());
        return QString::number(number, 'f', 0);
      }
      return QString::number(number, 'g', 6);
    }
    default: return {};
  }
}

QString formatJsPlaceHolder(StrTable::StringID id, QJsonObject const& values) {
  const std::string text = StrTable::LoadStr(id).toStdString();
  // A name with no key in `values` reads as undefined and so gives an empty text.
  const std::string filled = tolvkit::fmt::formatPlaceholder(text, [&values](std::string const& name) {
    return escapedValue(toSafeString(values.value(QString::fromStdString(name)))).toStdString();
  });
  return QString::fromStdString(filled);
}

QString fillMarkers(QString const& text, QList<QString> const& values) {
  // One pass, so that a value holding "%2" is shown as it is instead of being filled in turn.
  QString result;
  result.reserve(text.size());
  qsizetype i = 0;
  while (i < text.size()) {
    if (text[i] == QLatin1Char('%') && i + 1 < text.size() && text[i + 1].isDigit()) {
      qsizetype end = i + 1;
      while (end < text.size() && text[end].isDigit()) ++end;
      // All digits that follow belong to the number, so "%12" means value 12, not value 1 with a 2
      // behind it. A number out of range, or too large for toInt, which then gives 0, leaves the
      // marker as it is.
      const qsizetype n = QStringView(text).mid(i + 1, end - i - 1).toInt();
      if (n >= 1 && n <= values.size()) {
        result += values[n - 1];
        i = end;
        continue;
      }
    }
    result += text[i];
    ++i;
  }
  return result;
}

QList<QString> appendArgs(int count, ...) {
  QList<QString> values;
  if (count < 1) return values;
  va_list args;
  va_start(args, count);
  for (int i = 0; i < count; ++i) {
    // The compiler can't check these arguments: each must be a char pointer, and `count` must not
    // exceed the number passed.
    const char* value = va_arg(args, const char*);
    values.append(value == nullptr ? QString() : QString::fromUtf8(value));
  }
  va_end(args);
  return values;
}

QString getTriggerEventString(AgentTriggerEvent event) {
  switch (event) {
    case AGENT_TRIGGER_NONE: return StrTable::LoadStr(StrTable::event_unknown);
    case AGENT_TRIGGER_SCREEN_LOCK: return StrTable::LoadStr(StrTable::event_screen_lock);
    case AGENT_TRIGGER_LOGOUT: return StrTable::LoadStr(StrTable::event_log_off);
    case AGENT_TRIGGER_STARTUP: return StrTable::LoadStr(StrTable::event_startup);
  }
  return {};
}

QList<PlaceholderInfo> getPlaceholderInfo(QString const& text, QList<QString> const& values) {
  QList<PlaceholderInfo> infos;
  for (qsizetype i = 1; i <= values.size(); ++i) {
    const QString m = marker(i);
    const qsizetype at = text.indexOf(m);
    if (at >= 0) infos.append({static_cast<int>(at), static_cast<int>(m.size()), values[i - 1]});
  }
  sortByPosition(infos);
  return infos;
}

QList<PlaceholderInfo> getPlaceholderInfo(QString const& text, QJsonObject const& values) {
  QList<PlaceholderInfo> infos;
  qsizetype from = 0;
  for (;;) {
    const qsizetype open = text.indexOf(QLatin1Char('{'), from);
    const qsizetype close = text.indexOf(QLatin1Char('}'), from);
    if (open < 0 || close < 0 || close <= open) break;
    const QString name = text.mid(open + 1, close - open - 1);
    infos.append(
        {static_cast<int>(open), static_cast<int>(close - open + 1), escapedValue(toSafeString(values.value(name)))});
    // Going on behind the closing brace gives a repeated name one entry for each place it stands
    // in.
    from = close + 1;
  }
  sortByPosition(infos);
  return infos;
}

QString elidedRichText(QString text, int width, QList<QString> const& values) {
  // Escaped once and used for both steps, since insertSpan relies on the recorded lengths being
  // those of the filled-in texts.
  const QList<QString> escaped = escapedValues(values);
  const QList<PlaceholderInfo> infos = getPlaceholderInfo(text, escaped);
  return insertSpan(elide(fillMarkers(text, escaped), text, width), infos);
}

QString elidedRichText(StrTable::StringID id, int width, QJsonObject const& values) {
  const QString text = StrTable::LoadStr(id);
  const QList<PlaceholderInfo> infos = getPlaceholderInfo(text, values);
  return insertSpan(elide(formatJsPlaceHolder(id, values), text, width), infos);
}

QString insertSpan(QString const& text, QList<PlaceholderInfo> const& infos) {
  QString result = text;
  // Runs from the last value to the first, so the tags put in don't shift the places still to
  // come.
  for (qsizetype i = infos.size() - 1; i >= 0; --i) {
    qsizetype start = infos[i].position;
    // Each earlier value moves this one by its length less that of its marker. In "%1 then %2"
    // with "long value" and "x", %2 sits at 8, and 10 - 2 moves it to 16.
    for (qsizetype j = 0; j < i; ++j) start += infos[j].value.size() - infos[j].length;
    const qsizetype end = start + infos[i].value.size();
    // The cut text ends before this value begins, so it gets no tags.
    if (result.size() < start) continue;
    if (result.size() < end) {
      result.append(QLatin1String("</b>"));
    } else {
      result.insert(end, QLatin1String("</b>"));
    }
    result.insert(start, QLatin1String("<b>"));
  }
  return result;
}

}  // namespace korvi::ui
