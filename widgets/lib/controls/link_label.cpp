#include <tolvmira-qt/controls/link_label.h>

#include <QtGui/QEnterEvent>
#include <QtGui/QFont>
#include <QtGui/QGuiApplication>

LinkLabel::LinkLabel(QString const& text, QLabel* parent) : ClickableLabel(text, parent) {}

LinkLabel::~LinkLabel() {
  // The override cursor is the whole application's: a label gone under the pointer must not leave it behind.
  if (pushedCursor_) QGuiApplication::restoreOverrideCursor();
}

void LinkLabel::setHoverUnderline(bool underline) { hoverUnderline_ = underline; }

void LinkLabel::setHyperLink(QString const& link) { hyperLink_ = link; }

QString LinkLabel::getHyperLink() const { return hyperLink_; }

void LinkLabel::setUnderline(bool underline) {
  QFont changed = font();
  changed.setUnderline(underline);
  setFont(changed);
}

void LinkLabel::enterEvent(QEnterEvent* event) {
  if (isEnabled()) {
    if (!pushedCursor_) {
      QGuiApplication::setOverrideCursor(Qt::PointingHandCursor);
      pushedCursor_ = true;
    }
    if (hoverUnderline_) setUnderline(true);
  }
  QWidget::enterEvent(event);
}

void LinkLabel::leaveEvent(QEvent* event) {
  // Pops only what this label pushed, and also when it was disabled while the pointer was over it: the
  // cursor stack is shared with every other widget of the application.
  if (pushedCursor_) {
    QGuiApplication::restoreOverrideCursor();
    pushedCursor_ = false;
  }
  if (!isEnabled()) return;
  if (hoverUnderline_) setUnderline(false);
  QWidget::leaveEvent(event);
}
