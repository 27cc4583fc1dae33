// How the primary screen scales: the DPI factor (logical dots per inch along x over 72, by which every size
// written for a 72-dpi screen is multiplied) and the device pixel ratio pixmaps are drawn with. Both are read
// once, when the object is made, and never change. GUI thread only; the singleton's first construction is
// thread-safe. Nothing throws.
#pragma once

#include <QtCore/QString>

class DPIinfo {
 public:
  // Process-wide; the Qt GUI application and its primary screen must exist at the first call.
  static DPIinfo& getInstance();

  // Reads both values from the primary screen (1.0 each without one).
  DPIinfo();

  double getDPI() const { return dpi_; }
  double getDPR() const { return dpr_; }
  // A length in design pixels (written for a 72-dpi screen) on this screen: times the factor, truncated
  // toward zero.
  int scaled(int length) const { return static_cast<int>(length * dpi_); }

  // `sheet` with every length "<digits>[.<digits>]px" multiplied by the DPI factor and truncated toward zero.
  QString getScaledStyleSheet(QString sheet) const;

 private:
  double dpi_;
  double dpr_;
};

// The scan behind getScaledStyleSheet at any factor: each match of (\d+\.?\d*)(px), left to right without
// overlap, becomes the integer part of its number times `factor`, followed by "px"; the rest stays as it is.
QString scaleStyleSheetLengths(QString const& sheet, double factor);
