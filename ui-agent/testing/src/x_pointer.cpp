#include <korvi-ui/testing/x_pointer.h>

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/eventually.h>

#include <korvi-ui/testing/accessible.h>
#include <korvi-ui/testing/program_in_path.h>

namespace korvi::ui::testing {

std::string clickAt(QPoint screenPoint) {
  const std::string program = programInPath("xdotool");
  if (program.empty()) return "xdotool is not in PATH: is the package xdotool installed (scripts/install-deps.sh)?";
  // --sync: the click waits until the server has the pointer at the point, so it lands there.
  tolvkit::process::SubProcess xdotool(std::vector<std::string>{
      program, "mousemove", "--sync", std::to_string(screenPoint.x()), std::to_string(screenPoint.y()), "click", "1"});
  xdotool.keepEnv(true);
  const int status = xdotool.call();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "xdotool failed: " + xdotool.toString();
  return "";
}

std::string click(const Accessible& node) {
  // A window that is still being placed moves its controls: click where the node has stayed a while.
  constexpr auto kStill = std::chrono::milliseconds(200);
  QRect place = node.extents();
  auto since = std::chrono::steady_clock::now();
  tolvkit::testing::eventually([&] {
    const QRect again = node.extents();
    if (again != place) {
      place = again;
      since = std::chrono::steady_clock::now();
      return false;
    }
    return std::chrono::steady_clock::now() - since >= kStill;
  });
  if (place.isNull()) return "the node " + node.path().toStdString() + " has no place on screen";
  return clickAt(place.center());
}

}  // namespace korvi::ui::testing
