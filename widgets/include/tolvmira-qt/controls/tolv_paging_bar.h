// The bar under a paged list: first, previous-five, five numbered page buttons (the current page always in
// the middle), next-five and last, then on the right the refresh button and footer labels. The page state
// lives in the model, which the caller owns and which must outlive the bar; the bar's widgets are its Qt
// children. GUI thread only; never throws.
#pragma once

#include <QtCore/QString>
#include <QtWidgets/QWidget>

#include <array>
#include <vector>

class QHBoxLayout;
class QLabel;
class QSignalMapper;
class TolvButton;
class TolvIconButton;
class TolvPagingModel;

struct PagingFooterInfo {
  QString text;
  // Fixed width in design pixels; 0 leaves the width to the layout (or, for a label shown before, as it was).
  int width = 0;
};

class TolvPagingBar : public QWidget {
  Q_OBJECT
  // Tests reach the five page buttons through it (tolvmira-qt/testing).
  friend class TolvPagingBarPeer;

 public:
  // Sets the model to page 1 of 0 items. Until the first setPage, setItemCount or reset every button is
  // enabled and only the middle one shows a number, "1".
  TolvPagingBar(TolvPagingModel* model, QWidget* parent);

  // Stores the count and redraws the current page, which is kept even past the new last page.
  void setItemCount(int count);
  // Redraws the buttons for `page` and makes it the model's page; emits nothing.
  void setPage(int page);
  void setFooterText(QString const& text);
  void setFooterInfo(PagingFooterInfo const& info);
  // One label per record, right to left after the refresh button, each behind a thin separator. Labels
  // beyond the records are hidden and dropped; their separators stay.
  void setFooterInfos(std::vector<PagingFooterInfo> const& infos);
  void setRefreshButtonHidden(bool hidden);
  // Page 1, then sigPageChanged().
  void reset();

  // For callers that place or inspect the bar's parts.
  TolvIconButton* firstButton() const { return firstButton_; }
  TolvIconButton* prev5Button() const { return prev5Button_; }
  TolvIconButton* next5Button() const { return next5Button_; }
  TolvIconButton* lastButton() const { return lastButton_; }
  TolvIconButton* refreshButton() const { return refreshButton_; }
  std::vector<QLabel*> const& footerLabels() const { return footerLabels_; }

 signals:
  // The user or reset() chose a page; the model's nowPage is it.
  void sigPageChanged();
  void sigRefresh();

 protected:
  // Builds the widgets and layouts; called once by the constructor.
  virtual void initializeUI();

 private slots:
  void pageClick(int index);
  void next_5_page();
  void prev_5_page();
  void first_page();
  void last_page();

 private:
  void connectSignals();

  TolvPagingModel* model_;
  QHBoxLayout* mainLayout_ = nullptr;
  QHBoxLayout* footerLayout_ = nullptr;
  TolvIconButton* firstButton_;
  TolvIconButton* prev5Button_;
  TolvIconButton* next5Button_;
  TolvIconButton* lastButton_;
  std::array<TolvButton*, 5> pageButtons_{};
  std::vector<QLabel*> footerLabels_;
  TolvIconButton* refreshButton_ = nullptr;
  QSignalMapper* pageMapper_;
};
