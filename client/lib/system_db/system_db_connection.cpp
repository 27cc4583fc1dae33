#include <korvi-daemon/system_db/connection_table.h>
#include <korvi-daemon/system_db/system_db.h>

#include <sqlite3.h>

#include <memory>

#include <json/reader.h>

#include <korvi-daemon/cache/credential_store.h>
#include <korvi-daemon/protocol/connection_manager.h>
#include <korvi-daemon/system_db/sqlite_file.h>
#include <tolvkit/log/log.h>

#include "system_db_exec.h"

namespace {

// A write of the nine connection values through `format`, which names them in table order.
int writeConnection(sqlite3* db, const char* logName, const char* format, const ConnectionInfo& connection,
                    const Korvi::Http::ProxyInfo& proxy) {
  const std::string proxyText = to_json_string(proxy);
  char* sql = sqlite3_mprintf(format, static_cast<unsigned long long>(connection.device_id), connection.token.c_str(),
                              connection.username.c_str(), proxyText.c_str(), connection.main_account_id.c_str(),
                              connection.account_type.c_str(), connection.login_user.c_str(), connection.email.c_str(),
                              static_cast<int>(connection.backup_role));
  return korvi::db::execBuilt(db, logName, sql);
}

}  // namespace

std::string to_json_string(const Korvi::Http::ProxyInfo& proxy) {
  Json::Value object(Json::objectValue);
  object["use_proxy"] = proxy.use_proxy;
  object["active_auth"] = proxy.active_auth;
  object["url"] = proxy.url;
  object["port"] = proxy.port;
  object["username"] = proxy.username;
  std::string password;
  SyncPassEnc(proxy.password, password);
  object["password"] = password;
  return object.toStyledString();
}

Korvi::Http::ProxyInfo from_json_string(const std::string& json) {
  Korvi::Http::ProxyInfo proxy;
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value object;
  std::string errors;
  if (!reader->parse(json.data(), json.data() + json.size(), &object, &errors)) {
    TOLV_LOG_ERROR("failed to parse proxy info (%s)\n", errors.c_str());
    return proxy;
  }
  // Only a damaged file holds other shapes; reading them must not throw out of the facade.
  if (!object.isObject()) {
    TOLV_LOG_ERROR("failed to parse proxy info (%s)\n", "not an object");
    return proxy;
  }
  const Json::Value& root = object;
  const auto flag = [&root](const char* name) {
    const Json::Value& value = root[name];
    return value.isConvertibleTo(Json::booleanValue) && value.asBool();
  };
  const auto text = [&root](const char* name) {
    const Json::Value& value = root[name];
    return value.isString() ? value.asString() : std::string();
  };
  const Json::Value& port = root["port"];
  proxy.use_proxy = flag("use_proxy");
  proxy.active_auth = flag("active_auth");
  proxy.url = text("url");
  proxy.port = port.isConvertibleTo(Json::intValue) ? port.asInt() : 0;
  proxy.username = text("username");
  const std::string password = text("password");
  if (!password.empty()) SyncPassDec(password, proxy.password);
  return proxy;
}

int SystemDB::getConnection(ConnectionInfo& connection, Korvi::Http::ProxyInfo& proxy) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return korvi::db::readFirstRow(m_db, "getConnection",
                                 "SELECT id, device_id, token, username, proxy_info, main_account_id, account_type, "
                                 "login_user, email, backup_role FROM connection_table; ",
                                 [&connection, &proxy](sqlite3_stmt* stmt) {
                                   connection.device_id = sqlite3_column_uint64(stmt, 1);
                                   connection.token = sqlite3_column_string(stmt, 2);
                                   connection.username = sqlite3_column_string(stmt, 3);
                                   proxy = from_json_string(sqlite3_column_string(stmt, 4));
                                   connection.main_account_id = sqlite3_column_string(stmt, 5);
                                   connection.account_type = sqlite3_column_string(stmt, 6);
                                   connection.login_user = sqlite3_column_string(stmt, 7);
                                   connection.email = sqlite3_column_string(stmt, 8);
                                   connection.backup_role = sqlite3_column_int(stmt, 9);
                                 });
}

int SystemDB::updateConnection(const ConnectionInfo& connection, const Korvi::Http::ProxyInfo& proxy) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return writeConnection(m_db, "updateConnection",
                         "UPDATE connection_table SET device_id = %llu, token = '%q', username = '%q', "
                         "proxy_info = '%q', main_account_id = '%q', account_type = '%q', login_user = '%q', "
                         "email = '%q', backup_role = %d;",
                         connection, proxy);
}

int SystemDB::addConnection(const ConnectionInfo& connection, const Korvi::Http::ProxyInfo& proxy) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return writeConnection(m_db, "addConnection",
                         "INSERT OR REPLACE INTO connection_table (  device_id, token, username, proxy_info, "
                         "main_account_id, account_type, login_user, email, backup_role ) VALUES (%llu, '%q', "
                         "'%q', '%q', '%q', '%q', '%q', '%q', %d);",
                         connection, proxy);
}

int SystemDB::removeConnection() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return korvi::db::execLogged(m_db, "removeConnection", "DELETE FROM connection_table;");
}
