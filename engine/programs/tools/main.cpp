// tolvdedup-engine-tools: the engine's stage counters of a repository, watched from the command
// line, and dumps of engine records. Output on standard output, errors in the engine log.
#include <cstdio>
#include <string>
#include <vector>

#include <tolvkit/log/logger.h>

#include <tolvdedup-engine/tools/engine_tools.h>
#include <tolvdedup-engine/util/file_util.h>

int main(int argc, char** argv) {
  DedupEngine::InitLogger();
  const int status = DedupEngine::Tools::run(std::vector<std::string>(argv + 1, argv + argc), stdout);
  ::Logger::Destroy();
  return status;
}
