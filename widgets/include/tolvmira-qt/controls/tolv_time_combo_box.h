// A combo box for a time of day: preset "HH:MM" rows and, while editable, one custom row that shows a typed
// time normalised to "HH:MM" (plus an optional suffix). The custom row is hidden while a preset is selected.
// Typed text is checked by a validator (hours 0-23, minutes 0-59); leaving the field, or Return, settles it.
// GUI thread only; never throws.
#pragma once

#include <tolvmira-qt/controls/tolv_combo_box.h>

#include <QtCore/QString>

#include <string>

class QEvent;

class TolvTimeComboBox : public TolvComboBox {
  Q_OBJECT

 public:
  explicit TolvTimeComboBox(QWidget* parent);

  // Becoming editable adds the hidden custom row (at the custom row index, at most the row count) and the
  // validator; becoming non-editable removes the row. No change, nothing done.
  void setEditable(bool editable);
  void setItemVisible(bool visible);
  // Rows the drop-down shows; the hidden custom row takes no place among them.
  void setMaxVisibleItems(int count);
  void adjustMaxVisibleItems();
  // Selects the row of exactly `text`; otherwise the custom row showing `text` (editable) or row 0.
  void setCurrentText(std::string const& text);
  // As setCurrentText, but the row is remembered as the one an emptied field returns to.
  void setDefault(std::string const& text);
  // The suffix of typed times; rows already shown keep theirs.
  void setCustomText(QString const& text);
  // Normalises the field's text ("7" and "7:" to "07:00", "7:3" to "07:03") and selects its row.
  void correctTime();

  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The row `text` selects (the custom row, set to `text`, when editable and no preset matches).
  int rowFor(QString const& text);
  QString withSuffix(QString const& time) const;
  // Makes `row` current and shows its text in the field, also when it was current already.
  void select(int row);

  int customRow_ = 0;
  int defaultRow_ = 0;
  int requestedVisibleRows_;
  QString customText_;
};
