#include <korvi-ui/link/connection_reply.h>

#include <QtCore/QString>

namespace korvi::ui {

namespace {

const Json::Value& memberOf(const Json::Value& object, const char* key) {
  return object.isObject() ? object[key] : Json::Value::nullSingleton();
}

QString textOf(const Json::Value& object, const char* key) {
  const Json::Value& value = memberOf(object, key);
  return value.isString() ? QString::fromStdString(value.asString()) : QString();
}

int64_t numberOf(const Json::Value& object, const char* key) {
  const Json::Value& value = memberOf(object, key);
  if (value.isInt64()) return value.asInt64();
  if (value.isString()) return QString::fromStdString(value.asString()).toLongLong();
  return 0;
}

bool flagOf(const Json::Value& object, const char* key) {
  const Json::Value& value = memberOf(object, key);
  if (value.isBool()) return value.asBool();
  if (value.isInt64()) return value.asInt64() != 0;
  return false;
}

}  // namespace

ConnectionInfo connectionInfoFromReply(const Json::Value& reply) {
  const Json::Value& connection = memberOf(reply, "connection");
  const Json::Value& proxy = memberOf(reply, "proxy");
  ConnectionInfo info;
  info.address = textOf(connection, "address");
  info.username = textOf(connection, "username");
  info.port = numberOf(connection, "port");
  info.ssl_allow_untrust = flagOf(connection, "ssl_allow_untrust");
  info.is_tolv_account = textOf(connection, "account_type") == QStringLiteral("tolv");
  info.backup_role = static_cast<BackupRole>(numberOf(connection, "backup_role"));
  info.is_auth_fork = textOf(connection, "is_auth_fork") == QStringLiteral("1");
  info.proxy.use_proxy = flagOf(proxy, "use_proxy");
  info.proxy.use_sys_proxy = flagOf(proxy, "use_sys_proxy");
  info.proxy.active_auth = flagOf(proxy, "active_auth");
  info.proxy.domain = textOf(proxy, "domain");
  info.proxy.host = textOf(proxy, "host");
  info.proxy.proxy_ip = textOf(proxy, "proxy_ip");
  info.proxy.proxy_port = numberOf(proxy, "proxy_port");
  info.proxy.proxy_username = textOf(proxy, "proxy_username");
  info.proxy.proxy_password = textOf(proxy, "proxy_password");
  return info;
}

}  // namespace korvi::ui
