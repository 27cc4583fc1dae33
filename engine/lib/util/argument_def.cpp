#include <tolvdedup-engine/util/argument_def.h>

#include <tolvkit/compiler/gcc12_false_positive.h>

namespace DedupEngine {

namespace {

bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

ArgumentDef::ArgumentDef(const std::string& name, char shortName, const std::string& longName, int argumentCount,
                         const std::string& description)
    : name_(name), argumentCount_(argumentCount), description_(description) {
  setShortName(shortName);
  setLongName(longName);
}

ArgumentDef::~ArgumentDef() = default;

void ArgumentDef::setDefault(const std::string& value) { default_ = value; }

void ArgumentDef::clear() {
  longName_.clear();
  shortName_.clear();
  name_.clear();
  default_.clear();
  argumentCount_ = -1;
  required_ = false;
  description_.clear();
}

bool ArgumentDef::isValid() const { return !name_.empty() && (!longName_.empty() || !shortName_.empty()); }

std::string ArgumentDef::optionText() const {
  if (!longName_.empty() && !shortName_.empty()) return "-" + shortName_ + ", --" + longName_;
  if (!longName_.empty()) return "--" + longName_;
  return "-" + shortName_;
}

// GCC 12's false -Wstringop-overflow on a literal joined to a temporary string.
TOLVKIT_GCC12_FALSE_POSITIVE_BEGIN("-Wstringop-overflow")
std::string ArgumentDef::toUsage() const { return required_ ? optionText() : "[" + optionText() + "]"; }
TOLVKIT_GCC12_FALSE_POSITIVE_END

std::string ArgumentDef::toHelp() const { return optionText() + "\t" + description_; }

ArgumentDef* ArgumentDef::clone() const { return new ArgumentDef(*this); }

bool ArgumentDef::validate(const std::string&) const { return true; }

void ArgumentDef::setShortName(char shortName) {
  if (isAsciiAlnum(shortName)) shortName_.assign(1, shortName);
}

void ArgumentDef::setLongName(const std::string& longName) {
  if (longName.empty() || longName[0] != '-') longName_ = longName;
}

ChoiceArgumentDef::ChoiceArgumentDef() { setArgumentCount(1); }

ChoiceArgumentDef::~ChoiceArgumentDef() = default;

void ChoiceArgumentDef::setDefault(const std::string& value) {
  addChoice(value);
  ArgumentDef::setDefault(value);
}

void ChoiceArgumentDef::clear() {
  ArgumentDef::clear();
  setArgumentCount(1);
  choices_.clear();
}

ArgumentDef* ChoiceArgumentDef::clone() const { return new ChoiceArgumentDef(*this); }

bool ChoiceArgumentDef::validate(const std::string& value) const { return isValidChoice(value); }

bool ChoiceArgumentDef::isValidChoice(const std::string& value) const { return choices_.count(value) != 0; }

}  // namespace DedupEngine
