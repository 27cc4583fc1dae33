#include <korvi-ui/link/connection_reply.h>

#include <optional>

#include <QtCore/QString>

#include <korvi-ui/texts/json_member.h>

namespace korvi::ui {

namespace {

QString textOf(const Json::Value& object, const char* key) { return QString::fromStdString(textMember(object, key)); }

int64_t numberOf(const Json::Value& object, const char* key) {
  if (const std::optional<int64_t> number = integerMember(object, key)) return *number;
  const Json::Value value = member(object, key);
  return value.isString() ? QString::fromStdString(value.asString()).toLongLong() : 0;
}

}  // namespace

ConnectionInfo connectionInfoFromReply(const Json::Value& reply) {
  const Json::Value connection = member(reply, "connection");
  const Json::Value proxy = member(reply, "proxy");
  ConnectionInfo info;
  info.address = textOf(connection, "address");
  info.username = textOf(connection, "username");
  info.port = numberOf(connection, "port");
  info.ssl_allow_untrust = flagMember(connection, "ssl_allow_untrust");
  info.is_tolv_account = textOf(connection, "account_type") == QStringLiteral("tolv");
  info.backup_role = static_cast<BackupRole>(numberOf(connection, "backup_role"));
  info.is_auth_fork = textOf(connection, "is_auth_fork") == QStringLiteral("1");
  info.proxy.use_proxy = flagMember(proxy, "use_proxy");
  info.proxy.use_sys_proxy = flagMember(proxy, "use_sys_proxy");
  info.proxy.active_auth = flagMember(proxy, "active_auth");
  info.proxy.domain = textOf(proxy, "domain");
  info.proxy.host = textOf(proxy, "host");
  info.proxy.proxy_ip = textOf(proxy, "proxy_ip");
  info.proxy.proxy_port = numberOf(proxy, "proxy_port");
  info.proxy.proxy_username = textOf(proxy, "proxy_username");
  info.proxy.proxy_password = textOf(proxy, "proxy_password");
  return info;
}

}  // namespace korvi::ui
