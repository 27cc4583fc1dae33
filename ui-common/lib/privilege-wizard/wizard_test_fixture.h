// Test support of the privilege wizard's tests: the widget library's test resources with the wizard's own
// style sections and pictures, the string table, and the hub's traffic. Requests emitted on the hub are
// recorded; replies are played back on the hub as the daemon link would, so that the pages and the
// password dialog run on real widgets without a daemon.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QMetaObject>
#include <QtCore/QTemporaryDir>

#include <korvi-ui/link/global_connecter.h>
#include <korvi-ui/texts/str_table.h>
#include <tolvmira-qt/services/image_manager.h>
#include <tolvmira-qt/services/style_manager.h>
#include <tolvmira-qt/services/ui_path_manager.h>
#include <tolvmira-qt/testing/gui_environment.h>
#include <tolvmira-qt/testing/test_resources.h>

namespace korvi::ui::testing {

// Adds the wizard's pictures (resources/images, listed in resources/images.json) to the resource folder
// `folder` that writeTestResources made, and returns the style files: the library's, then the wizard's.
inline std::vector<QString> addWizardResources(const QString& folder) {
  const QString source = QStringLiteral(KORVI_UI_COMMON_RESOURCES);
  QFile listFile(folder + QStringLiteral("/images.json"));
  listFile.open(QIODevice::ReadOnly);
  QJsonObject list = QJsonDocument::fromJson(listFile.readAll()).object();
  listFile.close();
  QFile ownFile(source + QStringLiteral("/images.json"));
  QJsonArray images = list.value(QStringLiteral("images")).toArray();
  if (ownFile.open(QIODevice::ReadOnly)) {
    for (const QJsonValue& name :
         QJsonDocument::fromJson(ownFile.readAll()).object().value(QStringLiteral("images")).toArray()) {
      images.append(name);
    }
  }
  list.insert(QStringLiteral("images"), images);
  for (const QString& file : QDir(source + QStringLiteral("/images")).entryList(QDir::Files)) {
    QFile::remove(folder + QStringLiteral("/images/") + file);
    QFile::copy(source + QStringLiteral("/images/") + file, folder + QStringLiteral("/images/") + file);
  }
  listFile.open(QIODevice::WriteOnly | QIODevice::Truncate);
  listFile.write(QJsonDocument(list).toJson());
  listFile.close();
  return {tolvmira::testing::componentStyleFile(), source + QStringLiteral("/privilege-wizard.stylesheet")};
}

// The app's services on the test resources and the wizard's own. Call from a test's SetUp, after the GUI
// environment is up.
inline void setUpWizardServices(const QString& folder) {
  ASSERT_TRUE(tolvmira::testing::writeTestResources(folder));
  const std::vector<QString> styles = addWizardResources(folder);
  UIPathManager::getInstance().setPath(QStringLiteral("resource_path"), folder);
  UIPathManager::getInstance().setPath(QStringLiteral("user_data_path"), folder);
  ImageManager::getInstance().initialize(ImageManager::Lazy);
  StyleManager::getInstance().initialize(styles);
  StrTable::InitStrTable();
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
  static void fail() { emit GlobalConnecter::getInstance()->sigQueryServiceFailed(); }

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
