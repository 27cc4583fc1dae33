// One command line the executor runs: either a fixed shell text whose arguments travel as
// separate argv entries and are read by the shell only as "$1"…"$4" (the template table's
// commands), or a plain argument vector run without a shell. No argument is ever parsed by
// a shell. Immutable value; copyable; safe to share between threads.
#pragma once

#include <string>
#include <utility>
#include <vector>

class Command {
 public:
  // `script` is shell text that refers to argument i as "$i"; `text` is the line as a
  // reader sees it (the arguments pasted in), used in logs and to choose the logger.
  static Command shell(std::string script, std::vector<std::string> args, std::string text);
  // argv[0] is a program path or a name looked up in PATH when it runs.
  static Command program(std::vector<std::string> argv);
  // `name` when it holds a "/"; else the first executable PATH entry of that name, as a shell finds
  // it (an empty PATH entry is "."; no PATH means "/usr/bin:/bin"); when none is, the first entry the
  // caller was refused (EACCES: no right to run it or to search its folder), else `name` itself.
  static std::string resolveProgram(const std::string& name);
  // This command with `name`=`value` added to the child's environment only: the daemon's own
  // environment never holds it, and text() does not show it (it may carry a secret).
  Command withEnv(std::string name, std::string value) const;

  bool usesShell() const { return shell_; }
  // What log lines show: the filled text, or argv joined by blanks.
  const std::string& text() const { return text_; }
  const std::string& script() const { return script_; }
  // The shell's positional arguments, or the whole argument vector without a shell.
  const std::vector<std::string>& args() const { return args_; }
  // The variables withEnv added, in order.
  const std::vector<std::pair<std::string, std::string>>& env() const { return env_; }

 private:
  Command() = default;

  bool shell_ = false;
  std::string script_;
  std::vector<std::string> args_;
  std::string text_;
  std::vector<std::pair<std::string, std::string>> env_;
};
