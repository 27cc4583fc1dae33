#include <tolvdedup-engine/tools/engine_tools.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/base64.h>
#include <tolvkit/fmt/string.h>
#include <tolvkit/log/log.h>
#include <tolvkit/time/time.h>

#include <tolvdedup-engine/repository/bucket_file.h>
#include <tolvdedup-engine/util/argument_parser.h>
#include <tolvdedup-engine/util/chunk_map.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/restore_meta.h>
#include <tolvdedup-engine/util/segment_info.h>

namespace DedupEngine::Tools {

namespace {

namespace ex = tolvkit::exception;

// The label of each stage type, in type order.
constexpr std::array<const char*, MODULE_TYPE_COUNT> kStageLabels = {
    "CHUNKING",   "BUFFER_CHUNK",   "LAST_DEDUPING", "DEDUPING",  "ADDRESSING",    "COMPRESSING",   "BUFFER_COMPRESS",
    "ENCRYPTING", "BUFFER_ENCRYPT", "BUCKETING",     "UPLOADING", "BUFFER_UPLOAD", "KORVIUPDATING", "COMPOSITION"};
constexpr const char* kVmPrefix = "KorviBackupVM_";

std::string streamName(const Parallel::StreamRecordHead& head) {
  std::string name(head.name, strnlen(head.name, sizeof(head.name)));
  if (name.rfind(kVmPrefix, 0) == 0) name = "VM_" + name.substr(std::char_traits<char>::length(kVmPrefix));
  return name;
}

void checkStageCount(const Parallel::StreamPerformance& stream) {
  if (stream.records.size() != MODULE_TYPE_COUNT) {
    TOLV_THROW(ex::DedupEngine::DedupException, "bad input count [%d], module_max:[%d]",
               static_cast<int>(stream.records.size()), MODULE_TYPE_COUNT);
  }
}

void logException(const ex::Exception& e) { TOLV_LOG_EXCEPTION(::Logger::LEVEL_ERROR, "[ERROR]", e); }

int monitor(const tolvkit::Path& root, bool detail, bool once, int interval, FILE* out) {
  Parallel::LastRecord last;
  try {
    for (;;) {
      const std::vector<Parallel::StreamPerformance> streams = Parallel::loadPerformanceRecord(root, last);
      const RepoConfig config = loadRepoConfig(root);
      printTable(out, performanceTable(streams, config, detail));
      if (once) return 0;
      tolvkit::sleep(interval);
    }
  } catch (const ex::FileNotExist&) {
    return 0;
  } catch (const ex::Exception& e) {
    logException(e);
  } catch (const std::exception& e) {
    TOLV_LOG_ERROR("failed to load performance record [%s]", e.what());
  }
  return -1;
}

void dumpChunkMap(const std::string& text, FILE* out) {
  const std::string bytes = tolvkit::fromBase64(text, tolvkit::Standard);
  const size_t step = RestoreMetaWrapper::getRecLength();
  // A record cut short would be read past the end of what was given.
  if (bytes.size() % step != 0) {
    TOLV_THROW(ex::InvalidArgument, "chunk map length [%zu] is not a multiple of [%zu]", bytes.size(), step);
  }
  for (size_t done = 0; done < bytes.size();) {
    const ChunkMapRead map = ChunkMapRecord(bytes.data() + done).parse();
    done += step;
    std::fprintf(
        out, "chunk map's offset [%llu], map_num[%u], addr[%s], repeat: [%u], isInherit: [%u]. done[%u], len[%u] \n",
        static_cast<unsigned long long>(map.getOffset()), unsigned{map.getMapNum()}, map.getAddress().str().c_str(),
        unsigned{map.getRepeat()}, map.isInherit() ? 1U : 0U, static_cast<unsigned>(done),
        static_cast<unsigned>(bytes.size()));
  }
}

void dumpSegments(const std::string& text, FILE* out) {
  for (const SegmentInfo& segment : SegmentInfo::deserializeList(tolvkit::fromBase64(text, tolvkit::Standard))) {
    const std::string address = segment.hasAddress() ? segment.getAddress().str() : "none";
    std::fprintf(out, "Segment: type[%d], address[%s], offset[%llu], chunk number[%llu] \n",
                 static_cast<int>(segment.getType()), address.c_str(),
                 static_cast<unsigned long long>(segment.getOffset()),
                 static_cast<unsigned long long>(segment.getCount()));
  }
}

// A stream id is one byte: a value that does not fit must not open another stream's bucket.
bool parseStreamId(const std::string& text, uint8_t& id) {
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const int value = std::atoi(text.c_str());
  if (value > 255) return false;
  id = static_cast<uint8_t>(value);
  return true;
}

int dumpBucket(const std::string& text, FILE* out) {
  const std::vector<std::string> parts = tolvkit::fmt::split(text, ":", false);
  uint8_t streamId = 0;
  if (parts.size() != 3 || !parseStreamId(parts[1], streamId)) {
    TOLV_LOG_ERROR("please provide parameters in the following format: [POOL_PATH]:[STREAM_ID]:[BUCKET_ID]");
    return -1;
  }
  const BucketFileRead bucket(tolvkit::Path(parts[0]), streamId, std::atoll(parts[2].c_str()), false, NO_SEQUENCE_ID);
  std::fprintf(out, "chunk num[%llu] \n", static_cast<unsigned long long>(bucket.getChunkCount()));
  return 0;
}

void initArgument(ArgumentParser& parser) {
  parser.setProgramName("tolvdedup-engine-tools");
  parser.setDescription("The command-line tools of the business backup engine");
  parser.addOptional(ArgumentDef("monitor_performance", 'p', "", 0, ""));
  parser.addOptional(ArgumentDef("monitor_detail_performance", 'P', "", 0, ""));
  parser.addOptional(ArgumentDef("sleep_interval", 's', "sleep_seconds", 1, ""));
  parser.addOptional(ArgumentDef("root_path", 'r', "root_path", 1, ""));
  parser.addOptional(ArgumentDef("monitor_once", 'm', "monitor_once", 0, ""));
  parser.addOptional(ArgumentDef("dump_chunk_map", 'c', "dump_chunk_map", 1, ""));
  parser.addOptional(ArgumentDef("dump_bucket_file", 'b', "dump_bucket_file", 1, ""));
  parser.addOptional(ArgumentDef("dump_segment_infos", 'g', "dump_segment_infos", 1, ""));
  parser.addOptional(ArgumentDef("transfer_chunk_map_base64", 't', "transfer_chunk_map_base64", 0, ""));
}

}  // namespace

std::vector<std::string> get_column_names(const RepoConfig& config) {
  std::vector<std::string> names = {"DATA"};
  for (unsigned type = 0; type < kStageLabels.size(); ++type) {
    if (!skip_module(type, config)) names.emplace_back(kStageLabels[type]);
  }
  return names;
}

bool skip_module(unsigned type, const RepoConfig& config) {
  switch (static_cast<ModuleType>(type)) {
    case ModuleType::Compressing:
    case ModuleType::BufferingCompress: return !config.hasCompress();
    case ModuleType::Encrypting:
    case ModuleType::BufferingEncrypt: return !config.hasEncrypt();
    default: return false;
  }
}

void dump_modules_records(const std::string& stream, const std::vector<Parallel::PerformanceRecord>& records,
                          const RepoConfig& config, Table& table, const std::vector<std::string>& metrics) {
  for (size_t metric = 0; metric < metrics.size(); ++metric) {
    Row row;
    if (!stream.empty()) row.push_back(metric == 0 ? stream : " ");
    row.push_back(metrics[metric]);
    for (const Parallel::PerformanceRecord& record : records) {
      if (skip_module(static_cast<unsigned>(record.moduleType), config)) continue;
      row.push_back(record.getColumnVal(static_cast<int>(metric)));
    }
    table.push_back(std::move(row));
  }
}

Table performanceTable(const std::vector<Parallel::StreamPerformance>& streams, const RepoConfig& config, bool detail) {
  if (streams.empty()) TOLV_THROW(ex::FileNotExist, "no stream records");
  Table table;
  const std::vector<std::string> names = get_column_names(config);
  table.emplace_back(names.begin(), names.end());

  std::vector<Parallel::PerformanceRecord> totals(MODULE_TYPE_COUNT);
  for (int type = 0; type < MODULE_TYPE_COUNT; ++type) totals[type].moduleType = static_cast<ModuleType>(type);
  for (const Parallel::StreamPerformance& stream : streams) {
    checkStageCount(stream);
    for (int type = 0; type < MODULE_TYPE_COUNT; ++type) {
      totals[type].jobWaiting += stream.records[type].jobWaiting;
      totals[type].doneAmount += stream.records[type].doneAmount;
      totals[type].throughput += stream.records[type].throughput;
    }
  }
  dump_modules_records("", totals, config, table, Parallel::PerformanceRecord::COLUMNS);

  if (detail) {
    table.push_back({"\n"});
    Row header = {"STREAM"};
    header.insert(header.end(), names.begin(), names.end());
    table.push_back(std::move(header));
    for (const Parallel::StreamPerformance& stream : streams) {
      dump_modules_records(streamName(stream.head), stream.records, config, table,
                           Parallel::PerformanceRecord::DETAIL_COLUMNS);
    }
  }
  return table;
}

void printTable(FILE* out, const Table& table) {
  std::fprintf(out, "====== [%s] ====== \n", tolvkit::strTimestamp(tolvkit::getSystemTimestamp()).c_str());
  for (const Row& row : table) {
    if (row.size() == 1 && row.front() == "\n") {
      std::fputs("\n", out);
      continue;
    }
    for (const std::string& cell : row) std::fprintf(out, "%-16s", cell.c_str());
    std::fputs("\n", out);
  }
  std::fputs("\n\n", out);
  std::fflush(out);
}

int run(const std::vector<std::string>& args, FILE* out) {
  ArgumentParser parser;
  initArgument(parser);
  Argument options;
  if (parser.parse(args, options) < 0) {
    std::fprintf(out, "%s\n", parser.getLastErrorMessage().c_str());
    return -1;
  }
  auto first = [&](const char* name) { return options.isSet(name) ? options.getOptional(name).at(0) : std::string(); };

  const int interval = options.isSet("sleep_interval") ? std::max(0, std::atoi(first("sleep_interval").c_str())) : 1;
  const tolvkit::Path root(first("root_path"));
  if (options.isSet("root_path") && !root.isAbsPath()) {
    TOLV_LOG_ERROR("[Worker] path should be absolute path: [%s]", root.posix_str().c_str());
    return -1;
  }

  enum class Mode { None, Monitor, ChunkMap, Bucket, Segments, Base64 } mode = Mode::None;
  if (options.isSet("monitor_performance") || options.isSet("monitor_detail_performance")) mode = Mode::Monitor;
  if (options.isSet("dump_chunk_map")) mode = Mode::ChunkMap;
  if (options.isSet("dump_bucket_file")) mode = Mode::Bucket;
  if (options.isSet("dump_segment_infos")) mode = Mode::Segments;
  if (options.isSet("transfer_chunk_map_base64")) mode = Mode::Base64;

  try {
    switch (mode) {
      case Mode::None: {
        std::ostringstream help;
        parser.printHelp("", help);
        std::fputs(help.str().c_str(), out);
        return -1;
      }
      case Mode::Monitor:
        return monitor(root, options.isSet("monitor_detail_performance"), options.isSet("monitor_once"), interval, out);
      case Mode::ChunkMap: dumpChunkMap(first("dump_chunk_map"), out); return 0;
      case Mode::Bucket: return dumpBucket(first("dump_bucket_file"), out);
      case Mode::Segments: dumpSegments(first("dump_segment_infos"), out); return 0;
      case Mode::Base64:
        // A chunk-map buffer built from no records is empty, and so is its text.
        std::fprintf(out, "Output: %s\n", tolvkit::toBase64(std::string(), tolvkit::Standard).c_str());
        return 0;
    }
  } catch (const ex::Exception& e) {
    logException(e);
  } catch (const std::exception& e) {
    TOLV_LOG_ERROR("failed to dump [%s]", e.what());
  }
  return -1;
}

}  // namespace DedupEngine::Tools
