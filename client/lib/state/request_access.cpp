#include <korvi-daemon/state/request_access.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/platform/system_paths.h>
#include <tolvkit/platform/peer_credentials.h>

namespace {

const std::set<std::string>& anyUserActions() {
  static const std::set<std::string> actions{"get_status",           "get_connection_info",   "get_portal_link",
                                             "get_privilege_status", "get_bandwidth_control", "update_tray_menu"};
  return actions;
}

const std::set<std::string>& rootOnlyActions() {
  static const std::set<std::string> actions{"dump_auth", "clean_local", "generate_service_event"};
  return actions;
}

std::optional<gid_t> groupId(const std::string& name) {
  std::vector<char> buffer(16 * 1024);
  group entry{};
  group* found = nullptr;
  while (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) return std::nullopt;
  return found->gr_gid;
}

// Whether the user `uid` is listed in the group database as a member of `gid`.
bool listedMember(uid_t uid, gid_t gid) {
  std::vector<char> buffer(16 * 1024);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) return false;
  if (found->pw_gid == gid) return true;
  std::vector<gid_t> groups(64);
  int count = static_cast<int>(groups.size());
  while (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
    groups.resize(std::max<size_t>(static_cast<size_t>(count), groups.size() * 2));
    count = static_cast<int>(groups.size());
  }
  return std::find(groups.begin(), groups.begin() + count, gid) != groups.begin() + count;
}

bool isAdministrator(const tolvkit::platform::PeerIdentity& peer, const AccessSettings& settings) {
  const std::string group = settings.administratorsGroup.empty()
                                ? tolvkit::platform::currentPeerCredentials().administratorsGroup()
                                : settings.administratorsGroup;
  if (const std::optional<gid_t> gid = groupId(group)) {
    if (peer.gid == *gid || listedMember(peer.uid, *gid)) return true;
  }
  return consoleUser(settings.consoleDevice) == peer.uid;
}

}  // namespace

std::optional<uid_t> consoleUser(const std::string& consoleDevice) {
  if (consoleDevice.empty()) return std::nullopt;
  struct stat st {};
  if (::stat(Platform::systemPath(consoleDevice).c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

ActionAccess accessOf(const std::string& action) {
  if (anyUserActions().count(action) != 0) return ActionAccess::kAnyUser;
  if (rootOnlyActions().count(action) != 0) return ActionAccess::kRootOnly;
  return ActionAccess::kAdministrator;
}

bool mayRun(const tolvkit::platform::PeerIdentity& peer, ActionAccess access, const AccessSettings& settings) {
  if (peer.uid == 0 || access == ActionAccess::kAnyUser) return true;
  if (access == ActionAccess::kRootOnly) return false;
  return isAdministrator(peer, settings);
}

bool seesAccountDetails(const tolvkit::platform::PeerIdentity& peer, const AccessSettings& settings) {
  return peer.uid == 0 || consoleUser(settings.consoleDevice) == peer.uid;
}

void withholdPrivileged(const std::string& action, const Json::Value& request, Json::Value& reply) {
  if (!reply.isObject()) return;
  if (action == "get_portal_link") {
    const Json::Value& subaction = request.isObject() ? request["subaction"] : Json::Value::nullSingleton();
    const bool accountFree = subaction.isString() && (subaction == "help" || subaction == "subscription");
    if (!accountFree && reply.isMember("url")) reply["url"] = "";
    return;
  }
  if ((action != "get_status" && action != "get_connection_info") || !reply.isMember("connection")) return;
  Json::Value& connection = reply["connection"];
  if (!connection.isObject()) return;
  for (const char* member : {"email", "username"}) {
    if (connection.isMember(member)) connection[member] = "";
  }
  if (!connection.isMember("proxy") || !connection["proxy"].isObject()) return;
  Json::Value& proxy = connection["proxy"];
  for (const char* member : {"url", "username", "password"}) {
    if (proxy.isMember(member)) proxy[member] = "";
  }
  if (proxy.isMember("port")) proxy["port"] = 0;
}
