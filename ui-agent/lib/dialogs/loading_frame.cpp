#include <korvi-ui/dialogs/loading_frame.h>

#include <tolvmira-qt/services/dpi_info.h>

#include <QtCore/QEventLoop>
#include <QtCore/QPointer>
#include <QtGui/QPixmap>
#include <QtWidgets/QGraphicsDropShadowEffect>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>

namespace korvi::ui {

KorviLoadingFrame::KorviLoadingFrame(QWidget* parent)
    : QFrame(parent), icon_(new QLabel(this)), text_(new QLabel(this)) {
  const DPIinfo& dpi = DPIinfo::getInstance();
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addSpacing(dpi.scaled(16));
  layout->addWidget(icon_);
  layout->addSpacing(dpi.scaled(10));
  layout->addWidget(text_);
  layout->addStretch();
  setObjectName(QStringLiteral("KorviLoadingFrame"));
  setStyleSheet(dpi.getScaledStyleSheet(
      QStringLiteral("QFrame#KorviLoadingFrame { background-color: white; border-radius: 8px;}")));
  auto* shadow = new QGraphicsDropShadowEffect(this);
  shadow->setYOffset(4);
  shadow->setBlurRadius(12);
  shadow->setColor(QColor(0, 0, 0, 61));
  setGraphicsEffect(shadow);
  setMaximumSize(dpi.scaled(480), dpi.scaled(40));
}

KorviLoadingFrame::~KorviLoadingFrame() {
  // A sheet destroyed inside its own exec() (its window went away) lets that exec() return.
  if (loop_ != nullptr) loop_->exit(0);
}

void KorviLoadingFrame::setIcon(QPixmap const& pixmap) { icon_->setPixmap(pixmap); }

void KorviLoadingFrame::setText(QString const& text) { text_->setText(text); }

void KorviLoadingFrame::setAnimation(QString const& /*name*/) {}

int KorviLoadingFrame::exec() {
  if (loop_ != nullptr) return -1;
  setFixedWidth(static_cast<int>((text_->sizeHint().width() + 58) * DPIinfo::getInstance().getDPI()));
  show();
  QEventLoop loop;
  loop_ = &loop;
  const QPointer<KorviLoadingFrame> self(this);
  const int result = loop.exec();
  if (self && loop_ == &loop) loop_ = nullptr;
  return result;
}

void KorviLoadingFrame::quit() {
  if (loop_ != nullptr) {
    loop_->exit(0);
    // Ended now, not when its caller has unwound: the reply that ends one wait may start the next.
    loop_ = nullptr;
  }
  hide();
}

void KorviLoadingFrame::showSheet() { show(); }

}  // namespace korvi::ui
