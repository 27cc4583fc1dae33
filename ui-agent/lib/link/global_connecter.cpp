#include <korvi-ui/link/global_connecter.h>

#include <cstdint>

namespace korvi::ui {

GlobalConnecter* GlobalConnecter::getInstance() {
  // Never parented and never deleted before exit: every thread's connections go through it.
  static GlobalConnecter* const hub = [] {
    qRegisterMetaType<uint64_t>("uint64_t");
    qRegisterMetaType<Json::Value>("Json::Value");
    qRegisterMetaType<ConnectionInfo>("ConnectionInfo");
    qRegisterMetaType<ServiceStatus>("ServiceStatus");
    return new GlobalConnecter();
  }();
  return hub;
}

QString operator+(const QString& s, const char* tail) {
  QString joined = s;
  if (tail != nullptr) joined.append(QString::fromUtf8(tail));
  return joined;
}

}  // namespace korvi::ui
