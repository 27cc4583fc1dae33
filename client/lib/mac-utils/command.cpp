#include <korvi-daemon/mac-utils/command.h>

#include <utility>

Command Command::shell(std::string script, std::vector<std::string> args, std::string text) {
  Command c;
  c.shell_ = true;
  c.script_ = std::move(script);
  c.args_ = std::move(args);
  c.text_ = std::move(text);
  return c;
}

Command Command::program(std::vector<std::string> argv) {
  Command c;
  for (const std::string& a : argv) {
    if (!c.text_.empty()) c.text_ += ' ';
    c.text_ += a;
  }
  c.args_ = std::move(argv);
  return c;
}

Command Command::withEnv(std::string name, std::string value) const {
  Command c = *this;
  c.env_.emplace_back(std::move(name), std::move(value));
  return c;
}
