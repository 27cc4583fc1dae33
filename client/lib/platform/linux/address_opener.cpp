#include <korvi-daemon/platform/address_opener.h>

#include <exception>
#include <vector>

#include <tolvkit/log/log.h>
#include <tolvkit/process/sub_process.h>

namespace Platform {

namespace {

class LinuxAddressOpener : public AddressOpener {
 public:
  int open(const std::string& address) const override {
    // xdg-open takes a leading "-" as one of its options; no address starts with one.
    if (address.empty() || address.front() == '-') {
      TOLV_LOG_ERROR("not an address to open (%zu bytes)", address.size());
      return -1;
    }
    try {
      // The shell finds xdg-open in PATH as a desktop session would; the address stays one argument.
      tolvkit::process::SubProcess opener(
          std::vector<std::string>{"/bin/sh", "-c", "exec xdg-open \"$1\"", "sh", address});
      opener.keepEnv(true);
      opener.setStdInput(tolvkit::Path("/dev/null"));
      opener.setStdOutput(tolvkit::Path("/dev/null"), 0644);
      opener.setStdError(tolvkit::Path("/dev/null"), 0644);
      // Detached: the desktop's opener may keep running (a browser it starts) after the caller quits.
      opener.forkDaemon(true);
      const auto failure = opener.lastStartFailure();
      if (failure.step != tolvkit::process::SubProcess::StartStep::none) {
        TOLV_LOG_ERROR("failed to start xdg-open (%d)", failure.err);
        return -1;
      }
    } catch (const std::exception& e) {
      TOLV_LOG_ERROR("failed to start xdg-open: %s", e.what());
      return -1;
    }
    return 0;
  }
};

}  // namespace

const AddressOpener& systemAddressOpener() {
  static const LinuxAddressOpener opener;
  return opener;
}

}  // namespace Platform
