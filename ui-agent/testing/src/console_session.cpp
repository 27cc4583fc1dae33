#include <korvi-ui/testing/console_session.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/other_user.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-ui/platform/app_paths.h>
#include <korvi-ui/testing/desktop_test.h>

namespace korvi::ui::testing {

namespace {

// `home` as the user's: made 0700 and handed over when missing; an existing one must be their own directory. Judged
// by its descriptor, so a link planted at the name is refused, not followed.
void claimHome(const std::string& home, const RunAsUser& user) {
  const bool made = ::mkdir(home.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) throw std::runtime_error("cannot make " + home + ": " + std::strerror(errno));
  const int fd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(home + " is no directory: " + std::strerror(errno));
  struct stat info {};
  std::string problem;
  if (::fstat(fd, &info) != 0) {
    problem = std::strerror(errno);
  } else if (made && ::fchown(fd, user.uid, user.gid) != 0) {
    problem = std::string("cannot hand it over: ") + std::strerror(errno);
  } else if (!made && info.st_uid != user.uid) {
    problem = "it belongs to uid " + std::to_string(info.st_uid) + ", not " + std::to_string(user.uid);
  }
  ::close(fd);
  if (!problem.empty()) throw std::runtime_error("the home " + home + ": " + problem);
}

// The harness's font rules (FONTCONFIG_FILE) lie in a folder only root may enter: the user's programs get a copy in
// a folder of root's they may read, their cache in their own home, so that they draw the same faces without an
// error about a configuration they cannot load. Null when the harness has no rules of its own.
std::unique_ptr<tolvkit::testing::TempDir> readableFontRules() {
  const char* rules = std::getenv("FONTCONFIG_FILE");
  if (rules == nullptr || *rules == '\0') return nullptr;
  std::ifstream in(rules);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) throw std::runtime_error(std::string("cannot read the font rules ") + rules);
  auto folder = std::make_unique<tolvkit::testing::TempDir>();
  if (::chmod(folder->path().c_str(), 0755) != 0) throw std::runtime_error("cannot open " + folder->path());
  std::ofstream out(folder->file("fonts.conf"));
  out << std::regex_replace(text.str(), std::regex("<cachedir>[^<]*</cachedir>"),
                            "<cachedir prefix=\"xdg\">fontconfig</cachedir>");
  if (!out.flush()) throw std::runtime_error("cannot write " + folder->file("fonts.conf"));
  return folder;
}

unsigned idFrom(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  return *end == '\0' && value <= 0xFFFFFFFEul ? static_cast<unsigned>(value) : 0;
}

}  // namespace

ConsoleSession::ConsoleSession(DesktopWorld& world, RunAsUser user, std::string home)
    : world_(world), user_(user), home_(std::move(home)) {
  const passwd* account = ::getpwuid(user_.uid);
  name_ = account != nullptr ? account->pw_name : std::to_string(user_.uid);
  claimHome(home_, user_);
  fonts_ = readableFontRules();
  world_.logIn(user_);
}

ConsoleSession::~ConsoleSession() {
  try {
    world_.logIn(RunAsUser{0, 0});
  } catch (const std::exception&) {
    // The world goes soon after; a console still the user's then is of no one's concern.
  }
}

void ConsoleSession::prepare(tolvkit::process::SubProcess& program) const {
  program.setUser(user_.uid, user_.gid, {});
  program.setEnv("HOME", home_);
  program.setEnv("USER", name_);
  program.setEnv("LOGNAME", name_);
  program.setEnv(kNotificationSocketEnv, notificationSocket());
  if (fonts_) program.setEnv("FONTCONFIG_FILE", fonts_->file("fonts.conf"));
}

RunAsUser desktopUser() {
  const unsigned uid = idFrom(std::getenv("SUDO_UID"));
  const unsigned gid = idFrom(std::getenv("SUDO_GID"));
  if (uid != 0 && gid != 0) return {uid, gid};
  return {tolvkit::testing::kNobodyId, tolvkit::testing::kNobodyId};
}

}  // namespace korvi::ui::testing
