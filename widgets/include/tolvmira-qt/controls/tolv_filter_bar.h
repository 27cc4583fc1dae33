// A search field with a drop-down button at its left: Return reports the text as typed (also empty), the
// Down key opens the button's menu when it has one and never moves the cursor. GUI thread only; never
// throws.
#pragma once

#include <QtWidgets/QLineEdit>

class QKeyEvent;
class QMenu;
class TolvIconButton;

class TolvFilterBar : public QLineEdit {
  Q_OBJECT

 public:
  explicit TolvFilterBar(QWidget* parent);

  // `menu` is not owned.
  void setMenu(QMenu* menu);
  TolvIconButton* searchButton() const { return searchButton_; }

 signals:
  void sigKeywordChanged(QString keyword);

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private slots:
  void slotKeywordChange();

 private:
  TolvIconButton* searchButton_;
};
