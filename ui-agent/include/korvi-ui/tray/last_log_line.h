// The last activity-log record as both tray panes show it: a two-line text elided to fit 177 x 40 logical
// pixels (its full wording in the tool tip) and, beside it, its age. Until a first record is given both read
// "--": a default record would read as an error sentence dated 1970.
//
// The two labels are children of the pane that owns this object; GUI thread only; raises nothing.
#pragma once

#include <korvi-ui/texts/log_data.h>

#include <QtCore/QString>

class QLabel;
class QWidget;

namespace korvi::ui {

// `inner` in the division with 20-pixel lines in which the tray's labels show records and addresses.
QString lineHeightDiv(QString const& inner);

// The widest elision width, from 354 down in steps of 1, at which the record's elided wording followed by
// " ." wraps into at most 40 logical pixels of height in a 177-pixel-wide label of the application's font.
// Remembered by record, font and display scale, since the panes ask again on every status poll.
int getElidedLengthForLastLog(LogData const& record);

class LastLogLine {
 public:
  // Makes the text and age labels as children of `parent` (not yet in a layout).
  explicit LastLogLine(QWidget* parent);

  QLabel* text() const { return text_; }
  QLabel* age() const { return age_; }
  bool hasRecord() const { return hasRecord_; }
  LogData const& record() const { return record_; }

  // Keeps `record` and shows it with its age.
  void setLastLog(LogData const& record);
  // Shows the kept record again at the text's usual width, with its age now; "--" before the first record.
  void showRecord();
  // Only the age, against the clock now.
  void showAge();

 private:
  QLabel* text_;
  QLabel* age_;
  LogData record_;
  bool hasRecord_ = false;
};

}  // namespace korvi::ui
