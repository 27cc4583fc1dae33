/*
 * Turns an application bundle's path into the path of its program and starts that program
 * detached, with the caller's environment and its standard streams on /dev/null. The result covers
 * the start only: 0 means the program was started, and nothing reports how it ends.
 */
#include <korvi-daemon/platform/app_launcher.h>

#include <cctype>
#include <exception>

#include <korvi-daemon/platform/system_paths.h>

#include <tolvkit/log/log.h>
#include <tolvkit/process/sub_process.h>

namespace Platform {

std::string applicationProgram(const std::string& bundle) {
  // Trailing slashes go first, or the name after the last one would be empty. "/Applications/Korvi
  // Backup.app/" gives the name "korvi-backup", while the folder part keeps its case and spaces.
  std::string trimmed = bundle;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::string name = trimmed.substr(trimmed.find_last_of('/') + 1);
  constexpr std::string_view kSuffix = ".app";
  if (name.size() > kSuffix.size() && name.ends_with(kSuffix)) name.resize(name.size() - kSuffix.size());
  for (char& c : name) {
    c = c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return systemPath(trimmed) + "/Contents/MacOS/" + name;
}

int launchApplication(const std::string& bundle, const std::vector<std::string>& args) {
  const std::string program = applicationProgram(bundle);
  try {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    tolvkit::process::SubProcess app(std::move(argv));
    app.keepEnv(true);
    app.setStdInput(tolvkit::Path("/dev/null"));
    app.setStdOutput(tolvkit::Path("/dev/null"), 0644);
    app.setStdError(tolvkit::Path("/dev/null"), 0644);
    app.forkDaemon(true);
    // A start that fails without an exception is recorded in the object, so it has to be asked for
    // here.
    const auto failure = app.lastStartFailure();
    if (failure.step != tolvkit::process::SubProcess::StartStep::none) {
      TOLV_LOG_ERROR("failed to start %s (%d)", program.c_str(), failure.err);
      return -1;
    }
  } catch (const std::exception& e) {
    TOLV_LOG_ERROR("failed to start %s: %s", program.c_str(), e.what());
    return -1;
  }
  return 0;
}

}  // namespace Platform
