#include <korvi-ui/dialogs/about_window.h>

#include <korvi-daemon/platform/address_opener.h>
#include <korvi-daemon/service/backup_service.h>
#include <korvi-ui/texts/display_helpers.h>
#include <korvi-ui/texts/str_table.h>
#include <tolvmira-qt/controls/link_label.h>
#include <tolvmira-qt/controls/tolv_icon_button.h>
#include <tolvmira-qt/services/dpi_info.h>
#include <tolvmira-qt/services/image_manager.h>
#include <tolvmira-qt/services/style_manager.h>

#include <QtGui/QFont>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QGraphicsDropShadowEffect>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace korvi::ui {

namespace {

// The year the notice line names.
constexpr const char* kCopyrightYear = "2026";
// The style sheet's "about_window" corner radius, in design pixels.
constexpr int kCornerRadius = 8;

int scaled(int length) { return DPIinfo::getInstance().scaled(length); }

QString text(StrTable::StringID id) { return StrTable::LoadStr(id); }

}  // namespace

AboutWindow::AboutWindow(QWidget* parent) : QFrame(parent) {
  initUI();
  setWindowFlag(Qt::FramelessWindowHint);
}

QString AboutWindow::versionText() {
  return QStringLiteral("%1: %2.%3.%4-%5")
      .arg(text(StrTable::label_version), QString::number(BackupService::kVersionMajor),
           QString::number(BackupService::kVersionMinor), QString::number(BackupService::kVersionPatch),
           QString::fromLatin1(BackupService::kBuild));
}

void AboutWindow::initUI() {
  setObjectName(QStringLiteral("AboutWindow"));
  setStyleSheet(getStyleSheet("about_window", false));
  setFixedSize(scaled(480), scaled(243));

  auto* icon = new QLabel(this);
  icon->setPixmap(scaledPixmap(getGlobalImage("icon_agent", ImageManager::Normal), 64));
  icon->setAlignment(Qt::AlignCenter);
  icon->setFixedSize(scaled(64), scaled(64));

  auto* name = new QLabel(text(StrTable::app_name), this);
  name->setObjectName(QStringLiteral("aboutAppName"));
  name->setStyleSheet(getStyleSheet("about_app_name", false));
  name->setAlignment(Qt::AlignCenter);
  name->setFixedHeight(scaled(28));

  auto* version = new QLabel(versionText(), this);
  version->setObjectName(QStringLiteral("aboutVersion"));
  version->setStyleSheet(getStyleSheet("about_version", false));
  version->setAlignment(Qt::AlignCenter);
  version->setFixedHeight(scaled(20));

  auto makeLink = [this](StrTable::StringID id, const char* address) {
    auto* link = new LinkLabel(text(id), nullptr);
    link->setStyleSheet(getStyleSheet("about_link_label", false));
    link->setFixedHeight(scaled(20));
    QFont underlined = link->font();
    underlined.setUnderline(true);
    link->setFont(underlined);
    link->setHoverUnderline(false);
    link->setAccessibleName(text(id));
    links_.insert(link, QString::fromLatin1(address));
    connect(link, &LinkLabel::clicked, this, &AboutWindow::slotOpenBrowser);
    return link;
  };
  LinkLabel* terms = makeLink(StrTable::label_terms, kTermsOfServiceAddress);
  LinkLabel* privacy = makeLink(StrTable::label_privacy_statements, kPrivacyStatementAddress);

  auto* notice = new QLabel(text(StrTable::desc_about_msg).arg(QString::fromLatin1(kCopyrightYear)), this);
  notice->setObjectName(QStringLiteral("aboutNotice"));
  notice->setStyleSheet(getStyleSheet("about_version", false));
  notice->setAlignment(Qt::AlignCenter);
  notice->setFixedHeight(scaled(20));

  closeButton_ = new TolvIconButton(QStringLiteral("wdheader_bt_close"));
  closeButton_->setParent(this);
  closeButton_->setFixedSize(scaled(24), scaled(24));
  closeButton_->move(scaled(436), scaled(16));
  // Only a picture shows; a screen reader names it.
  closeButton_->setAccessibleName(text(StrTable::btn_close));
  closeButton_->setToolTip(text(StrTable::btn_close));
  connect(closeButton_, &TolvIconButton::clicked, this, &AboutWindow::sigCloseWindow);

  auto* top = new QVBoxLayout();
  top->setContentsMargins(scaled(36), 0, scaled(36), 0);
  top->setSpacing(0);
  top->addWidget(icon, 0, Qt::AlignHCenter);
  top->addSpacing(scaled(8));
  top->addWidget(name);
  top->addWidget(version);

  auto* linkRow = new QHBoxLayout();
  linkRow->setContentsMargins(0, 0, 0, 0);
  linkRow->setSpacing(0);
  linkRow->addStretch();
  linkRow->addWidget(terms);
  linkRow->addSpacing(scaled(20));
  linkRow->addWidget(privacy);
  linkRow->addStretch();

  auto* bottom = new QVBoxLayout();
  bottom->setContentsMargins(scaled(36), 0, scaled(36), 0);
  bottom->setSpacing(0);
  bottom->addLayout(linkRow);
  bottom->addSpacing(scaled(6));
  bottom->addWidget(notice);

  auto* line = new QFrame(this);
  line->setFrameShape(QFrame::HLine);
  line->setStyleSheet(
      DPIinfo::getInstance().getScaledStyleSheet(QStringLiteral("QFrame { color: rgba(171,181,194,0.20);}")));

  auto* outer = new QVBoxLayout(this);
  outer->setSpacing(0);
  outer->setContentsMargins(scaled(24), scaled(24), scaled(24), scaled(20));
  outer->addLayout(top);
  outer->addSpacing(scaled(16));
  outer->addWidget(line);
  outer->addSpacing(scaled(16));
  outer->addLayout(bottom);
  closeButton_->raise();

  setWindowTitle(text(StrTable::app_name));
  setWindowIcon(QIcon(getGlobalImage("app_img", ImageManager::Normal)));
  setWindowModality(Qt::ApplicationModal);
  auto* shadow = new QGraphicsDropShadowEffect(this);
  shadow->setBlurRadius(12);
  shadow->setOffset(0, 0);
  shadow->setColor(QColor(0, 0, 0, 45));
  setGraphicsEffect(shadow);
}

