// The about box: the app's icon, name, version, the notice line and the links to the legal pages, in a
// frameless frame (AboutWindow) inside a translucent, draggable top-level container
// (AboutWindowContainer). The links open through the desktop's address opener (Platform::openAddress).
//
// GUI thread only. The container owns the frame; closing either only hides the box, which lives as long as
// its owner keeps the container. Nothing raises.
#pragma once

#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtWidgets/QFrame>
#include <QtWidgets/QWidget>

class QKeyEvent;
class QMouseEvent;
class QResizeEvent;
class QShowEvent;
class TolvIconButton;

namespace korvi::ui {

// The legal pages the about box links to: deployment values.
inline constexpr const char* kTermsOfServiceAddress = "https://www.korvi.example/legal/terms-of-service";
inline constexpr const char* kPrivacyStatementAddress = "https://www.korvi.example/legal/privacy-statement";

class AboutWindow : public QFrame {
  Q_OBJECT

 public:
  explicit AboutWindow(QWidget* parent);

  // The version line, "Version: 3.5.0-0685" in English.
  static QString versionText();

 signals:
  // The close button, or Escape: the box should hide.
  void sigCloseWindow();

 public slots:
  // Opens the address of the link label that sent the click; nothing for any other sender.
  void slotOpenBrowser();

 protected:
  // Escape closes the frame (and asks for the box to hide); every other key is taken without effect.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void initUI();

  QMap<QObject*, QString> links_;
  TolvIconButton* closeButton_ = nullptr;
};

class AboutWindowContainer : public QWidget {
  Q_OBJECT

 public:
  AboutWindowContainer();

  AboutWindow* frame() const { return frame_; }

 public slots:
  void slotCloseWindow();

 protected:
  // A left press anywhere in the box (the frame's own controls aside) becomes the drag point; a move with
  // a drag point whose coordinates are both non-zero keeps that point under the pointer. A press at x or y
  // 0 therefore drags nothing.
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  // The frame shows again with the box after Escape closed it.
  void showEvent(QShowEvent* event) override;
  // The box is clipped to the frame's rounded face.
  void resizeEvent(QResizeEvent* event) override;

 private:
  AboutWindow* frame_;
  int dragX_ = 0;
  int dragY_ = 0;
};

}  // namespace korvi::ui
