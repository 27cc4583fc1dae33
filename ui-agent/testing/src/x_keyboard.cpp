#include <korvi-ui/testing/x_keyboard.h>

#include <sys/wait.h>

#include <vector>

#include <tolvkit/process/sub_process.h>

#include <korvi-ui/testing/program_in_path.h>

namespace korvi::ui::testing {

std::string typeText(const std::string& text) {
  const std::string program = programInPath("xdotool");
  if (program.empty()) return "xdotool is not in PATH: is the package xdotool installed (scripts/install-deps.sh)?";
  // "--": a text starting with "-" is typed, not read as an option.
  tolvkit::process::SubProcess xdotool(std::vector<std::string>{program, "type", "--delay", "20", "--", text});
  xdotool.keepEnv(true);
  const int status = xdotool.call();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "xdotool failed: " + xdotool.toString();
  return "";
}

}  // namespace korvi::ui::testing
