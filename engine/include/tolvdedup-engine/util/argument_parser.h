// The command-line parser of the engine programs: global options, optional named
// sub-commands with options of their own, positional arguments with an expected
// count, and generated usage and help texts. Errors are reported as text in the
// parser's error stream, never as exceptions.
//
// An option is "-" and its short name or "--" and its long name; its values are
// the following tokens up to the next option-like token or its value count, or
// one value written "--long=value". There are no combined short flags. Every
// command has a built-in "-h, --help" option that takes any number of values.
#pragma once

#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <tolvdedup-engine/util/argument_def.h>

namespace DedupEngine {

// The result of one parse.
class Argument {
 public:
  Argument() = default;

  // Whether the option with this result name was given (with or without values).
  bool isSet(const std::string& name) const;
  // The option's values in command-line order; empty when it was not given.
  const std::vector<std::string>& getOptional(const std::string& name) const;
  const std::vector<std::string>& getPositional() const { return positional_; }
  // The sub-command chosen, empty for none.
  const std::string& getCommandName() const { return commandName_; }
  void clear();

 private:
  friend class ArgumentParser;

  std::vector<std::string> positional_;
  std::map<std::string, std::vector<std::string>> options_;
  std::string commandName_;
  std::vector<std::string> none_;  // handed out for options not given
};

// One command: the global level or a named sub-command.
class SubParser {
 public:
  SubParser();
  // Copies clone the definitions; the built-in help option stays as new.
  SubParser(const SubParser& other);
  SubParser& operator=(const SubParser& other);
  ~SubParser();

  // No definitions, empty texts, any number of positionals.
  void clear();
  void setName(const std::string& name) { name_ = name; }
  void setDescription(const std::string& description) { description_ = description; }
  // A complete help text that replaces the generated one.
  void setHelp(const std::string& help) { help_ = help; }
  // -1 accepts any number of positionals.
  void setPositionalCount(int count) { positionalCount_ = count; }
  // Shown in the usage line ("arguments" when empty).
  void setPositionalName(const std::string& name) { positionalName_ = name; }

  const std::string& getName() const { return name_; }
  int getPositionalCount() const { return positionalCount_; }

  // Adds a clone of `def`; -1 and nothing added when `def` is not valid.
  int addArgumentDef(const ArgumentDef& def);
  // The definition an option-like token names (the built-in help option after
  // the list), or null. A "--long=value" token stores its value into `value`.
  const ArgumentDef* findArgumentDef(const std::string& token, std::string& value) const;
  // Whether a token looks like an option: "-x..." or "--x...", where x is not "-".
  static bool matchArgumentPrefix(const std::string& token);

  void printUsageLine(const std::string& program, std::ostream& out) const;
  void printDescriptionLine(std::ostream& out) const;
  void printRequiredArgumentHelp(std::ostream& out) const;
  void printOptionalArgumentHelp(std::ostream& out) const;
  void printHelp(const std::string& program, std::ostream& out) const;

  const std::vector<std::unique_ptr<ArgumentDef>>& definitions() const { return definitions_; }

 private:
  std::vector<std::unique_ptr<ArgumentDef>> definitions_;
  std::string description_;
  std::string name_;
  std::string help_;
  int positionalCount_ = -1;
  std::string positionalName_;
  ArgumentDef helpOption_;
};

class ArgumentParser {
 public:
  ArgumentParser();
  ~ArgumentParser();
  ArgumentParser(const ArgumentParser&) = delete;
  ArgumentParser& operator=(const ArgumentParser&) = delete;

  // "PROGRAM" until set.
  void setProgramName(const std::string& name);
  void setDescription(const std::string& description);
  void setHelp(const std::string& help);
  void setPositionalCount(int count);

  // Global options; -1 when the definition is not valid.
  int addArgumentDef(const ArgumentDef& def);
  // A copy of `def` marked required / optional.
  int addRequired(const ArgumentDef& def);
  int addOptional(const ArgumentDef& def);
  // Appends a copy of `sub`; returns 0.
  int addSubParser(const SubParser& sub);

  // 0 on success, -1 on error with its text appended to the error stream; the
  // result then holds what was parsed up to the error. The argument-vector form
  // skips argv[0].
  int parse(int argc, const char* const argv[], Argument& result);
  int parse(const std::vector<std::string>& tokens, Argument& result);
  // The value-count, required-option and positional-count checks of parse.
  int validateResult(const Argument& result);
  // Everything written to the error stream over the parser's life.
  std::string getLastErrorMessage() const;

  // A notice line, an empty line, then the help of sub-command `command`, or of
  // the global level when no sub-command has that name.
  void printHelp(const std::string& command, std::ostream& out) const;
  // Forgets the global options, program name, tokens and active sub-command; the
  // sub-commands and the error text stay.
  void clear();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace DedupEngine
