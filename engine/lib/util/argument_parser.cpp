#include <tolvdedup-engine/util/argument_parser.h>

#include <ostream>
#include <sstream>

#include <tolvkit/time/time.h>

namespace DedupEngine {

// ---- Argument ----

bool Argument::isSet(const std::string& name) const { return options_.count(name) != 0; }

const std::vector<std::string>& Argument::getOptional(const std::string& name) const {
  auto found = options_.find(name);
  return found == options_.end() ? none_ : found->second;
}

void Argument::clear() {
  positional_.clear();
  options_.clear();
  commandName_.clear();
}

// ---- SubParser ----

SubParser::SubParser() { clear(); }

SubParser::SubParser(const SubParser& other) : SubParser() { *this = other; }

SubParser& SubParser::operator=(const SubParser& other) {
  if (this == &other) return *this;
  clear();
  for (const auto& def : other.definitions_) definitions_.emplace_back(def->clone());
  name_ = other.name_;
  description_ = other.description_;
  help_ = other.help_;
  positionalCount_ = other.positionalCount_;
  positionalName_ = other.positionalName_;
  return *this;
}

SubParser::~SubParser() = default;

void SubParser::clear() {
  definitions_.clear();
  description_.clear();
  name_.clear();
  help_.clear();
  positionalCount_ = -1;
  positionalName_.clear();
  helpOption_ = ArgumentDef("help", 'h', "help", -1, "Show this help message");
}

int SubParser::addArgumentDef(const ArgumentDef& def) {
  if (!def.isValid()) return -1;
  definitions_.emplace_back(def.clone());
  return 0;
}

bool SubParser::matchArgumentPrefix(const std::string& token) {
  if (token.size() >= 2 && token[0] == '-' && token[1] != '-') return true;
  return token.size() >= 3 && token[0] == '-' && token[1] == '-' && token[2] != '-';
}

const ArgumentDef* SubParser::findArgumentDef(const std::string& token, std::string& value) const {
  std::string shortKey;
  std::string longKey;
  if (token.size() >= 2 && token[1] == '-') {
    const size_t equals = token.find('=', 2);
    longKey = token.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    if (equals != std::string::npos) value = token.substr(equals + 1);
  } else if (!token.empty()) {
    shortKey = token.substr(1);
  }
  for (const auto& def : definitions_) {
    if ((!def->getShortName().empty() && def->getShortName() == shortKey) ||
        (!def->getLongName().empty() && def->getLongName() == longKey)) {
      return def.get();
    }
  }
  if (shortKey == "h" || longKey == "help") return &helpOption_;
  return nullptr;
}

void SubParser::printUsageLine(const std::string& program, std::ostream& out) const {
  out << "Usage: " << program << " ";
  if (!name_.empty()) out << name_ << " ";
  for (const auto& def : definitions_) out << def->toUsage() << " ";
  out << helpOption_.toUsage() << " ";
  if (positionalCount_ > 0) out << "<" << (positionalName_.empty() ? "arguments" : positionalName_) << "> ";
  out << "\n";
}

void SubParser::printDescriptionLine(std::ostream& out) const {
  if (!description_.empty()) out << description_ << "\n";
}

void SubParser::printRequiredArgumentHelp(std::ostream& out) const {
  out << "Required arguments: \n";
  for (const auto& def : definitions_) {
    if (def->isRequired()) out << "    " << def->toHelp() << "\n";
  }
  out << "\n";
}

void SubParser::printOptionalArgumentHelp(std::ostream& out) const {
  out << "Optional arguments: \n";
  for (const auto& def : definitions_) {
    if (!def->isRequired()) out << "    " << def->toHelp() << "\n";
  }
  out << "    " << helpOption_.toHelp() << "\n";
  out << "\n";
}

void SubParser::printHelp(const std::string& program, std::ostream& out) const {
  if (!help_.empty()) {
    out << help_ << "\n";
    return;
  }
  printUsageLine(program, out);
  printDescriptionLine(out);
  out << "\n";
  printRequiredArgumentHelp(out);
  printOptionalArgumentHelp(out);
  out << "\n";
}

// ---- ArgumentParser ----

struct ArgumentParser::Impl {
  SubParser global;
  std::vector<SubParser> subs;
  std::string program = "PROGRAM";
  std::vector<std::string> tokens;
  size_t cursor = 0;
  const SubParser* active = nullptr;
  std::ostringstream errors;

  bool atOption() const { return cursor < tokens.size() && SubParser::matchArgumentPrefix(tokens[cursor]); }

  const SubParser* findSub(const std::string& name) const {
    for (const SubParser& sub : subs) {
      if (!sub.getName().empty() && sub.getName() == name) return &sub;
    }
    return nullptr;
  }

  int parseOptions(const SubParser& parser, Argument& result) {
    while (atOption()) {
      const std::string token = tokens[cursor];
      std::string value;
      const ArgumentDef* def = parser.findArgumentDef(token, value);
      if (def == nullptr) {
        errors << "Argument '" << token << "': "
               << "'" << token << "' is not a valid argument"
               << "\n";
        return -1;
      }
      ++cursor;
      if (token[1] == '-' && token.find('=', 2) != std::string::npos) {
        // A value given with "=" is held to the same choices as one given apart.
        if (!def->validate(value)) {
          errors << "Argument '" << def->getName() << "': "
                 << "'" << value << "' is not a valid argument"
                 << "\n";
          return -1;
        }
        result.options_[def->getName()].push_back(value);
      } else if (readValues(*def, result) < 0) {
        return -1;
      }
    }
    return 0;
  }

