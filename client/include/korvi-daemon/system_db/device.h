// The device's identity as the daemon registered it and last reported it to the service: one
// row of the system database's device table. A plain value; the default is all empty.
#pragma once

#include <string>
#include <vector>

struct Device {
  std::vector<std::string> mac_address;  // never containing ';' (the column joins them with it)
  std::string bios_uuid;
  std::string disk_uuid;
  std::string device_name;
  std::string ip_address;
  std::string agent_version;
  std::string os_version;
};
