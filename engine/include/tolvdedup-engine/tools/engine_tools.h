// The operator's tool of the engine: a monitor of the stage counters that the worker of a
// repository publishes for its streams, and dumps of engine records given on the command line
// (chunk maps, segment lists) or of one bucket file.
//
// Output goes to the stream passed in; errors go to the engine log. Nothing is shared between
// calls; not for use by several threads at once (the monitor's pauses go through the time seam).
#pragma once

#include <cstdio>
#include <list>
#include <string>
#include <vector>

#include <tolvdedup-engine/parallel/performance.h>
#include <tolvdedup-engine/repository/repo_state.h>

namespace DedupEngine::Tools {

using Row = std::list<std::string>;
using Table = std::list<Row>;

// The header over the metric-name cell and one cell per stage type in type order, without the
// stage types skip_module leaves out: it stands cell for cell above the rows of
// dump_modules_records for an empty stream name.
std::vector<std::string> get_column_names(const RepoConfig& config);
// True for the stages the repository does not run: compressing and its buffer without
// compression, encrypting and its buffer without encryption.
bool skip_module(unsigned type, const RepoConfig& config);
// One row per metric: the stream's name (then a blank) when `stream` is not empty, the metric's
// name and the metric of each stage record not skipped.
void dump_modules_records(const std::string& stream, const std::vector<Parallel::PerformanceRecord>& records,
                          const RepoConfig& config, Table& table, const std::vector<std::string>& metrics);
// One monitor cycle: the header and the totals over every stream, with `detail` also an empty line,
// the "STREAM" header and each stream's block. FileNotExist "no stream records" without streams;
// DedupException "bad input count [..], module_max:[14]" for a stream without 14 stage records.
Table performanceTable(const std::vector<Parallel::StreamPerformance>& streams, const RepoConfig& config, bool detail);
// The time line, the table's rows (cells left-aligned in 16 columns) and an empty line.
void printTable(FILE* out, const Table& table);

// The program: `args` follow its name. 0 after a dump, a single monitor cycle or a monitor that
// finds no stream records; -1 (255 to the shell) after the help text, for a bad command line or
// option value and when a monitor cycle or a dump fails (logged).
int run(const std::vector<std::string>& args, FILE* out);

}  // namespace DedupEngine::Tools
