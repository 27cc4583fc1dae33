/*
 * Prepares texts and pictures for display: cuts label texts, clips widgets to rounded corners,
 * styles help links, scales pixmaps to the screen, words byte counts and puts line breaks into
 * long Russian texts. The short overloads fill in a default, such as the label's own font, a
 * square size or the current language, and hand over to the longer one, which does the work.
 * Widgets are changed in place, while strings and pixmaps come back as new values.
 */
#include <korvi-ui/texts/display_helpers.h>

#include <tolvmira-qt/services/dpi_info.h>
#include <tolvmira-qt/services/tolv_locale.h>

#include <QtCore/QList>
#include <QtCore/QRegularExpression>
#include <QtGui/QFont>
#include <QtGui/QFontMetrics>
#include <QtGui/QPainterPath>
#include <QtGui/QPolygon>
#include <QtGui/QRegion>
#include <QtGui/QTransform>
#include <QtWidgets/QLabel>
#include <QtWidgets/QWidget>

namespace korvi::ui {

// Returns whether the text was cut; on false neither the text nor the tooltip is touched. `font`
// is used for measuring and isn't set on the label.
bool elideLabel(QLabel* label, int maxWidth, int margin, QFont const& font) {
  const QFontMetrics metrics(font);
  const QString text = label->text();
  if (metrics.horizontalAdvance(text) <= maxWidth) return false;
  // The label's own width, not maxWidth: the caller's limit decides whether to cut, the room left decides where.
  const QString shortened = metrics.elidedText(text, Qt::ElideRight, label->geometry().width() - margin);
  label->setToolTip(text);
  label->setText(shortened);
  return true;
}

bool elideLabel(QLabel* label, int maxWidth, int margin) { return elideLabel(label, maxWidth, margin, label->font()); }

void makeRoundWidget(QWidget* widget, int radius) { clipToRoundedRect(widget, widget->rect(), radius); }

void clipToRoundedRect(QWidget* widget, QRect const& area, int radius) {
  QPainterPath path;
  path.addRoundedRect(QRectF(area), radius, radius, Qt::AbsoluteSize);
  // A region takes integer points, so the curves are flattened and rounded. The mask is fixed at
  // this moment: a widget resized later keeps the old shape until it is clipped again.
  const QPolygon polygon = path.toFillPolygon(QTransform()).toPolygon();
  widget->setMask(QRegion(polygon, Qt::OddEvenFill));
}

QString styleHelpLinks(QString const& text) {
  // The lookahead stops at the tag's own ">", so a style in a later tag doesn't count. A link that
  // has a style is left alone, which also makes a second run change nothing.
  static const QRegularExpression unstyled(QStringLiteral("<a\\s+class=\"link-font\"(?![^>]*\\sstyle=)"));
  QString styled = text;
  return styled.replace(unstyled,
                        QStringLiteral("<a class=\"link-font\" style=\"color:#00A282; text-decoration:none;\""));
}

QPixmap scaledPixmap(QPixmap const& pixmap, int width, int height) {
  // A picture the bundle lacks was named once at start; scaling its null pixmap would warn at every use.
  if (pixmap.isNull()) return {};
  const DPIinfo& dpi = DPIinfo::getInstance();
  const double factor = dpi.getDPI() * dpi.getDPR();
  // The target box is in device pixels, fractions dropped. With the aspect ratio kept, a 64x32
  // picture asked for at size 16 and factor 1 becomes 16x8.
  const int w = static_cast<int>(width * factor);
  const int h = static_cast<int>(height * factor);
  return pixmap.scaled(w, h, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

QPixmap scaledPixmap(QPixmap const& pixmap, int size) { return scaledPixmap(pixmap, size, size); }

namespace {

// Three significant digits; a value that rounds up to the next power of ten (999.5 KB) would come out in
// exponent form ("1e+03"), which no reader expects, so it is written in full instead.
QString threeDigits(double value) {
  QString text = QString::number(value, 'g', 3);
  if (text.contains(QLatin1Char('e'))) text = QString::number(value, 'f', 0);
  return text;
}

}  // namespace

void bytesToHumanReadable(unsigned long long bytes, std::pair<QString, QString>& out, bool base1000) {
  const unsigned long long b = base1000 ? 1000 : 1024;
  // Units above KB start at 1000 of the unit below even with base 1024, which keeps the numbers
  // short: 1024000 bytes read 0.977 MB rather than 1000 KB.
  const unsigned long long mega = 1000 * b;
  const unsigned long long giga = mega * b;
  const unsigned long long tera = giga * b;
  const double base = static_cast<double>(b);
  const double value = static_cast<double>(bytes);
  if (bytes >= tera) {
    out = {threeDigits(value / base / base / base / base), QStringLiteral("TB")};
  } else if (bytes >= giga) {
    out = {threeDigits(value / base / base / base), QStringLiteral("GB")};
  } else if (bytes >= mega) {
    out = {threeDigits(value / base / base), QStringLiteral("MB")};
  } else if (bytes < 1000) {
    out = {QString::number(bytes), QStringLiteral("Bytes")};
  } else {
    out = {threeDigits(value / base), QStringLiteral("KB")};
  }
}

void bytesToHumanReadable(unsigned long long bytes, QString& out, bool base1000) {
  std::pair<QString, QString> parts;
  bytesToHumanReadable(bytes, parts, base1000);
  out = parts.first + QLatin1Char(' ') + parts.second;
}

void bytesToHumanReadable1000(unsigned long long bytes, QString& out) { bytesToHumanReadable(bytes, out, true); }

std::string i2s(unsigned long level) { return std::string(4 * level, ' '); }

QString generateManuallyWrapString(QString const& text, int maxWidth, QFont const& font) {
  return generateManuallyWrapString(text, maxWidth, font, TolvLocale::getInstance().getDefaultLanguage());
}

QString generateManuallyWrapString(QString const& text, int maxWidth, QFont const& font, QString const& language) {
  if (language != QLatin1String("rus")) return text;
  // Widths are estimates from the average character, not measured advances. The check below counts
  // tags too, so a text that passes it needs no break.
  const long long average = QFontMetrics(font).averageCharWidth();
  if (text.isEmpty() || average * text.size() <= maxWidth) return text;

  struct Tag {
    qsizetype start;
    qsizetype length;
  };
  QList<Tag> tags;
  static const QRegularExpression tagPattern(QStringLiteral("<[^>]*>"));
  for (auto it = tagPattern.globalMatch(text); it.hasNext();) {
    const QRegularExpressionMatch match = it.next();
    tags.append(Tag{match.capturedStart(), match.capturedLength()});
  }

  QString result = text;
  const QLatin1String lineBreak("<br>");
  qsizetype wordStart = 0;
  long long lineWidth = 0;
  qsizetype breaks = 0;
  qsizetype nextTag = 0;
  // Each round handles one word with the blank after it. A last word without such a blank ends the
  // loop, so no break goes in front of it.
  while (wordStart < text.size()) {
    const qsizetype blank = text.indexOf(QLatin1Char(' '), wordStart);
    if (blank < 0) break;
    if (nextTag < tags.size()) {
      const Tag& tag = tags[nextTag];
      if (tag.start < blank && tag.start + tag.length > blank) {
        // A blank between a tag's attributes ends no word.
        ++nextTag;
        wordStart = tag.start + tag.length;
        continue;
      }
    }
    // With room for 10 characters, "aaaa bbbb cccc dddd" counts 5, then 10; cccc would make 15, so
    // the break goes in front of it.
    long long wordWidth = (blank - wordStart + 1) * average;
    // Tags inside the word take no room on screen, so their characters are taken off again.
    while (nextTag < tags.size() && tags[nextTag].start + tags[nextTag].length <= blank) {
      if (tags[nextTag].start >= wordStart) wordWidth -= tags[nextTag].length * average;
      ++nextTag;
    }
    if (lineWidth + wordWidth > maxWidth) {
      // Positions are counted in `text`, so the four characters of each break already inserted are
      // added to find the place in `result`.
      result.insert(wordStart + lineBreak.size() * breaks, lineBreak);
      ++breaks;
      lineWidth = 0;
    }
    lineWidth += wordWidth;
    wordStart = blank + 1;
  }
  return result;
}

}  // namespace korvi::ui
