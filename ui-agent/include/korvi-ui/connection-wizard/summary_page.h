// The connection wizard's second page: the "get_site_info" reply as a short summary (site, plan, the backup
// policy's name, schedule and scope), a site selector when the account may back up in more than one site,
// and the Done button that ends the review. It sends nothing: Done (or, for a "korvi" account, the refresh
// itself) raises sigReviewSummaryDone, and the owner reads the chosen site, its subscription identifier and
// the account type from the getters.
//
// Values of the reply are shown as text: names and addresses never become markup (rich-text labels get
// them escaped, the console address included). A value of an unexpected type reads as missing: empty text,
// 0, false, an empty list.
//
// GUI thread only; the widgets belong to the page. Nothing raises.
#pragma once

#include <json/value.h>

#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QFrame>
#include <QtWidgets/QWidget>

class QHBoxLayout;
class QLabel;
class QPushButton;

namespace korvi::ui {

// A combo box whose list draws its items with a plain delegate, so the style sheet's item rules apply.
class SummaryComboBox : public QComboBox {
  Q_OBJECT

 public:
  explicit SummaryComboBox(QWidget* parent);
};

class SummaryWidget : public QFrame {
  Q_OBJECT

 public:
  explicit SummaryWidget(QWidget* parent);

  // Shows the first site of `siteInfo` (a copy is kept) and reports it with sigSiteChange; a reply without
  // "data" items changes nothing and reports nothing.
  void refresh(const Json::Value& siteInfo);
  void updateDataCenter();
  void updatePlan(int index);
  void updateBackupPolicyName(int index);
  void updateSchedule(int index);
  void updateSourceType(int index);

  // What the rows show, for the owner's tests and screen readers.
  SummaryComboBox* siteSelector() const { return siteSelector_; }
  QLabel* singleSiteLabel() const { return singleSite_; }
  QLabel* planValue() const { return planValue_; }
  QLabel* policyTitle() const { return policyTitle_; }
  QLabel* scheduleValue() const { return scheduleValue_; }
  QLabel* sourceValue() const { return sourceValue_; }
  QLabel* sourceInfoIcon() const { return sourceInfo_; }

  // The site's name: the fixed names of "US", "EU" and "TW", else region and city joined by "-".
  static QString siteName(const Json::Value& item);
  // "<div style=\"line-height:24px\">" + text + "</div>".
  static QString appendLineHeight(const QString& text);

 signals:
  void sigSiteChange(QString site, QString url);

 public slots:
  void slotSiteChanaged(int index);

 private:
  QLabel* caption(const QString& text);
  QLabel* dot();
  const Json::Value& item(int index) const;

  QLabel* policyTitle_;
  QLabel* dataCenterCaption_;
  QLabel* dataCenterDot_;
  SummaryComboBox* siteSelector_;
  QLabel* singleSite_;
  QLabel* planCaption_;
  QLabel* planDot_;
  QLabel* planValue_;
  QLabel* scheduleCaption_;
  QLabel* sourceCaption_;
  QLabel* scheduleDot_;
  QLabel* sourceDot_;
  QLabel* scheduleValue_;
  QLabel* sourceValue_;
  QHBoxLayout* scheduleRow_;
  QLabel* sourceInfo_;
  Json::Value siteInfo_;
};

class SummaryPage : public QWidget {
  Q_OBJECT

 public:
  explicit SummaryPage(QWidget* parent);

  void refresh(const Json::Value& siteInfo);
  QString getCurrentSite() const { return currentSite_; }
  // The subscription identifier listed for the current site; empty when none is.
  QString getSubscriptionID() const { return subscriptions_.value(currentSite_); }
  QString getAccountType() const { return accountType_; }
  // A copy of `siteInfo` whose items carry the policy name the summary shows.
  static Json::Value fillPolicyName(const Json::Value& siteInfo);
  void directlyCreateDevice(const Json::Value& siteInfo);

  QLabel* header() const { return header_; }
  QLabel* introduction() const { return intro_; }
  SummaryWidget* summary() const { return summary_; }
  QPushButton* doneButton() const { return done_; }

  // The introduction with the console link to `url` (escaped into the link's address).
  static QString introductionText(const QString& url);

 signals:
  void sigReviewSummaryDone();

 public slots:
  void slotSiteChanged(QString site, QString url);

 private:
  QLabel* header_;
  QLabel* intro_;
  SummaryWidget* summary_;
  QPushButton* done_;
  QString currentSite_;
  QString accountType_ = QStringLiteral("tolv");
  QMap<QString, QString> subscriptions_;
};

}  // namespace korvi::ui
