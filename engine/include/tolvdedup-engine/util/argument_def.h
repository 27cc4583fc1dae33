// Option definitions of the engine programs' command lines: what an option is
// called, how many values it takes, whether it must be given, which values it
// accepts, and its one-line usage and help texts. The argument parser keeps its
// own clones of them.
#pragma once

#include <set>
#include <string>

namespace DedupEngine {

class ArgumentDef {
 public:
  ArgumentDef() = default;
  // `shortName` is kept only when it is an ASCII letter or digit (pass 0 for
  // none), `longName` only when it does not start with "-".
  ArgumentDef(const std::string& name, char shortName, const std::string& longName, int argumentCount,
              const std::string& description);
  ArgumentDef(const ArgumentDef&) = default;
  ArgumentDef& operator=(const ArgumentDef&) = default;
  virtual ~ArgumentDef();

  virtual void setDefault(const std::string& value);
  // Back to the state of the default constructor.
  virtual void clear();
  // A result name and at least one of the long and short forms.
  virtual bool isValid() const;
  // "[-v, --verbose]"; without brackets when required; never a value placeholder.
  virtual std::string toUsage() const;
  // "-v, --verbose", a tab, the description; no line end.
  virtual std::string toHelp() const;
  // A heap copy the caller owns and deletes through this class.
  virtual ArgumentDef* clone() const;
  // Whether `value` is acceptable for the option: any value is.
  virtual bool validate(const std::string& value) const;

  void setName(const std::string& name) { name_ = name; }
  void setDescription(const std::string& description) { description_ = description; }
  void setArgumentCount(int count) { argumentCount_ = count; }
  void setRequired(bool required) { required_ = required; }
  // Ignored unless an ASCII letter or digit.
  void setShortName(char shortName);
  // Ignored when the text starts with "-".
  void setLongName(const std::string& longName);

  const std::string& getName() const { return name_; }
  const std::string& getLongName() const { return longName_; }
  const std::string& getShortName() const { return shortName_; }
  const std::string& getDefault() const { return default_; }
  const std::string& getDescription() const { return description_; }
  // Greatest number of values; -1 for no limit.
  int getArgumentCount() const { return argumentCount_; }
  bool isRequired() const { return required_; }

 private:
  // "-s, --long", "--long" or "-s".
  std::string optionText() const;

  std::string longName_;
  std::string shortName_;
  std::string name_;
  std::string default_;
  int argumentCount_ = -1;
  bool required_ = false;
  std::string description_;
};

// An option taking one value out of a fixed set (compared exactly).
class ChoiceArgumentDef : public ArgumentDef {
 public:
  ChoiceArgumentDef();
  ChoiceArgumentDef(const ChoiceArgumentDef&) = default;
  ChoiceArgumentDef& operator=(const ChoiceArgumentDef&) = default;
  ~ChoiceArgumentDef() override;

  void addChoice(const std::string& choice) { choices_.insert(choice); }
  // The default becomes one of the choices.
  void setDefault(const std::string& value) override;
  void clear() override;
  ArgumentDef* clone() const override;
  bool validate(const std::string& value) const override;
  bool isValidChoice(const std::string& value) const;

  const std::set<std::string>& getChoices() const { return choices_; }

 private:
  std::set<std::string> choices_;
};

}  // namespace DedupEngine
