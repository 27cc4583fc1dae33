// The installed-or-system selection shared by every platform interface.
#include <korvi-daemon/platform/address_opener.h>
#include <korvi-daemon/platform/apfs_snapshots.h>
#include <korvi-daemon/platform/darwin_notify.h>
#include <korvi-daemon/platform/event_monitor.h>
#include <korvi-daemon/platform/file_copier.h>
#include <korvi-daemon/platform/kext_user_client.h>
#include <korvi-daemon/platform/power.h>
#include <korvi-daemon/platform/power_source.h>
#include <korvi-daemon/platform/reachability.h>
#include <korvi-daemon/platform/system_commands.h>
#include <korvi-daemon/platform/system_power.h>
#include <korvi-daemon/platform/user_logon.h>

#include <tolvkit/platform/installed.h>

namespace Platform {

SystemCommands::~SystemCommands() = default;
FileCopier::~FileCopier() = default;
ReachabilityWatch::~ReachabilityWatch() = default;
Reachability::~Reachability() = default;
ApfsSnapshots::~ApfsSnapshots() = default;
Power::~Power() = default;
UserLogon::~UserLogon() = default;
KextUserClient::~KextUserClient() = default;
EventMonitor::~EventMonitor() = default;
AddressOpener::~AddressOpener() = default;
RunLoopSource::~RunLoopSource() = default;
RunLoop::~RunLoop() = default;
NotifyPort::~NotifyPort() = default;
DarwinNotify::~DarwinNotify() = default;
PowerConnection::~PowerConnection() = default;
SystemPower::~SystemPower() = default;
PowerSources::~PowerSources() = default;

namespace {

tolvkit::platform::detail::Installed<const SystemCommands> g_commands;
tolvkit::platform::detail::Installed<const FileCopier> g_copier;
tolvkit::platform::detail::Installed<const Reachability> g_reachability;
tolvkit::platform::detail::Installed<const ApfsSnapshots> g_snapshots;
tolvkit::platform::detail::Installed<const Power> g_power;
tolvkit::platform::detail::Installed<const UserLogon> g_logon;
tolvkit::platform::detail::Installed<EventMonitor> g_eventMonitor;
tolvkit::platform::detail::Installed<KextUserClient> g_kextUserClient;
tolvkit::platform::detail::Installed<const AddressOpener> g_addressOpener;
tolvkit::platform::detail::Installed<const DarwinNotify> g_darwinNotify;
tolvkit::platform::detail::Installed<const SystemPower> g_systemPower;
tolvkit::platform::detail::Installed<const PowerSources> g_powerSources;

}  // namespace

const SystemCommands& currentSystemCommands() { return g_commands.current(systemSystemCommands()); }

const SystemCommands* setSystemCommandsForTesting(const SystemCommands* commands) {
  return g_commands.install(commands, systemSystemCommands());
}

const FileCopier& currentFileCopier() { return g_copier.current(systemFileCopier()); }

const FileCopier* setFileCopierForTesting(const FileCopier* copier) {
  return g_copier.install(copier, systemFileCopier());
}

const Reachability& currentReachability() { return g_reachability.current(systemReachability()); }

const Reachability* setReachabilityForTesting(const Reachability* reachability) {
  return g_reachability.install(reachability, systemReachability());
}

const ApfsSnapshots& currentApfsSnapshots() { return g_snapshots.current(systemApfsSnapshots()); }

const ApfsSnapshots* setApfsSnapshotsForTesting(const ApfsSnapshots* snapshots) {
  return g_snapshots.install(snapshots, systemApfsSnapshots());
}

const Power& currentPower() { return g_power.current(systemPower()); }

const Power* setPowerForTesting(const Power* power) { return g_power.install(power, systemPower()); }

const UserLogon& currentUserLogon() { return g_logon.current(systemUserLogon()); }

const UserLogon* setUserLogonForTesting(const UserLogon* logon) { return g_logon.install(logon, systemUserLogon()); }

EventMonitor& currentEventMonitor() { return g_eventMonitor.current(systemEventMonitor()); }

EventMonitor* setEventMonitorForTesting(EventMonitor* monitor) {
  return g_eventMonitor.install(monitor, systemEventMonitor());
}

KextUserClient& currentKextUserClient() { return g_kextUserClient.current(systemKextUserClient()); }

KextUserClient* setKextUserClientForTesting(KextUserClient* client) {
  return g_kextUserClient.install(client, systemKextUserClient());
}

const AddressOpener& currentAddressOpener() { return g_addressOpener.current(systemAddressOpener()); }

const AddressOpener* setAddressOpenerForTesting(const AddressOpener* opener) {
  return g_addressOpener.install(opener, systemAddressOpener());
}

int openAddress(const std::string& address) { return currentAddressOpener().open(address); }
const DarwinNotify& currentDarwinNotify() { return g_darwinNotify.current(systemDarwinNotify()); }

const DarwinNotify* setDarwinNotifyForTesting(const DarwinNotify* notify) {
  return g_darwinNotify.install(notify, systemDarwinNotify());
}

const SystemPower& currentSystemPower() { return g_systemPower.current(systemSystemPower()); }

const SystemPower* setSystemPowerForTesting(const SystemPower* power) {
  return g_systemPower.install(power, systemSystemPower());
}

const PowerSources& currentPowerSources() { return g_powerSources.current(systemPowerSources()); }

const PowerSources* setPowerSourcesForTesting(const PowerSources* sources) {
  return g_powerSources.install(sources, systemPowerSources());
}

}  // namespace Platform
