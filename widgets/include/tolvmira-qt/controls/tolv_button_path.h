// A one-row strip that shows a slash-separated path as clickable segment buttons with arrow separators
// between them. When the segments are wider than the strip, it shows the path's right end and a drop-down
// button over its left end whose menu offers the segments scrolled out of view. A click on a segment (or on
// its menu entry) emits sigUpdatePath with the path up to that segment, without a leading slash; the strip
// itself changes only through refresh/slotUpdatePath. Owns its buttons, menu and mappers. GUI thread only;
// never throws.
#pragma once

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtWidgets/QTableWidget>

#include <memory>

class QMenu;
class QPushButton;
class QSignalMapper;
class QToolButton;

class TolvButtonPath : public QTableWidget {
  Q_OBJECT

 public:
  explicit TolvButtonPath(QWidget* parent = nullptr);
  ~TolvButtonPath() override;

  // Rebuilds the strip for `path` (empty parts skipped), measuring the visible width first.
  void refresh(QString path);
  // The path up to and including button `index` (segments even, separators odd), ampersands as given.
  QString getPath(int index) const;
  // Gives separators their width and, when the columns do not fit the visible width, sets up the drop-down.
  void updateColumnSize();
  // Shows the drop-down button, fills its menu with the segments out of view and scrolls to the right end.
  void setChangeFolderBtn(int totalWidth);

  QToolButton* changeFolderButton() const { return changeFolderBtn_; }
  QList<QPushButton*> const& pathButtons() const { return buttons_; }

 signals:
  void sigUpdatePath(QString path);

 public slots:
  void slotUpdatePath(QString path);
  void slotPathBarClicked(int btn_id);

 private:
  QList<QPushButton*> buttons_;
  QToolButton* changeFolderBtn_;
  int visibleWidth_ = 0;
  QSignalMapper* buttonMapper_ = nullptr;
  QSignalMapper* menuMapper_ = nullptr;
  // The drop-down's menu has no parent (it would inherit the button's style sheet); the strip frees it.
  std::unique_ptr<QMenu> menu_;
};
