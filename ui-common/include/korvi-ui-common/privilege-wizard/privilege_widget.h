// The base of the privilege wizard's pages: one macOS permission each, judged from the daemon's answer to
// {"action": "get_privilege_status", "sub_action": <the page's sub-action>} and shown with instructions while
// it is missing. A page asks when its slotCheckComplete() runs (the wizard's chain, its Continue button, its
// own timers) and answers through sigIsComplete() or sigNotComplete(this); replies for other senders, or for
// another sub-action, are ignored but for the answered flag. A check lost on the daemon link is asked again
// about a second later while the page lives.
//
// Pages are children of the wizard and live on the GUI thread; requests travel through the hub
// (GlobalConnecter), replies come back queued. The set-up-incomplete sheet is made on first need and kept as
// a child of the page. Never throws.
#pragma once

#include <string>

#include <json/value.h>

#include <QtCore/QStringList>
#include <QtWidgets/QWidget>

class QHBoxLayout;
class QLabel;
class QLayout;
class QVBoxLayout;
class TolvMessageSheet;
class TolvVerticalScrollArea;

namespace korvi::ui {

class LinkRetry;

// The design colours that the pages' string-table rows take for their links and notes.
inline constexpr const char* kLinkColour = "#00A282";
inline constexpr const char* kLinkDecoration = "underline";
inline constexpr const char* kNoteColour = "#008DF2";
// The shape of the pages' own buttons (Grant Access, Shut Down), after their colour section.
inline constexpr const char* kButtonRule =
    "QAbstractButton { font-size: 15px; font-weight: 500; line-height: 24px; height: 32px; border-radius: 4px; "
    "padding: 0px 16px 0px 16px; }";
// From macOS 13 on, System Settings replaced the preference panes that had to be unlocked first.
inline constexpr int kFirstSettingsVersion = 13;
// The style of the pages' small grey notes.
inline constexpr const char* kNoteStyle =
    "font-size: 13px; font-weight: regular; line-height: 20px; color: rgba(30, 40, 50, 0.6)";

// `text` with each "%n" replaced by values[n-1]; a row without markers (a translation may drop them) stays
// as it is.
QString withColours(const QString& text, const QStringList& values);
// A style sheet written in design pixels, scaled for the screen.
QString scaledStyle(const char* styleSheet);

class PrivilegeWidget : public QWidget {
  Q_OBJECT

 public:
  explicit PrivilegeWidget(QWidget* parent);
  ~PrivilegeWidget() override;

  const std::string& subAction() const { return subAction_; }
  // Whether any reply addressed to this page has arrived.
  bool answered() const { return answered_; }
  // The set-up-incomplete sheet, null until first shown.
  TolvMessageSheet* setupIncompleteSheet() const { return setupIncomplete_; }

  // Judges a reply carrying the page's sub-action: emits sigIsComplete() or sigNotComplete(this), or (a
  // page waiting on the daemon) arranges to ask again.
  virtual void checkComplete(const Json::Value& reply) = 0;
  // The page's content, a new widget placed in the page's scroll area.
  virtual QWidget* createScrollContent() = 0;

 signals:
  void sigIsComplete();
  void sigNotComplete(QWidget* page);
  void sigQueryService(const QObject* sender, const Json::Value& request);

 public slots:
  void slotCheckComplete();
  void slotQueryServiceDone(const QObject* sender, const Json::Value& reply);
  // Runs the set-up-incomplete sheet modally, once the page has been answered; returns when it is closed.
  void slotShowSetupIncompleteMsg();

 protected:
  // The Continue row: a stretch and a Continue button that checks the page again; a page with it tells
  // the user, through the sheet, when Continue finds the permission still missing.
  QHBoxLayout* createButtonLayout();
  // A numbered step: the number in its round badge, then `label` (when given) restyled as step text.
  QHBoxLayout* createStepLayout(int number, QLabel* label);
  TolvVerticalScrollArea* createScrollArea();
  void setSubAction(std::string&& subAction) { subAction_ = std::move(subAction); }
  // The page's layout: the scroll area over createScrollContent(), with the Continue row below it when
  // `continueButton`. Called once by each page's constructor.
  void buildPage(bool continueButton);
  // A new content widget with its vertical box, the page's title and description in it.
  QWidget* createContentWithTitle(const QString& title, const QString& description);
  // Picture and steps side by side; the picture is `image` at 345 x 300.
  static QHBoxLayout* createPictureStepsLayout(const QString& image, QLayout* steps);
  // The step that unlocks a preference pane, the lock icon inline at its own height.
  static QString unlockPaneText();
  // A vertical box for the steps of a page.
  static QVBoxLayout* createStepsColumn();

 private:
  std::string subAction_;
  bool answered_ = false;
  TolvMessageSheet* setupIncomplete_ = nullptr;
  LinkRetry* retry_;
};

}  // namespace korvi::ui
