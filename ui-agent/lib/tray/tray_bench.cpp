// The tray's cost on the GUI thread, on the test display: one status update of the status pane with a
// long last record (the once-a-second poll), and opening the activity window on 100 long records, first on
// records never shown and then again on the same ones. Goals: well under 10 ms per status update, under 300 ms
// per opening. KORVI_BENCH_TINY=1 opens the window on 5 records.
#include <benchmark/benchmark.h>

#include <korvi-ui/testing/app_resources.h>
#include <korvi-ui/texts/log_data.h>
#include <korvi-ui/tray/log_widget.h>
#include <korvi-ui/tray/tray_status_widget.h>
#include <tolvkit/testing/bench_size.h>
#include <tolvmira-qt/testing/gui_environment.h>

#include <json/value.h>

#include <QtCore/QDateTime>
#include <QtCore/QTemporaryDir>

#include <string>

namespace {

korvi::ui::LogData longRecord(uint64_t id) {
  korvi::ui::LogData log;
  log.id = id;
  log.time = static_cast<uint64_t>(QDateTime::currentSecsSinceEpoch()) - 90;
  log.type = 6003;  // a restored path: as long as the path
  std::string path;
  for (int i = 0; i < 12; ++i) path += "/a-rather-long-folder-name-" + std::to_string(id) + "-" + std::to_string(i);
  log.body["path"] = path;
  return log;
}

// The display, the texts and the resources, once per process.
bool setUp() {
  static QTemporaryDir folder;
  static const bool ready = [] {
    tolvmira::testing::GuiEnvironment::get();
    return folder.isValid() && korvi::ui::testing::useAppResources(folder.path());
  }();
  return ready;
}

void BM_StatusUpdate(benchmark::State& state) {
  if (!setUp()) {
    state.SkipWithError("the display or the resources did not come up");
    return;
  }
  korvi::ui::TrayStatusWidget pane;
  pane.setLastLog(longRecord(1));
  Json::Value status(Json::objectValue);
  status["connected"] = true;
  status["last_backup_result"]["last_backup_status"] = 2;
  status["next_backup_time"] = 1'900'000'000;
  for (auto _ : state) pane.updateStatus(status);
}
BENCHMARK(BM_StatusUpdate)->Unit(benchmark::kMillisecond);

QList<korvi::ui::LogData> longRecords(int count, uint64_t firstId) {
  QList<korvi::ui::LogData> records;
  for (int i = 0; i < count; ++i) records.append(longRecord(firstId + static_cast<uint64_t>(i)));
  return records;
}

// The first opening on records never shown: each event's elision width is searched.
void BM_OpenActivityWindow(benchmark::State& state) {
  if (!setUp()) {
    state.SkipWithError("the display or the resources did not come up");
    return;
  }
  const int count = tolvkit::testing::benchSize(100, 5);
  korvi::ui::LogWidget window;
  uint64_t firstId = 1'000'000;
  for (auto _ : state) {
    state.PauseTiming();
    const QList<korvi::ui::LogData> records = longRecords(count, firstId);
    firstId += static_cast<uint64_t>(count);
    state.ResumeTiming();
    window.showLog(records);
  }
  state.counters["records"] = count;
}
BENCHMARK(BM_OpenActivityWindow)->Unit(benchmark::kMillisecond);

// Opening again on the records shown before, as the list button does.
void BM_ReopenActivityWindow(benchmark::State& state) {
  if (!setUp()) {
    state.SkipWithError("the display or the resources did not come up");
    return;
  }
  const int count = tolvkit::testing::benchSize(100, 5);
  const QList<korvi::ui::LogData> records = longRecords(count, 1);
  korvi::ui::LogWidget window;
  window.showLog(records);
  for (auto _ : state) window.showLog(records);
  state.counters["records"] = count;
}
BENCHMARK(BM_ReopenActivityWindow)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
