// A small header of a collapsible section: an arrow picture with the section's title beside it, in the
// section headers' blue. It reports clicks (also the space key while it has focus); whoever holds it shows
// or hides the section and tells the header with setExpanded. GUI thread only; owned by its parent.
#pragma once

#include <QtCore/QString>
#include <QtWidgets/QWidget>

class QKeyEvent;
class TolvIconButton;

namespace korvi::ui {

class ExpandedHeader : public QWidget {
  Q_OBJECT

 public:
  explicit ExpandedHeader(QWidget* parent = nullptr);

  // The expanded picture ("grid_arrow_on") or the collapsed one ("grid_arrow_down").
  void setExpanded(bool expanded);
  void setTitle(const QString& title);
  TolvIconButton* button() const { return button_; }

 signals:
  void clicked();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  TolvIconButton* button_;
};

}  // namespace korvi::ui
