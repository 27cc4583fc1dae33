#include <tolvmira-qt/accessibility/close_button.h>
#include <tolvmira-qt/services/dpi_info.h>
#include <tolvmira-qt/services/image_manager.h>
#include <tolvmira-qt/sheets/tolv_sheet.h>

#include <QtCore/QEvent>
#include <QtCore/QEventLoop>
#include <QtCore/QPointer>
#include <QtGui/QPainter>
#include <QtGui/QPixmap>
#include <QtWidgets/QHBoxLayout>

#include <algorithm>

TolvSheet::TolvSheet(QWidget* parent) : QFrame(parent), shadowWidth_(DPIinfo::getInstance().scaled(22)) {
  setContentsMargins(shadowWidth_, shadowWidth_, shadowWidth_, shadowWidth_);
}

TolvSheet::~TolvSheet() {
  if (runs_.empty()) return;
  if (blockWindowButton_) SHAPISetCloseButtonOfWindowEnable(window(), true, &closeButtonSlot_);
  for (QEventLoop* loop : runs_) loop->exit(0);
}

int TolvSheet::exec() {
  const QPointer<TolvSheet> self(this);
  show();
  if (blockWindowButton_) SHAPISetCloseButtonOfWindowEnable(window(), false, &closeButtonSlot_);
  window()->installEventFilter(this);
  runStarted();
  QEventLoop loop;
  runs_.push_back(&loop);
  const int ret = loop.exec();
  if (self != nullptr) runs_.erase(std::find(runs_.begin(), runs_.end(), &loop));
  return ret;
}

void TolvSheet::setBlockWindowButton(bool block) { blockWindowButton_ = block; }

void TolvSheet::done(int ret) {
  if (blockWindowButton_) SHAPISetCloseButtonOfWindowEnable(window(), true, &closeButtonSlot_);
  if (!runs_.empty()) runs_.back()->exit(ret);
  window()->removeEventFilter(this);
  hide();
  emit finished(ret);
}

bool TolvSheet::refusesClose(QEvent* event) const {
  if (!blockWindowButton_ || event->type() != QEvent::Close) return false;
  event->ignore();
  return true;
}

void TolvSheet::setWidget(QWidget* widget) {
  delete layout();
  auto* box = new QHBoxLayout(this);
  box->addWidget(widget, 0, Qt::AlignCenter);
  updateGeometry();
  adjustSize();
}

void TolvSheet::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  drawShadow(painter);
  const int m = shadowWidth_;
  const QRect body(m, m, width() - 2 * m, height() - 2 * m);
  // A sheet smaller than its band has no body; a rectangle of negative size would paint over the corners.
  if (body.isEmpty()) return;
  painter.setPen(Qt::NoPen);
  painter.setBrush(Qt::white);
  painter.drawRect(body);
}

void TolvSheet::showEvent(QShowEvent* event) {
  setContentsMargins(shadowWidth_, shadowWidth_, shadowWidth_, shadowWidth_);
  QFrame::showEvent(event);
}

void TolvSheet::drawShadow(QPainter& painter) {
  const QPixmap left = getGlobalImage("bg_tutorial_l", ImageManager::Normal);
  const QPixmap right = getGlobalImage("bg_tutorial_r", ImageManager::Normal);
  const QPixmap top = getGlobalImage("bg_tutorial_t", ImageManager::Normal);
  const QPixmap bottom = getGlobalImage("bg_tutorial_b", ImageManager::Normal);
  const QPixmap leftTop = getGlobalImage("bg_tutorial_lt", ImageManager::Normal);
  const QPixmap rightTop = getGlobalImage("bg_tutorial_rt", ImageManager::Normal);
  const QPixmap leftBottom = getGlobalImage("bg_tutorial_lb", ImageManager::Normal);
  const QPixmap rightBottom = getGlobalImage("bg_tutorial_rb", ImageManager::Normal);
  const int m = shadowWidth_;
  const int w = width();
  const int h = height();
  painter.drawPixmap(QRect(0, 0, m, m), leftTop);
  painter.drawPixmap(QRect(w - m, 0, m, m), rightTop);
  painter.drawPixmap(QRect(0, h - m, m, m), leftBottom);
  painter.drawPixmap(QRect(w - m, h - m, m, m), rightBottom);
  // Edges are resized coarsely first, then drawn into their strip (which keeps them right at any pixel ratio).
  auto edge = [&](QPixmap const& image, QRect const& strip) {
    if (strip.isEmpty() || image.isNull()) return;
    painter.drawPixmap(strip, image.scaled(strip.size(), Qt::IgnoreAspectRatio, Qt::FastTransformation));
  };
  edge(left, QRect(0, m, m, h - 2 * m));
  edge(right, QRect(w - m, m, m, h - 2 * m));
  edge(top, QRect(m, 0, w - 2 * m, m));
  edge(bottom, QRect(m, h - m, w - 2 * m, m));
}
