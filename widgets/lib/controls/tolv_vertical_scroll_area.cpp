/*
 * Scrolls vertically only and shades its lower edge while there is more below. Each change of the
 * scroll value selects a style sheet, plain at the maximum and a gradient elsewhere.
 */
#include <tolvmira-qt/controls/tolv_vertical_scroll_area.h>
#include <tolvmira-qt/services/style_manager.h>

#include <QtCore/QEvent>
#include <QtWidgets/QScrollBar>

namespace {

QString plainStyle() { return QStringLiteral("QScrollArea {border: 0; background-color: white}"); }

}  // namespace

TolvVerticalScrollArea::TolvVerticalScrollArea(QWidget* parent) : QScrollArea(parent) {
  setWidgetResizable(true);
  setStyleSheet(plainStyle());
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  horizontalScrollBar()->setEnabled(false);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  verticalScrollBar()->setStyleSheet(getStyleSheet("component.scrollbar", false));
  // The bar can appear or vanish without a change of its value, so its show and hide events are
  // watched too.
  verticalScrollBar()->installEventFilter(this);
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &TolvVerticalScrollArea::slotScrollValueChanged);
}

// The new size is used from the next scroll change on, as no style sheet is built here.
void TolvVerticalScrollArea::setShadowSize(double size) { shadowSize_ = size; }

void TolvVerticalScrollArea::slotScrollValueChanged(int value) {
  if (value == verticalScrollBar()->maximum()) {
    setStyleSheet(plainStyle());
    return;
  }
  double share = shadowSize_;
  // A size up to 1 is a share of the height, a larger one a number of pixels: 20 in an area 400
  // high gives 0.05, so the gradient starts at 0.950000.
  if (share > 1.0) share /= height();
  const QString gradient = QStringLiteral("qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:") +
                           QString::number(1.0 - share, 'f', 6) + QStringLiteral(" #FFFFFF, stop:1 #E0E0E0);");
  setStyleSheet(QStringLiteral("QScrollArea {border: 0; background-color: ") + gradient + QStringLiteral("}"));
}

bool TolvVerticalScrollArea::eventFilter(QObject* watched, QEvent* event) {
  if (watched == verticalScrollBar()) {
    // -1 is never the maximum, so the shadow shows; 0 is the maximum of the empty range the bar hides at.
    if (event->type() == QEvent::Show) emit verticalScrollBar()->valueChanged(-1);
    if (event->type() == QEvent::Hide) emit verticalScrollBar()->valueChanged(0);
    return false;
  }
  return QScrollArea::eventFilter(watched, event);
}
