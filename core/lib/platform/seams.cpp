// What every platform shares: the interfaces' destructors and the test hooks. Each
// platform folder (linux/, mac/) defines the system implementations.
#include <tolvkit/platform/bound_sockets.h>
#include <tolvkit/platform/installed.h>
#include <tolvkit/platform/native_attributes.h>
#include <tolvkit/platform/peer_credentials.h>
#include <tolvkit/platform/preallocation.h>
#include <tolvkit/platform/process_table.h>
#include <tolvkit/platform/volume_identity.h>

namespace tolvkit::platform {

namespace {
// One slot per interface, shared by its current and set functions below, so an installed object is
// seen by every caller in the process that goes through the current function.
detail::Installed<VolumeIdentity> g_volumeIdentity;
detail::Installed<ProcessTable> g_processTable;
detail::Installed<NativeAttributes> g_nativeAttributes;
detail::Installed<Preallocation> g_preallocation;
// The const in the type argument carries through to the accessor and the test hook: callers get
// read-only access, and a test may install a const object.
detail::Installed<const PeerCredentials> g_peerCredentials;
detail::Installed<const BoundSockets> g_boundSockets;
}  // namespace

VolumeIdentity::~VolumeIdentity() = default;
ProcessTable::~ProcessTable() = default;
NativeAttributes::~NativeAttributes() = default;
Preallocation::~Preallocation() = default;
PeerCredentials::~PeerCredentials() = default;
BoundSockets::~BoundSockets() = default;

// The system object is an argument, so it is obtained on each call, even while a test's object is
// installed. On Linux, systemVolumeIdentity builds its static on the first such call and returns
// the same one afterwards.
VolumeIdentity& currentVolumeIdentity() { return g_volumeIdentity.current(systemVolumeIdentity()); }
ProcessTable& currentProcessTable() { return g_processTable.current(systemProcessTable()); }
NativeAttributes& currentNativeAttributes() { return g_nativeAttributes.current(systemNativeAttributes()); }
Preallocation& currentPreallocation() { return g_preallocation.current(systemPreallocation()); }
const PeerCredentials& currentPeerCredentials() { return g_peerCredentials.current(systemPeerCredentials()); }
const BoundSockets& currentBoundSockets() { return g_boundSockets.current(systemBoundSockets()); }

// Passes the system object along with the test's, as the slot itself is not given one at its
// definition. Only a raw pointer is handed over, so the caller keeps the object's lifetime in its
// own hands and has to keep it alive while it is installed.
VolumeIdentity* setVolumeIdentityForTesting(VolumeIdentity* identity) {
  return g_volumeIdentity.install(identity, systemVolumeIdentity());
}
ProcessTable* setProcessTableForTesting(ProcessTable* table) {
  return g_processTable.install(table, systemProcessTable());
}
NativeAttributes* setNativeAttributesForTesting(NativeAttributes* attributes) {
  return g_nativeAttributes.install(attributes, systemNativeAttributes());
}
Preallocation* setPreallocationForTesting(Preallocation* preallocation) {
  return g_preallocation.install(preallocation, systemPreallocation());
}
const PeerCredentials* setPeerCredentialsForTesting(const PeerCredentials* credentials) {
  return g_peerCredentials.install(credentials, systemPeerCredentials());
}
const BoundSockets* setBoundSocketsForTesting(const BoundSockets* sockets) {
  return g_boundSockets.install(sockets, systemBoundSockets());
}

}  // namespace tolvkit::platform
