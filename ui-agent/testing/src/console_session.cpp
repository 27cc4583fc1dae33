#include <korvi-ui/testing/console_session.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/other_user.h>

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
}

RunAsUser desktopUser() {
  const unsigned uid = idFrom(std::getenv("SUDO_UID"));
  const unsigned gid = idFrom(std::getenv("SUDO_GID"));
  if (uid != 0 && gid != 0) return {uid, gid};
  return {tolvkit::testing::kNobodyId, tolvkit::testing::kNobodyId};
}

}  // namespace korvi::ui::testing
