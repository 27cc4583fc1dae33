// The library's message panel on a TolvSheet: an icon, a main text, an optional informative text, an optional
// double-confirmation check box (Apply only while it is checked) and a row of standard buttons chosen by the
// message type. exec() shows it and waits in an event loop of its own until a button, a key or the owner
// (done, quit) ends it, and returns Qt's standard-button value of the button (0 after quit(), and when the
// sheet is destroyed while it runs, its window going). While it runs
// the sheet watches its window's keys (Return/Enter/Space accept, Escape discards, Tab stays in the sheet)
// and, unless told otherwise, refuses to let the window close. Owns its parts; GUI thread only; never throws.
#pragma once

#include <tolvmira-qt/sheets/tolv_sheet.h>

#include <QtCore/QString>
#include <QtWidgets/QMessageBox>

class QAbstractButton;
class QEvent;
class QPixmap;
class QPushButton;
class QShowEvent;
class TolvMessageSheetPrivate;

// The owner's captions; an empty one keeps the default.
struct MsgBoxCustomBtnText {
  QString acceptText;  // Ok and Apply
  QString cancelText;  // Discard
  QString resetText;   // Reset
};

class TolvMessageSheet : public TolvSheet {
  Q_OBJECT

 public:
  enum MessageType {
    AppNotice = 0,          // the application's icon, no buttons
    Information = 1,        // Ok
    Warning = 2,            // Ok
    Question = 3,           // Apply, Discard
    QuestionWithReset = 4,  // Apply, Reset, Discard
    Upgrade = 5,            // Apply with the upgrade caption, Discard
    WarningChoice = 6,      // Apply, Discard
    Processing = 7,         // an animation, no buttons
  };

  TolvMessageSheet(MessageType type, QString const& text, MsgBoxCustomBtnText const& captions, QWidget* parent,
                   bool iconVisible = true);
  TolvMessageSheet(MessageType type, QWidget* parent, bool iconVisible = true);
  TolvMessageSheet(MessageType type, QString const& text, QWidget* parent, bool iconVisible = true);
  TolvMessageSheet(MessageType type, QString const& text, QString const& informativeText, QWidget* parent,
                   bool iconVisible = true);
  // A processing sheet showing the animation in `movieFile` (one that cannot be read is never started).
  TolvMessageSheet(QString const& text, QString const& movieFile, QWidget* parent);

  // An empty text removes the label; an empty style sheet means the section of the library.
  void setText(QString const& text, QString const& styleSheet = QString());
  void setInformativeText(QString const& text, QString const& styleSheet = QString());
  void setIcon(QPixmap const& pixmap);
  // These three set the sheet up again with the default captions.
  void setIconVisible(bool visible);
  void setMessageType(MessageType type);
  void setDoubleConfirmCheckBox(bool enabled, QString const& text);

  QPushButton* button(QMessageBox::StandardButton which) const;
  void setDefaultButton(QPushButton* button);

  // Design pixels. Margins below 10 count as 10; the sheet's margins are each value less 10.
  void setLayoutMargins(int left, int top, int right, int bottom);
  void setWidth(int width);
  void setHeight(int height);
  void setSpacing(int text, int icon, int checkBox, int buttons);
  void setButtonBoxSpacing(int spacing);
  // Puts the icon and texts into a scroll area of that size.
  void setScrollArea(int width, int height);

  void showSheet() override;

  bool eventFilter(QObject* watched, QEvent* event) override;

 public slots:
  void buttonClick(QAbstractButton* which);

 protected:
  // The text takes the focus; a processing sheet starts its animation.
  void runStarted() override;
  void showEvent(QShowEvent* event) override;
  // Tab and Backtab from inside the sheet go round its own widgets only.
  bool focusNextPrevChild(bool next) override;

 private slots:
  void slotChangeApplyButtonStatus(int state);

 private:
  friend class TolvMessageSheetPrivate;
  TolvMessageSheetPrivate* d;
};
