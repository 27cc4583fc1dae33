// Small display helpers the desktop windows and the notification wording share: fitting a label's text,
// rounding a widget, scaling a picture for the screen, byte counts for people, indentation and the manual
// line-breaking of rich text for Russian.
//
// The widget functions (elideLabel, makeRoundWidget, scaledPixmap) run on the GUI thread only and change
// the widget they are given once: a later resize renews nothing. The others keep no state and may run on
// any thread. Nothing here raises.
#pragma once

#include <QtCore/QString>
#include <QtGui/QPixmap>

#include <string>
#include <utility>

class QFont;
class QLabel;
class QRect;
class QWidget;

namespace korvi::ui {

// When `label`'s text, measured with `font`, is wider than `maxWidth`: shortens it at the right to the
// label's width minus `margin`, puts the full text in the tool tip and returns true. Otherwise changes
// nothing and returns false.
bool elideLabel(QLabel* label, int maxWidth, int margin, QFont const& font);
// The same, measured with the label's own font.
bool elideLabel(QLabel* label, int maxWidth, int margin);

// Clips `widget` to a rounded rectangle of its current size with corner radius `radius`.
void makeRoundWidget(QWidget* widget, int radius);
// Clips `widget` to the rounded rectangle `area` (in its own coordinates) with corner radius `radius`. A frameless
// window whose rounded face leaves the rest translucent needs it: without a compositor the X server shows that rest
// black.
void clipToRoundedRect(QWidget* widget, QRect const& area, int radius);

// `text` with each help link (an `a` element of the class "link-font" that carries no style of its own) in the
// app's link look, teal and not underlined, where a label would draw it in the platform's blue, underlined.
QString styleHelpLinks(QString const& text);

// `pixmap` fitted (aspect ratio kept, smooth) into width x height logical pixels times the screen's scale
// and device pixel ratio; a null pixmap stays null.
QPixmap scaledPixmap(QPixmap const& pixmap, int width, int height);
QPixmap scaledPixmap(QPixmap const& pixmap, int size);

// A byte count as number and unit ("Bytes", "KB", "MB", "GB", "TB") in steps of 1024, or of 1000 when
// `base1000`; at most three significant digits, never in exponent form.
void bytesToHumanReadable(unsigned long long bytes, std::pair<QString, QString>& out, bool base1000);
// The same as one string, "<number> <unit>".
void bytesToHumanReadable(unsigned long long bytes, QString& out, bool base1000);
void bytesToHumanReadable1000(unsigned long long bytes, QString& out);

// Four blanks per `level`.
std::string i2s(unsigned long level);

// `text` with "<br>" put in front of the words that would run past `maxWidth`, measured in average
// character widths of `font` with markup tags not counted; only when the widget library's default language
// is "rus" (other languages let the label wrap). Never breaks inside a tag.
QString generateManuallyWrapString(QString const& text, int maxWidth, QFont const& font);
// The same for the given language code instead of the default one.
QString generateManuallyWrapString(QString const& text, int maxWidth, QFont const& font, QString const& language);

}  // namespace korvi::ui
