#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <tolvdedup-engine/util/argument_def.h>
#include <tolvdedup-engine/util/argument_parser.h>
#include <tolvkit/testing/recording_time_source.h>

using DedupEngine::Argument;
using DedupEngine::ArgumentDef;
using DedupEngine::ArgumentParser;
using DedupEngine::ChoiceArgumentDef;
using DedupEngine::SubParser;

namespace {

using Options = std::map<std::string, std::vector<std::string>>;

ArgumentDef verbose() { return ArgumentDef("verbose", 'v', "verbose", 0, "Print more"); }
ArgumentDef num() { return ArgumentDef("num", 'n', "num", 1, "How many"); }

ChoiceArgumentDef compress() {
  ChoiceArgumentDef def;
  def.setName("compress");
  def.setLongName("compress");
  def.setDescription("Chunk compression");
  def.addChoice("lz4");
  def.addChoice("none");
  return def;
}

SubParser dumpCommand() {
  SubParser dump;
  dump.setName("dump");
  dump.setDescription("Dump an index");
  dump.setPositionalCount(0);
  dump.addArgumentDef(ArgumentDef("p", 'p', "", 1, "Index path"));
  return dump;
}

// ---- option definitions ----

TEST(ArgumentDefTest, UsageHelpAndValidity) {
  struct Case {
    const char* name;
    std::function<ArgumentDef()> make;
    std::string usage;
    std::string help;
    bool valid;
  };
  const Case cases[] = {
      {"short and long", [] { return verbose(); }, "[-v, --verbose]", "-v, --verbose\tPrint more", true},
      {"required",
       [] {
         ArgumentDef d = verbose();
         d.setRequired(true);
         return d;
       },
       "-v, --verbose", "-v, --verbose\tPrint more", true},
      {"dash short refused", [] { return ArgumentDef("dry", '-', "dry-run", 0, "No change"); }, "[--dry-run]",
       "--dry-run\tNo change", true},
      {"question mark short refused", [] { return ArgumentDef("dry", '?', "dry-run", 0, ""); }, "[--dry-run]",
       "--dry-run\t", true},
      {"dashed long refused", [] { return ArgumentDef("force", 'f', "--force", 0, "Force"); }, "[-f]", "-f\tForce",
       true},
      {"digit short", [] { return ArgumentDef("level", '9', "", 1, "Best"); }, "[-9]", "-9\tBest", true},
      {"no form", [] { return ArgumentDef("ghost", 0, "", 0, ""); }, "[-]", "-\t", false},
      {"no result name", [] { return ArgumentDef("", 'x', "extra", 0, ""); }, "[-x, --extra]", "-x, --extra\t", false},
      {"setters refuse bad forms",
       [] {
         ArgumentDef d("keep", 'k', "keep", -1, "Keep");
         d.setShortName('%');
         d.setLongName("-x");
         return d;
       },
       "[-k, --keep]", "-k, --keep\tKeep", true},
  };
  for (const Case& c : cases) {
    const ArgumentDef def = c.make();
    EXPECT_EQ(def.toUsage(), c.usage) << c.name;
    EXPECT_EQ(def.toHelp(), c.help) << c.name;
    EXPECT_EQ(def.isValid(), c.valid) << c.name;
  }
}

TEST(ArgumentDefTest, ChoicesCloneAndClear) {
  ChoiceArgumentDef choice = compress();
  EXPECT_EQ(choice.getArgumentCount(), 1);
  EXPECT_TRUE(choice.validate("lz4"));
  EXPECT_FALSE(choice.validate("zip"));
  EXPECT_FALSE(choice.validate("LZ4"));
  choice.setDefault("zip");
  EXPECT_EQ(choice.getDefault(), "zip");
  EXPECT_TRUE(choice.validate("zip"));

  std::unique_ptr<ArgumentDef> copy(choice.clone());
  auto* copiedChoice = dynamic_cast<ChoiceArgumentDef*>(copy.get());
  ASSERT_NE(copiedChoice, nullptr);
  EXPECT_EQ(copiedChoice->getChoices(), choice.getChoices());
  EXPECT_EQ(copy->getName(), "compress");
  copiedChoice->addChoice("zstd");
  EXPECT_TRUE(copy->validate("zstd"));
  EXPECT_FALSE(choice.validate("zstd"));

  choice.clear();
  EXPECT_EQ(choice.getArgumentCount(), 1);
  EXPECT_TRUE(choice.getChoices().empty());
  EXPECT_FALSE(choice.isValid());
  ArgumentDef plain = num();
  plain.setDefault("3");
  plain.setRequired(true);
  plain.clear();
  EXPECT_EQ(plain.getArgumentCount(), -1);
  EXPECT_FALSE(plain.isRequired());
  EXPECT_EQ(plain.getDefault(), "");
  EXPECT_EQ(plain.toUsage(), "[-]");
  EXPECT_TRUE(plain.validate("anything"));
}

// ---- the parser ----

TEST(ArgumentParserTest, ParsesOptionsCommandsAndPositionals) {
  struct Case {
    const char* name;
    std::vector<std::string> tokens;
    int positionalCount;
    int rc;
    Options options;
    std::vector<std::string> positional;
    std::string command;
    std::string error;
    std::function<void(ArgumentParser&)> extra;
  };
  const Case cases[] = {
      {"flags, values and positionals",
       {"-v", "-n", "5", "a", "b"},
       2,
       0,
       {{"verbose", {}}, {"num", {"5"}}},
       {"a", "b"},
       "",
       "",
       nullptr},
      {"value count ends the values", {"--num", "5", "6"}, 1, 0, {{"num", {"5"}}}, {"6"}, "", "", nullptr},
      {"flag given twice",
       {"-v", "-v"},
       -1,
       -1,
       {{"verbose", {}}},
       {},
       "",
       "Argument 'verbose': Expect 0 argument(s)\n",
       nullptr},
      {"value missing",
       {"--num"},
       -1,
       -1,
       {{"num", {}}},
       {},
       "",
       "Argument 'num': Expect 1 arguments, but threre are 0",
       nullptr},
      {"unknown option", {"-x"}, -1, -1, {}, {}, "", "Argument '-x': '-x' is not a valid argument\n", nullptr},
      {"no combined short flags",
       {"-vn", "5"},
       -1,
       -1,
       {},
       {},
       "",
       "Argument '-vn': '-vn' is not a valid argument\n",
       nullptr},
      {"dash and digit is an option",
       {"-5"},
       -1,
       -1,
       {},
       {},
       "",
       "Argument '-5': '-5' is not a valid argument\n",
       nullptr},
      {"equals form counted at validation",
       {"--num=7", "--num=8"},
       -1,
       -1,
       {{"num", {"7", "8"}}},
       {},
       "",
       "Argument 'num': Expect 1 arguments, but threre are 2",
       nullptr},
      {"equals form with empty value", {"--num="}, -1, 0, {{"num", {""}}}, {}, "", "", nullptr},
      {"option after a positional",
       {"a", "-v"},
       -1,
       -1,
       {},
       {"a"},
       "",
       "Global: '-v' is not a valid positional argument",
       nullptr},
      {"dashes that are not options", {"-", "--", "---x"}, -1, 0, {}, {"-", "--", "---x"}, "", "", nullptr},
      {"positional count", {"a"}, 2, -1, {}, {"a"}, "", "Global: Expect 2 remainders, but threre are 1", nullptr},
      {"required option missing",
       {"-v"},
       -1,
       -1,
       {{"verbose", {}}},
       {},
       "",
       "Argument 'mode': Required argument",
       [](ArgumentParser& p) { p.addRequired(ArgumentDef("mode", 'm', "mode", 1, "")); }},
      {"required option given",
       {"-m", "fast"},
       -1,
       0,
       {{"mode", {"fast"}}},
       {},
       "",
       "",
       [](ArgumentParser& p) { p.addRequired(ArgumentDef("mode", 'm', "mode", 1, "")); }},
      {"help alone", {"--help"}, -1, 0, {{"help", {}}}, {}, "", "", nullptr},
      {"help takes what follows", {"-h", "foo", "bar"}, -1, 0, {{"help", {"foo", "bar"}}}, {}, "", "", nullptr},
      {"a defined h wins over help",
       {"-h"},
       -1,
       0,
       {{"host", {}}},
       {},
       "",
       "",
       [](ArgumentParser& p) { p.addArgumentDef(ArgumentDef("host", 'h', "host", 0, "")); }},
      {"sub-command", {"-v", "dump", "-p", "x"}, -1, 0, {{"verbose", {}}, {"p", {"x"}}}, {}, "dump", "", nullptr},
      {"sub-command option before the command",
       {"-p", "x", "dump"},
       -1,
       -1,
       {},
       {},
       "",
       "Argument '-p': '-p' is not a valid argument\n",
       nullptr},
      {"global option after the command",
       {"dump", "-v"},
       -1,
       -1,
       {},
       {},
       "dump",
       "Argument '-v': '-v' is not a valid argument\n",
       nullptr},
      {"sub-command positional count",
       {"dump", "-p", "x", "extra"},
       5,
       -1,
       {{"p", {"x"}}},
       {"extra"},
       "dump",
       "Global: Expect 0 remainders, but threre are 1",
       nullptr},
      {"choice accepted", {"--compress", "lz4"}, -1, 0, {{"compress", {"lz4"}}}, {}, "", "", nullptr},
      {"choice refused",
       {"--compress", "zip"},
       -1,
       -1,
       {{"compress", {}}},
       {},
       "",
       "Argument 'compress': 'zip' is not a valid argument\n",
       nullptr},
      {"choice refused in equals form",
       {"--compress=zip"},
       -1,
       -1,
       {},
       {},
       "",
       "Argument 'compress': 'zip' is not a valid argument\n",
       nullptr},
  };
  const char* known[] = {"verbose", "num", "p", "help", "compress", "mode", "host"};
  for (const Case& c : cases) {
    ArgumentParser parser;
    parser.addOptional(verbose());
    parser.addOptional(num());
    parser.addOptional(compress());
    parser.addSubParser(dumpCommand());
    parser.setPositionalCount(c.positionalCount);
    if (c.extra) c.extra(parser);
    Argument result;
    EXPECT_EQ(parser.parse(c.tokens, result), c.rc) << c.name;
    EXPECT_EQ(parser.getLastErrorMessage(), c.error) << c.name;
    for (const char* name : known) {
      auto expected = c.options.find(name);
      EXPECT_EQ(result.isSet(name), expected != c.options.end()) << c.name << " " << name;
      EXPECT_EQ(result.getOptional(name), expected == c.options.end() ? std::vector<std::string>() : expected->second)
          << c.name << " " << name;
    }
    EXPECT_EQ(result.getPositional(), c.positional) << c.name;
    EXPECT_EQ(result.getCommandName(), c.command) << c.name;
  }
}

TEST(ArgumentParserTest, VectorFormErrorTextAccumulatesAndClear) {
  ArgumentParser parser;
  EXPECT_EQ(parser.addArgumentDef(ArgumentDef("ghost", 0, "", 0, "")), -1);
  parser.addOptional(num());
  parser.addSubParser(dumpCommand());
  const char* argv[] = {"/usr/bin/tool", "--num", "3", "x"};
  Argument result;
  EXPECT_EQ(parser.parse(4, argv, result), 0);  // the program path is not a token
  EXPECT_EQ(result.getOptional("num"), std::vector<std::string>{"3"});
  EXPECT_EQ(result.getPositional(), std::vector<std::string>{"x"});

  EXPECT_EQ(parser.parse({"-q"}, result), -1);
  EXPECT_EQ(parser.parse({"--num"}, result), -1);
  EXPECT_EQ(parser.getLastErrorMessage(),
            "Argument '-q': '-q' is not a valid argument\nArgument 'num': Expect 1 arguments, but threre are 0");

  // Re-checking a result after the fact; a sub-command result is checked against it.
  Argument fine;
  ASSERT_EQ(parser.parse({"dump", "-p", "a"}, fine), 0);
  EXPECT_EQ(parser.validateResult(fine), 0);
  EXPECT_EQ(parser.validateResult(result), -1);

  parser.clear();  // forgets the global options, keeps the sub-commands and the error text
  const std::string errorsBefore = parser.getLastErrorMessage();
  EXPECT_EQ(parser.parse({"--num", "1"}, result), -1);
  EXPECT_EQ(parser.getLastErrorMessage(), errorsBefore + "Argument '--num': '--num' is not a valid argument\n");
  EXPECT_EQ(parser.parse({"dump", "-p", "b"}, result), 0);
  EXPECT_EQ(result.getCommandName(), "dump");
}

TEST(ArgumentParserTest, UsageLine) {
  SubParser tool;
  tool.addArgumentDef(verbose());
  tool.setPositionalCount(1);
  std::ostringstream out;
  tool.printUsageLine("tool", out);
  EXPECT_EQ(out.str(), "Usage: tool [-v, --verbose] [-h, --help] <arguments> \n");

  SubParser named = dumpCommand();
  named.setPositionalCount(2);
  named.setPositionalName("files");
  out.str("");
  named.printUsageLine("tool", out);
  EXPECT_EQ(out.str(), "Usage: tool dump [-p] [-h, --help] <files> \n");
}

TEST(ArgumentParserTest, HelpTexts) {
  tolvkit::testing::RecordingTimeSource clock;  // 2023 in every time zone
  tolvkit::testing::ScopedTimeSource installed(clock);
  ArgumentParser parser;
  parser.setProgramName("tool");
  parser.setDescription("Inspect a repository");
  parser.setPositionalCount(1);
  parser.addOptional(verbose());
  parser.addRequired(num());
  parser.addSubParser(dumpCommand());
  SubParser fixed;
  fixed.setName("fixed");
  fixed.setHelp("fixed: see the manual");
  parser.addSubParser(fixed);
  const std::string notice = "Copyright (c) 2023 Tolvern. All rights reserved.\n\n";

  struct Case {
    const char* command;
    std::string text;
  };
  const Case cases[] = {
      {"",
       "Usage: tool [-v, --verbose] -n, --num [-h, --help] <arguments> \n"
       "Inspect a repository\n"
       "\n"
       "Required arguments: \n"
       "    -n, --num\tHow many\n"
       "\n"
       "Optional arguments: \n"
       "    -v, --verbose\tPrint more\n"
       "    -h, --help\tShow this help message\n"
       "\n"
       "\n"},
      {"dump",
       "Usage: tool dump [-p] [-h, --help] \n"
       "Dump an index\n"
       "\n"
       "Required arguments: \n"
       "\n"
       "Optional arguments: \n"
       "    -p\tIndex path\n"
       "    -h, --help\tShow this help message\n"
       "\n"
       "\n"},
      {"fixed", "fixed: see the manual\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    parser.printHelp(c.command, out);
    EXPECT_EQ(out.str(), notice + c.text) << c.command;
  }
}

}  // namespace
