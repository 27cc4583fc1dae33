// Korvi Backup's start against an idle daemon, on the test display with a tray host: the time from the
// launch to the app's first viewable window (its item in the menu bar comes first), its resident memory
// then, and the share of one core it takes over a minute of running and asking the daemon. Goals: under
// 1.5 s, about 100 MB, under 1 % of a core. KORVI_BENCH_TINY=1 starts it once and skips the minute.
#include <signal.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QtCore/QDir>
#include <QtCore/QString>

#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/bench_size.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-ui/platform/app_paths.h>
#include <korvi-ui/testing/app_resources.h>
#include <korvi-ui/testing/desktop_test.h>
#include <korvi-ui/testing/tray_host.h>
#include <tolvmira-qt/testing/gui_environment.h>

// After Qt's headers: Xlib defines names such as Status and Bool as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using tolvkit::testing::ScopedEnv;

// The display, a tray host, the stand-in world with its daemon and the app's bundle, once per process.
struct Stage {
  Stage() {
    tolvmira::testing::GuiEnvironment::get();
    tray = std::make_unique<korvi::ui::testing::TrayHost>();
    world = std::make_unique<korvi::ui::testing::DesktopWorld>();
    daemonSocket = std::make_unique<ScopedEnv>("KORVI_DAEMON_SOCKET", world->folders().socket);
    workingSpace = std::make_unique<ScopedEnv>("KORVI_WORKING_SPACE", world->folders().workingSpace);
    uiSocket = std::make_unique<ScopedEnv>("KORVI_UI_SOCKET", scratch.file("ui.sock"));
    runtime = std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", scratch.path());
    const QString resources = QString::fromStdString(korvi::ui::resourcePath());
    ready = tray->ready() && world->serving() && QDir().mkpath(resources) &&
            korvi::ui::testing::writeAppBundleResources(resources);
  }

  tolvkit::testing::TempDir scratch;
  std::unique_ptr<korvi::ui::testing::TrayHost> tray;
  std::unique_ptr<korvi::ui::testing::DesktopWorld> world;
  std::unique_ptr<ScopedEnv> daemonSocket, workingSpace, uiSocket, runtime;
  bool ready = false;
};

Stage& stage() {
  static Stage instance;
  return instance;
}

// Whether a viewable window below `window` carries `pid` in _NET_WM_PID.
bool hasViewableWindowOf(Display* display, Window window, Atom pidAtom, long pid) {
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &left, &data) ==
            Success &&
        data != nullptr) {
      const bool match = count == 1 && format == 32 && *reinterpret_cast<long*>(data) == pid;
      XFree(data);
      if (match) return true;
    }
  }
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return false;
  bool found = false;
  for (unsigned int i = 0; i < count && !found; ++i) found = hasViewableWindowOf(display, children[i], pidAtom, pid);
  if (children) XFree(children);
  return found;
}

// "VmRSS" of /proc/<pid>/status in kB, or -1.
long residentKb(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// User and system time of the process in clock ticks, or -1.
long cpuTicks(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

void BM_StartToTrayItem(benchmark::State& state) {
  if (!stage().ready) {
    state.SkipWithError("the display, the tray host, the daemon or the app's resources did not come up");
    return;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    state.SkipWithError("no display");
    return;
  }
  const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
  const auto minute = std::chrono::seconds(tolvkit::testing::benchSize(60, 0));
  double rssMb = 0, cpuShare = 0;
  for (auto _ : state) {
    tolvkit::process::SubProcess app(std::vector<std::string>{KORVI_APP_PROGRAM});
    app.keepEnv(true);
    const auto start = std::chrono::steady_clock::now();
    const int pid = app.forkBackground();
    const bool shown = tolvkit::testing::eventually(
        [&] { return hasViewableWindowOf(display, DefaultRootWindow(display), pidAtom, pid); },
        std::chrono::seconds(60));
    const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
    state.SetIterationTime(elapsed.count());
    if (!shown) {
      app.killChild();
      state.SkipWithError("the app showed no window");
      break;
    }
    rssMb = static_cast<double>(residentKb(pid)) / 1024.0;
    if (minute.count() > 0) {
      const long before = cpuTicks(pid);
      std::this_thread::sleep_for(minute);
      const long after = cpuTicks(pid);
      cpuShare = 100.0 * static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK)) /
                 static_cast<double>(minute.count());
    }
    ::kill(pid, SIGTERM);
    app.wait();
  }
  XCloseDisplay(display);
  state.counters["rss_MB"] = rssMb;
  state.counters["cpu_percent_of_a_core"] = cpuShare;
}
BENCHMARK(BM_StartToTrayItem)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
