// A clickable label that looks like a hyperlink while the pointer is over it: an enabled label pushes the
// application's pointing-hand override cursor on enter and, when hover underlining is on (the default),
// underlines its font; leaving undoes both. The cursor this label pushed is always popped again (on leave
// even when the label was disabled meanwhile, or when it is destroyed under the pointer), and it never pops
// a cursor it did not push. The link text is only kept for the owner, who connects clicked() and opens it.
// GUI thread only; never throws.
#pragma once

#include <tolvmira-qt/controls/clickable_label.h>

#include <QtCore/QString>

class QEnterEvent;
class QEvent;

class LinkLabel : public ClickableLabel {
  Q_OBJECT

 public:
  LinkLabel(QString const& text, QLabel* parent);
  ~LinkLabel() override;

  // Takes effect at the next enter or leave.
  void setHoverUnderline(bool underline);
  void setHyperLink(QString const& link);
  QString getHyperLink() const;

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void setUnderline(bool underline);

  bool hoverUnderline_ = true;
  QString hyperLink_;
  bool pushedCursor_ = false;
};
