#include <tolvkit/process/leftovers.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>

#include <tolvkit/platform/process_end.h>
#include <tolvkit/platform/process_lineage.h>
#include <tolvkit/platform/process_table.h>
#include <tolvkit/platform/started_as_other.h>

namespace tolvkit::process {

namespace {

constexpr const char* kMarkVariable = "TOLVKIT_STARTED_BY";

struct Starter {
  std::string mark;
  int pid = 0;
  unsigned long long startTicks = 0;
  std::optional<int> session;  // absent in marks of earlier builds
  std::string scope;           // empty for an unscoped mark
};

std::optional<Starter> parseStarter(const std::string& value) {
  std::istringstream in(value);
  Starter starter;
  if (!(in >> starter.mark >> starter.pid >> starter.startTicks) || starter.pid <= 0) return std::nullopt;
  int session = 0;
  if (in >> session) {
    starter.session = session;
    in >> starter.scope;
  }
  return starter;
}

// The scopes of the caller's marks, each as the digest its marks carry.
std::mutex scopesMutex;
std::map<std::string, std::string>& scopes() {
  static std::map<std::string, std::string> byMark;
  return byMark;
}

std::string scopeOf(const std::string& mark) {
  const std::lock_guard<std::mutex> lock(scopesMutex);
  const auto found = scopes().find(mark);
  return found == scopes().end() ? std::string() : found->second;
}

// One word of fixed length for any text (a path may hold blanks): FNV-1a, 64 bits, in hex.
std::string digestOf(const std::string& text) {
  unsigned long long hash = 14695981039346656037ULL;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", hash);
  return hex;
}

bool alive(const Starter& starter) {
  const std::optional<unsigned long long> ticks = platform::processStartTicks(starter.pid);
  return ticks && *ticks == starter.startTicks;
}

// Whether the process is the caller's own account's in every id, or one root started as its
// account itself. A setuid program a user runs has that user's real id: never the caller's to end.
bool ownOrStartedAsOther(int pid, unsigned long long startTicks, const platform::ProcessUserIds& ids) {
  const unsigned self = ::geteuid();
  if (ids.real == self && ids.effective == self && ids.saved == self) return true;
  return self == 0 && ids.real == ids.effective && ids.real == ids.saved &&
         platform::notedStartedAsOther(pid, startTicks);
}

}  // namespace

std::pair<std::string, std::string> starterMarkOf(const std::string& mark) {
  static const unsigned long long ownTicks = platform::processStartTicks(::getpid()).value_or(0);
  std::string value =
      mark + " " + std::to_string(::getpid()) + " " + std::to_string(ownTicks) + " " + std::to_string(::getsid(0));
  const std::string scope = scopeOf(mark);
  if (!scope.empty()) value += " " + scope;
  return {kMarkVariable, value};
}

void setMarkScope(const std::string& mark, const std::string& scope) {
  const std::lock_guard<std::mutex> lock(scopesMutex);
  if (scope.empty()) {
    scopes().erase(mark);
  } else {
    scopes()[mark] = digestOf(scope);
  }
}

namespace {

// The marked processes of the caller's PID namespace, those of `mark` only unless it is null.
std::vector<Leftover> collectMarked(const std::string* mark) {
  std::vector<Leftover> marked;
  std::vector<int> pids;
  try {
    pids = platform::systemProcessTable().pids();
  } catch (const std::exception&) {
    return marked;
  }
  for (const int pid : pids) {
    const std::optional<unsigned long long> ticks = platform::processStartTicks(pid);
    if (!ticks || !platform::inOwnPidNamespace(pid)) continue;
    const std::optional<std::string> value = platform::processEnvValue(pid, kMarkVariable);
    if (!value) continue;
    const std::optional<Starter> starter = parseStarter(*value);
    if (!starter || (mark != nullptr && starter->mark != *mark)) continue;
    const std::optional<int> session = platform::processSession(pid);
    const std::optional<platform::ProcessUserIds> ids = platform::processUserIds(pid);
    // All of it read from one process: a pid another took meanwhile starts at another time.
    if (!session || !ids || platform::processStartTicks(pid) != ticks) continue;
    const bool detached = starter->session ? *session != *starter->session : *session == pid;
    const std::optional<unsigned> account =
        ids->real == ids->effective && ids->real == ids->saved ? std::optional<unsigned>(ids->real) : std::nullopt;
    // A mark of an earlier build carries no scope: whoever sweeps its name may end it, as before.
    const bool otherScope = !starter->scope.empty() && starter->scope != scopeOf(starter->mark);
    marked.push_back({pid, *ticks, platform::systemProcessTable().commandName(pid).value_or("?"), starter->pid,
                      starter->startTicks, alive(*starter), detached, !ownOrStartedAsOther(pid, *ticks, *ids), account,
                      otherScope});
  }
  return marked;
}

}  // namespace

std::vector<Leftover> markedProcesses(const std::string& mark) { return collectMarked(&mark); }

std::vector<Leftover> allMarkedProcesses() { return collectMarked(nullptr); }

std::vector<Leftover> endLeftovers(const std::string& mark) {
  std::vector<Leftover> ended;
  const int self = ::getpid();
  for (Leftover& process : markedProcesses(mark)) {
    if (process.pid == self || process.starterAlive || process.detached || process.foreign || process.otherScope) {
      continue;
    }
    if (!platform::signalProcessStartedAt(process.pid, process.startTicks, SIGKILL)) continue;
    ended.push_back(std::move(process));
  }
  platform::forgetEndedStartedAsOther();
  return ended;
}

bool noteStartedAsAnotherAccount(int pid) {
  const std::optional<unsigned long long> ticks = platform::processStartTicks(pid);
  return ticks && platform::noteStartedAsOther(pid, *ticks);
}

}  // namespace tolvkit::process
