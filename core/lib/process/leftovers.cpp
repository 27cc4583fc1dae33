#include <tolvkit/process/leftovers.h>

#include <signal.h>
#include <unistd.h>

#include <exception>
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
};

std::optional<Starter> parseStarter(const std::string& value) {
  std::istringstream in(value);
  Starter starter;
  if (!(in >> starter.mark >> starter.pid >> starter.startTicks) || starter.pid <= 0) return std::nullopt;
  int session = 0;
  if (in >> session) starter.session = session;
  return starter;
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
  return {kMarkVariable,
          mark + " " + std::to_string(::getpid()) + " " + std::to_string(ownTicks) + " " + std::to_string(::getsid(0))};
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
    marked.push_back({pid, *ticks, platform::systemProcessTable().commandName(pid).value_or("?"), starter->pid,
                      starter->startTicks, alive(*starter), detached, !ownOrStartedAsOther(pid, *ticks, *ids)});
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
    if (process.pid == self || process.starterAlive || process.detached || process.foreign) continue;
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