void AboutWindow::slotOpenBrowser() {
  const auto found = links_.constFind(sender());
  if (found == links_.constEnd()) return;
  Platform::openAddress(found.value().toStdString());
}

void AboutWindow::keyPressEvent(QKeyEvent* event) {
  event->accept();
  if (event->key() != Qt::Key_Escape) return;
  close();
  // A frame closed inside a box still shown would leave an empty window on the screen.
  emit sigCloseWindow();
}

AboutWindowContainer::AboutWindowContainer() : QWidget(nullptr), frame_(new AboutWindow(this)) {
  setWindowFlag(Qt::FramelessWindowHint);
  setAttribute(Qt::WA_TranslucentBackground);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(frame_);
  connect(frame_, &AboutWindow::sigCloseWindow, this, &AboutWindowContainer::slotCloseWindow);
}

void AboutWindowContainer::slotCloseWindow() { hide(); }

void AboutWindowContainer::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    const QPoint at = event->position().toPoint();
    dragX_ = at.x();
    dragY_ = at.y();
  }
  QWidget::mousePressEvent(event);
}

void AboutWindowContainer::mouseMoveEvent(QMouseEvent* event) {
  // Window positions are logical already: the pointer's own, not scaled again, keeps the box under it.
  if (dragX_ != 0 && dragY_ != 0) move(event->globalPosition().toPoint() - QPoint(dragX_, dragY_));
  QWidget::mouseMoveEvent(event);
}

void AboutWindowContainer::showEvent(QShowEvent* event) {
  frame_->show();
  QWidget::showEvent(event);
}

void AboutWindowContainer::resizeEvent(QResizeEvent* event) {
  // The layout has placed the frame by now; its corner radius is the style sheet's.
  clipToRoundedRect(this, frame_->geometry(), scaled(kCornerRadius));
  QWidget::resizeEvent(event);
}

}  // namespace korvi::ui
