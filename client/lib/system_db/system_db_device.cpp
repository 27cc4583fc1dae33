#include <korvi-daemon/system_db/device.h>
#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/system_db/system_db_data.h>

#include <sqlite3.h>

#include <korvi-daemon/system_db/sqlite_file.h>

#include "system_db_exec.h"

namespace {

// A write of the seven device values through `format`, which names them in column order.
char* buildDeviceStatement(const char* format, const Device& device) {
  const std::string macs = formatMACAddress(device.mac_address);
  return sqlite3_mprintf(format, macs.c_str(), device.bios_uuid.c_str(), device.disk_uuid.c_str(),
                         device.device_name.c_str(), device.ip_address.c_str(), device.agent_version.c_str(),
                         device.os_version.c_str());
}

}  // namespace

int SystemDB::getDeviceInfo(Device& device) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return korvi::db::readFirstRow(m_db, "getDeviceInfo",
                                 "SELECT id, mac_address, bios_uuid, disk_uuid, device_name, ip_address, "
                                 "agent_version, os_version FROM device_table; ",
                                 [&device](sqlite3_stmt* stmt) {
                                   device.mac_address = fromFormattedMACAddress(sqlite3_column_string(stmt, 1));
                                   device.bios_uuid = sqlite3_column_string(stmt, 2);
                                   device.disk_uuid = sqlite3_column_string(stmt, 3);
                                   device.device_name = sqlite3_column_string(stmt, 4);
                                   device.ip_address = sqlite3_column_string(stmt, 5);
                                   device.agent_version = sqlite3_column_string(stmt, 6);
                                   device.os_version = sqlite3_column_string(stmt, 7);
                                 });
}

int SystemDB::addDeviceInfo(const Device& device) {
  std::lock_guard<std::mutex> lock(m_mutex);
  char* sql = buildDeviceStatement(
      "INSERT OR REPLACE INTO device_table (mac_address, bios_uuid, disk_uuid, device_name, ip_address, "
      "agent_version, os_version) VALUES ('%q', '%q', '%q',  '%q', '%q', '%q', '%q');",
      device);
  return korvi::db::execBuilt(m_db, "addDeviceInfo", sql);
}

int SystemDB::updateDeviceInfo(const Device& device) {
  std::lock_guard<std::mutex> lock(m_mutex);
  char* sql = buildDeviceStatement(
      "UPDATE device_table SET mac_address = '%q', bios_uuid = '%q', disk_uuid = '%q', device_name = '%q', "
      "ip_address = '%q', agent_version = '%q', os_version = '%q';",
      device);
  return korvi::db::execBuilt(m_db, "updateDeviceInfo", sql);
}

int SystemDB::removeDeviceInfo() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return korvi::db::execLogged(m_db, "removeDeviceInfo", "DELETE FROM device_table;");
}