  int readValues(const ArgumentDef& def, Argument& result) {
    const std::string& name = def.getName();
    const int count = def.getArgumentCount();
    auto found = result.options_.find(name);
    if (found == result.options_.end()) {
      found = result.options_.emplace(name, std::vector<std::string>()).first;
    } else if (count >= 0 && found->second.size() >= static_cast<size_t>(count)) {
      errors << "Argument '" << name << "': "
             << "Expect " << count << " argument(s)"
             << "\n";
      return -1;
    }
    std::vector<std::string>& values = found->second;
    while (cursor < tokens.size()) {
      const std::string& token = tokens[cursor];
      if (SubParser::matchArgumentPrefix(token)) break;
      if (count >= 0 && values.size() >= static_cast<size_t>(count)) break;
      if (!def.validate(token)) {
        errors << "Argument '" << name << "': "
               << "'" << token << "' is not a valid argument"
               << "\n";
        return -1;
      }
      values.push_back(token);
      ++cursor;
    }
    return 0;
  }

  int validateOptions(const SubParser& parser, const Argument& result) {
    for (const auto& def : parser.definitions()) {
      const std::string& name = def->getName();
      auto found = result.options_.find(name);
      if (found == result.options_.end()) {
        if (!def->isRequired()) continue;
        errors << "Argument '" << name << "': "
               << "Required argument";
        return -1;
      }
      const int count = def->getArgumentCount();
      if (count >= 0 && found->second.size() != static_cast<size_t>(count)) {
        errors << "Argument '" << name << "': "
               << "Expect " << count << " arguments, "
               << "but threre are " << found->second.size();
        return -1;
      }
    }
    return 0;
  }

  int validatePositionals(const SubParser& parser, const Argument& result) {
    const int count = parser.getPositionalCount();
    if (count < 0 || result.positional_.size() == static_cast<size_t>(count)) return 0;
    errors << "Global: "
           << "Expect " << count << " remainders, "
           << "but threre are " << result.positional_.size();
    return -1;
  }

  int validate(const Argument& result) {
    if (validateOptions(global, result) < 0) return -1;
    if (active != nullptr && validateOptions(*active, result) < 0) return -1;
    return validatePositionals(active != nullptr ? *active : global, result);
  }
};

ArgumentParser::ArgumentParser() : impl_(std::make_unique<Impl>()) {}

ArgumentParser::~ArgumentParser() = default;

void ArgumentParser::setProgramName(const std::string& name) { impl_->program = name; }
void ArgumentParser::setDescription(const std::string& description) { impl_->global.setDescription(description); }
void ArgumentParser::setHelp(const std::string& help) { impl_->global.setHelp(help); }
void ArgumentParser::setPositionalCount(int count) { impl_->global.setPositionalCount(count); }

int ArgumentParser::addArgumentDef(const ArgumentDef& def) { return impl_->global.addArgumentDef(def); }

int ArgumentParser::addRequired(const ArgumentDef& def) {
  std::unique_ptr<ArgumentDef> copy(def.clone());
  copy->setRequired(true);
  return impl_->global.addArgumentDef(*copy);
}

int ArgumentParser::addOptional(const ArgumentDef& def) {
  std::unique_ptr<ArgumentDef> copy(def.clone());
  copy->setRequired(false);
  return impl_->global.addArgumentDef(*copy);
}

int ArgumentParser::addSubParser(const SubParser& sub) {
  impl_->subs.push_back(sub);
  return 0;
}

int ArgumentParser::parse(int argc, const char* const argv[], Argument& result) {
  std::vector<std::string> tokens;
  for (int i = 1; i < argc; ++i) tokens.emplace_back(argv[i]);
  return parse(tokens, result);
}

int ArgumentParser::parse(const std::vector<std::string>& tokens, Argument& result) {
  Impl& p = *impl_;
  p.tokens = tokens;
  p.cursor = 0;
  p.active = nullptr;
  result.clear();
  if (p.parseOptions(p.global, result) < 0) return -1;
  if (p.cursor < p.tokens.size()) {
    if (const SubParser* sub = p.findSub(p.tokens[p.cursor])) {
      ++p.cursor;
      p.active = sub;
      result.commandName_ = sub->getName();
      if (p.parseOptions(*sub, result) < 0) return -1;
    }
  }
  for (; p.cursor < p.tokens.size(); ++p.cursor) {
    const std::string& token = p.tokens[p.cursor];
    if (SubParser::matchArgumentPrefix(token)) {
      p.errors << "Global: "
               << "'" << token << "' is not a valid positional argument";
      return -1;
    }
    result.positional_.push_back(token);
  }
  return p.validate(result);
}

int ArgumentParser::validateResult(const Argument& result) {
  impl_->active = result.getCommandName().empty() ? nullptr : impl_->findSub(result.getCommandName());
  return impl_->validate(result);
}

std::string ArgumentParser::getLastErrorMessage() const { return impl_->errors.str(); }

void ArgumentParser::printHelp(const std::string& command, std::ostream& out) const {
  out << "Copyright (c) " << tolvkit::getLocalTime().tm_year + 1900 << " Tolvern. All rights reserved."
      << "\n";
  out << "\n";
  if (const SubParser* sub = impl_->findSub(command)) {
    sub->printHelp(impl_->program, out);
  } else {
    impl_->global.printHelp(impl_->program, out);
  }
}

void ArgumentParser::clear() {
  impl_->global.clear();
  impl_->program = "PROGRAM";
  impl_->tokens.clear();
  impl_->cursor = 0;
  impl_->active = nullptr;
  impl_->errors.clear();
}

}  // namespace DedupEngine
