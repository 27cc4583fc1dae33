// Test support of the privilege wizard's tests: the widget library's test resources with the wizard's own
// style sections and pictures, the string table, and the hub's traffic. Requests emitted on the hub are
// recorded; replies are played back on the hub as the daemon link would, so that the pages and the
// password dialog run on real widgets without a daemon.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include <QtCore/QMetaObject>
#include <QtCore/QTemporaryDir>

#include <korvi-ui/link/global_connecter.h>
#include <korvi-ui/testing/app_resources.h>
#include <tolvmira-qt/testing/gui_environment.h>

namespace korvi::ui::testing {

// The app's services on the widget library's test resources and the wizard's own pictures and style
// sections, under `folder`. Call from a test's SetUp, after the GUI environment is up.
inline void setUpWizardServices(const QString& folder) {
  ASSERT_TRUE(useAppResources(folder, {QStringLiteral(KORVI_UI_COMMON_RESOURCES)})) << KORVI_UI_COMMON_RESOURCES;
}

// Records every request emitted on the hub while it lives; plays replies back on it.
class HubTraffic {
 public:
  struct Request {
    const QObject* sender;
    Json::Value request;
  };

  HubTraffic() {
    connection_ = QObject::connect(GlobalConnecter::getInstance(), &GlobalConnecter::sigQueryService,
                                   [this](const QObject* sender, const Json::Value& request) {
                                     requests_.push_back({sender, request});
                                   });
  }
  ~HubTraffic() { QObject::disconnect(connection_); }
  HubTraffic(const HubTraffic&) = delete;
  HubTraffic& operator=(const HubTraffic&) = delete;

  const std::vector<Request>& requests() const { return requests_; }
  // The "sub_action" (or, without one, the "action") of each request so far.
  std::vector<std::string> asked() const {
    std::vector<std::string> names;
    for (const Request& r : requests_) {
      names.push_back(r.request.isMember("sub_action") ? r.request["sub_action"].asString()
                                                       : r.request["action"].asString());
    }
    return names;
  }
  const Request& last() const { return requests_.back(); }
  void clear() { requests_.clear(); }

  // The daemon link's answer to the last request: `reply` with the request's "action" written in, sent to
  // its sender.
  void answer(Json::Value reply) const {
    const Request& r = requests_.back();
    reply["action"] = r.request["action"];
    emit GlobalConnecter::getInstance()->sigQueryServiceDone(r.sender, reply);
  }
  // The same for a status request, whose reply echoes the sub-action.
  void answerStatus(Json::Value reply) const {
    reply["sub_action"] = requests_.back().request["sub_action"];
    answer(std::move(reply));
  }
  // The daemon link's failure of the last request, named to its sender.
  void fail() const {
    const Request& r = requests_.back();
    emit GlobalConnecter::getInstance()->sigQueryServiceFailed(r.sender, r.request);
  }

 private:
  std::vector<Request> requests_;
  QMetaObject::Connection connection_;
};

// Base of the in-process tests: the harness's display, the app's services on the test resources and the
// wizard's own, and the hub's traffic.
class WizardGuiTest : public tolvmira::testing::GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(folder_.isValid());
    setUpWizardServices(folder_.path());
  }

  QTemporaryDir folder_;
  HubTraffic hub_;
};

}  // namespace korvi::ui::testing
