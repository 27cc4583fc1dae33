// What a test needs of the machine that the project's own install cannot give it, and the one way a test
// skips for it. A skip says "needs <name>: <what is missing>"; the test program ends with its skip code
// (kSkipExitCode) so that CTest shows it as skipped, and scripts/test.sh lists every skip with its reason
// and fails a run that skipped for something the machine has.
//
// A component that fails (a host that does not start, a tool that errors) is not a missing need: such a
// test fails. Skip only for what this machine lacks.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tolvkit::testing {

enum class Need {
  kRoot,           // "root": uid 0 (mounts, other users' ids, devices)
  kFuse,           // "fuse": /dev/fuse that opens
  kLoopDevices,    // "loop-devices": /dev/loop-control that opens
  kBtrfs,          // "btrfs": the kernel's btrfs and btrfs-progs
  kNatsServer,     // "nats-server": the nats-server program
  kXvfb,           // "xvfb": the Xvfb program
  kAtSpi,          // "at-spi": the accessibility bus launcher and dbus-daemon
  kNetNamespaces,  // "net-namespaces": a new network namespace and the ip tool
};

// Every need, in the order above.
inline constexpr Need kEveryNeed[] = {Need::kRoot,       Need::kFuse, Need::kLoopDevices, Need::kBtrfs,
                                      Need::kNatsServer, Need::kXvfb, Need::kAtSpi,       Need::kNetNamespaces};

// The exit status of a test program whose tests all passed or skipped, at least one skipped.
inline constexpr int kSkipExitCode = 77;

// The need's name, as skips and scripts/test.sh spell it.
const char* nameOf(Need need);

// "" when this machine has `need`, else what is missing. Each need is looked at once per process;
// thread-safe.
std::string missing(Need need);

// The text of a skip for `need`: "needs <name>: <why>".
std::string skipText(std::string_view need, std::string_view why);

// skipText of the first of `needs` this machine lacks, or "" when it has them all.
std::string unmetNeeds(std::initializer_list<Need> needs);

}  // namespace tolvkit::testing

// Skips the running test (from its body or SetUp) unless the machine has every need named, e.g.
//   TOLVKIT_SKIP_UNLESS(Need::kRoot, Need::kFuse);
#define TOLVKIT_SKIP_UNLESS(...)                                                      \
  do {                                                                                \
    using ::tolvkit::testing::Need;                                                   \
    const std::string tolvkit_unmet_ = ::tolvkit::testing::unmetNeeds({__VA_ARGS__}); \
    if (!tolvkit_unmet_.empty()) GTEST_SKIP() << tolvkit_unmet_;                      \
  } while (false)

// Skips the running test for a need the machine lacks that the list above does not name (a file
// system's feature, a kernel's limit): TOLVKIT_SKIP_FOR("immutable-flag", "ext4 here refuses it").
#define TOLVKIT_SKIP_FOR(need, why) GTEST_SKIP() << ::tolvkit::testing::skipText((need), (why))
