/*
 * Reads the primary screen's DPI factor and pixel ratio once, on construction, and multiplies the
 * px lengths of style sheets by that factor. Without a primary screen both stay 1.0, so the first
 * getInstance() belongs after the application object is created.
 */
#include <tolvmira-qt/services/dpi_info.h>

#include <QtCore/QRegularExpression>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>

#include <cmath>

DPIinfo& DPIinfo::getInstance() {
  static DPIinfo instance;
  return instance;
}

DPIinfo::DPIinfo() : dpi_(1.0), dpr_(1.0) {
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    // 72 dots per inch count as 1.0, so 108 gives 1.5.
    dpi_ = screen->logicalDotsPerInchX() / 72.0;
    dpr_ = screen->devicePixelRatio();
  }
}

QString DPIinfo::getScaledStyleSheet(QString sheet) const { return scaleStyleSheetLengths(sheet, dpi_); }

QString scaleStyleSheetLengths(QString const& sheet, double factor) {
  // A sign is not part of the match, so -3px at 1.5 becomes -4px.
  static const QRegularExpression length(QStringLiteral("(\\d+\\.?\\d*)(px)"));
  QString scaled;
  scaled.reserve(sheet.size());
  qsizetype copied = 0;
  for (auto it = length.globalMatch(sheet); it.hasNext();) {
    const QRegularExpressionMatch match = it.next();
    scaled.append(QStringView(sheet).mid(copied, match.capturedStart() - copied));
    // A number beyond qint64 cannot be converted (undefined behaviour); no length on a screen nears the cap.
    const double value = std::trunc(match.captured(1).toDouble() * factor);
    scaled.append(QString::number(static_cast<qint64>(std::fmin(value, 1e15))));
    scaled.append(QLatin1String("px"));
    copied = match.capturedEnd();
  }
  scaled.append(QStringView(sheet).mid(copied));
  return scaled;
}
