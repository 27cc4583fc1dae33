// The placeholder and elision machinery of the activity-log wording: string-table rows carry named
// placeholders ("{volume_name}") or positional markers ("%1"), and some carry markup. Private to the wording.
//
// Every value that fills a placeholder is HTML-escaped first (the daemon's records hold paths and names that
// may contain "<", "&" or quotes), so a value shows as the text it is and never becomes markup; the rows' own
// markup stays. The elision reads the application's default font: GUI thread only. Nothing here raises.
#pragma once

#include <korvi-daemon/scheduling/agent_trigger_event.h>
#include <korvi-ui/texts/rich_text_escape.h>
#include <korvi-ui/texts/str_table.h>

#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>
#include <QtCore/QList>
#include <QtCore/QString>

namespace korvi::ui {

// One filled-in value: where its placeholder or marker starts in the unfilled text (UTF-16 code units,
// markup included), how long that placeholder or marker is, and the (escaped) text that replaces it.
struct PlaceholderInfo {
  int position = 0;
  int length = 0;
  QString value;

  bool operator==(PlaceholderInfo const&) const = default;
};

// escapedValue (rich_text_escape.h) of each value.
QList<QString> escapedValues(QList<QString> const& values);

// The row's text with its named placeholders turned into %1, %2, ... in the order of their first appearance
// (a placeholder that occurs twice gets one number).
QString replaceJsPlaceHolder(StrTable::StringID id);

// A JSON value as the text of a placeholder: a string as it is, true/false as 1/0, an integral number in
// full, any other number with at most six significant digits, anything else (null, missing, array, object)
// empty. Not escaped.
QString toSafeString(QJsonValue const& value);

// The row's text with every named placeholder replaced by the escaped toSafeString of the same key of
// `values`.
QString formatJsPlaceHolder(StrTable::StringID id, QJsonObject const& values);

// `text` with %1 ... %n replaced in one pass by values[0] ... values[n-1]; a marker inside a value is left as
// it is. A marker without a value stays.
QString fillMarkers(QString const& text, QList<QString> const& values);

// The `count` following arguments (UTF-8 C strings; null gives an empty text) in order; empty for count < 1.
QList<QString> appendArgs(int count, ...);

// "Screen lock", "Signout", "Device power on", "unknown type of event" for 1, 2, 3 and 0; empty otherwise.
QString getTriggerEventString(AgentTriggerEvent event);

// The values that fill `text`, sorted by position: the first %i of each positional value (taken as given),
// or every "{name}" with the escaped toSafeString of values[name].
QList<PlaceholderInfo> getPlaceholderInfo(QString const& text, QList<QString> const& values);
QList<PlaceholderInfo> getPlaceholderInfo(QString const& text, QJsonObject const& values);

// `text` (with positional markers) filled with the escaped `values`, elided at the right to `width` pixels
// of the default font plus an allowance for its markup, each value still shown wrapped in <b></b>.
QString elidedRichText(QString text, int width, QList<QString> const& values);
// The same for a row with named placeholders filled from `values`.
QString elidedRichText(StrTable::StringID id, int width, QJsonObject const& values);

// `text` with <b> and </b> round each value of `infos` that still shows after the elision; a value cut
// by it ends its bold after the ellipsis.
QString insertSpan(QString const& text, QList<PlaceholderInfo> const& infos);

}  // namespace korvi::ui
