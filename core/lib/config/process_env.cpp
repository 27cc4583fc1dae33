#include <tolvkit/config/process_env.h>

#include <pthread.h>

#include <cstdlib>
#include <functional>
#include <mutex>

namespace tolvkit {

namespace {

struct Settings {
  std::mutex lock;
  std::map<std::string, std::string, std::less<>> values;
};

void lockBeforeFork();
void unlockAfterFork();

Settings& settings() {
  // Never destroyed: threads may still log while the process's statics are torn down.
  static Settings* const instance = [] {
    auto* created = new Settings;
    // A child that runs on without exec must not inherit a lock held by a thread it lacks. A plain
    // mutex, as the child's thread (with its own thread id) unlocks what its parent's thread locked.
    ::pthread_atfork(lockBeforeFork, unlockAfterFork, unlockAfterFork);
    return created;
  }();
  return *instance;
}

void lockBeforeFork() { settings().lock.lock(); }
void unlockAfterFork() { settings().lock.unlock(); }

}  // namespace

std::optional<std::string> getProcessEnv(const char* name) {
  Settings& s = settings();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    const auto it = s.values.find(std::string_view(name));
    if (it != s.values.end()) return it->second;
  }
  const char* inherited = std::getenv(name);
  if (inherited == nullptr) return std::nullopt;
  return std::string(inherited);
}

void setProcessEnv(const std::string& name, const std::string& value) {
  Settings& s = settings();
  std::lock_guard<std::mutex> guard(s.lock);
  s.values.insert_or_assign(name, value);
}

void clearProcessEnv(const std::string& name) {
  Settings& s = settings();
  std::lock_guard<std::mutex> guard(s.lock);
  const auto it = s.values.find(name);
  if (it != s.values.end()) s.values.erase(it);
}

std::map<std::string, std::string> processEnvSettings() {
  Settings& s = settings();
  std::lock_guard<std::mutex> guard(s.lock);
  return {s.values.begin(), s.values.end()};
}

}  // namespace tolvkit
