#include <tolvkit/process/leftovers.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <sstream>
#include <utility>

#include <tolvkit/platform/process_lineage.h>
#include <tolvkit/platform/process_table.h>

namespace tolvkit::process {

namespace {

constexpr const char* kMarkVariable = "TOLVKIT_STARTED_BY";

struct Starter {
  std::string mark;
  int pid = 0;
  unsigned long long startTicks = 0;
};

std::optional<Starter> parseStarter(const std::string& value) {
  std::istringstream in(value);
  Starter starter;
  if (!(in >> starter.mark >> starter.pid >> starter.startTicks) || starter.pid <= 0) return std::nullopt;
  return starter;
}

bool alive(const Starter& starter) {
  const std::optional<unsigned long long> ticks = platform::processStartTicks(starter.pid);
  return ticks && *ticks == starter.startTicks;
}

}  // namespace

std::pair<std::string, std::string> starterMarkOf(const std::string& mark) {
  static const unsigned long long ownTicks = platform::processStartTicks(::getpid()).value_or(0);
  return {kMarkVariable, mark + " " + std::to_string(::getpid()) + " " + std::to_string(ownTicks)};
}

std::vector<Leftover> markedProcesses(const std::string& mark) {
  std::vector<Leftover> marked;
  std::vector<int> pids;
  try {
    pids = platform::systemProcessTable().pids();
  } catch (const std::exception&) {
    return marked;
  }
  for (const int pid : pids) {
    const std::optional<std::string> value = platform::processEnvValue(pid, kMarkVariable);
    if (!value) continue;
    const std::optional<Starter> starter = parseStarter(*value);
    if (!starter || starter->mark != mark) continue;
    const std::optional<int> session = platform::processSession(pid);
    if (!session) continue;  // ended meanwhile
    marked.push_back({pid, platform::systemProcessTable().commandName(pid).value_or("?"), starter->pid,
                      starter->startTicks, alive(*starter), *session == pid});
  }
  return marked;
}

std::vector<Leftover> endLeftovers(const std::string& mark) {
  std::vector<Leftover> ended;
  const int self = ::getpid();
  for (Leftover& process : markedProcesses(mark)) {
    if (process.pid == self || process.starterAlive || process.detached) continue;
    if (::kill(process.pid, SIGKILL) != 0) continue;
    ended.push_back(std::move(process));
  }
  return ended;
}

}  // namespace tolvkit::process
