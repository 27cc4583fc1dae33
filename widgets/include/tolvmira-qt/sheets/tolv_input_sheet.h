// A modal panel asking for one line of text: a text on top, a line edit below and Ok and Cancel (the Discard
// standard button). exec() runs it in an event loop of its own and returns Ok (1024) or Discard (0x00800000),
// 0 after quit() or when the sheet is destroyed while it runs (its window going); the owner then reads getContent(),
// which any text, also an empty one, passes unchanged. While installed the sheet watches its window's keys
// (Return/Enter/Space click Ok, Escape Cancel, the rest are swallowed) and, unless told otherwise, refuses to let the
// window close. Owns its parts; GUI thread only; never throws.
#pragma once

#include <tolvmira-qt/sheets/tolv_sheet.h>

#include <QtCore/QString>
#include <QtWidgets/QMessageBox>

class QAbstractButton;
class QEvent;
class QLineEdit;
class QPushButton;
class TolvInputSheetPrivate;

class TolvInputSheet : public TolvSheet {
  Q_OBJECT

 public:
  explicit TolvInputSheet(QWidget* parent);
  TolvInputSheet(QString const& text, QWidget* parent);

  // Shown as a paragraph 20 pixels per line; pixel lengths in `text` are scaled with it.
  void setText(QString const& text);
  QLineEdit* getLineEdit() const;
  QString getContent() const;
  QPushButton* button(QMessageBox::StandardButton which) const;
  void setDefaultButton(QPushButton* button);

  void showSheet() override;

  bool eventFilter(QObject* watched, QEvent* event) override;

 public slots:
  void buttonClick(QAbstractButton* which);

 protected:
  // The line edit takes the focus.
  void runStarted() override;

 private:
  friend class TolvInputSheetPrivate;
  TolvInputSheetPrivate* d;
};
