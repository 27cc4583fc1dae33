/*
 * Pins the line grammar with a table on parse(), then exercises whole files: reading, refusing
 * files that are not the reader's own, and writing back. Write tests compare the exact bytes
 * produced and read them in again, so the quoting rules and the parser are held to each other. The
 * ownership tests need root, because they give files or folders to another user.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <tolvkit/config/config.h>
#include <tolvkit/testing/acl.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/other_user.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

using tolvkit::testing::readFile;

// key and value are compared only when result is 0; the rows that expect 1 or 2 leave them empty.
struct ParseCase {
  const char* line;
  int result;
  const char* key;
  const char* value;
  bool preserve;
};

// The rows with and without a final newline differ on purpose: "lonekey" stops at the end of the
// text and gives 1, while in "lonekey\n" the newline is skipped as a blank and the missing '='
// gives 2.
TEST(ConfigTest, ParseTable) {
  const ParseCase cases[] = {
      {"  key.a-b_1  =  value  # comment\n", 0, "key.a-b_1", "value", false},
      {"k=\"two words\"\n", 0, "k", "two words", false},
      {"k=\"two words\"\n", 0, "k", "\"two words\"", true},
      {"k='it\"s'\n", 0, "k", "it\"s", false},
      {"k=v#notcomment\n", 0, "k", "v#notcomment", false},
      {"=v\n", 0, "", "v", false},
      {"k=\"\"\n", 0, "k", "", false},
      {"\n", 1, "", "", false},
      {"   \n", 1, "", "", false},
      {"# comment\n", 1, "", "", false},
      {"lonekey", 1, "", "", false},
      {"k#x\n", 1, "", "", false},
      {"lonekey\n", 2, "", "", false},
      {"k=v more\n", 2, "", "", false},
      {"k=\n", 2, "", "", false},
      {"k=", 2, "", "", false},
      {"k=\"open\n", 2, "", "", false},
      {"k!=v\n", 2, "", "", false},
      {"k=\x01\n", 2, "", "", false},
  };
  for (const auto& c : cases) {
    Config config;
    config.set_preserve(c.preserve);
    // parse() writes into its line, so each case gets a writable copy; the + 1 takes the closing
    // NUL along.
    std::vector<char> line(c.line, c.line + std::char_traits<char>::length(c.line) + 1);
    std::string key = "unset", value = "unset";
    EXPECT_EQ(config.parse(line.data(), key, value), c.result) << c.line;
    if (c.result == 0) {
      EXPECT_EQ(key, c.key) << c.line;
      EXPECT_EQ(value, c.value) << c.line;
    }
  }
}

// "broken line here" fails at the 'l', where '=' was due, and turns the result into -1, yet the
// lines after it are still stored. The last line has no newline and counts as nothing to store,
// not as malformed.
TEST(ConfigTest, MalformedLineIsSkippedAloneAndReported) {
  tolvkit::testing::TempDir dir;
  const std::string path = dir.file("config.txt");
  tolvkit::testing::writeFile(path, "a=1\nb=2\nbroken line here\nc=3\nb=4\nlast");
  Config config;
  EXPECT_EQ(config.read(path), -1);
  EXPECT_EQ(config["a"], "1");
  // b occurs twice, and the later line wins even though a malformed one lies between them.
  EXPECT_EQ(config["b"], "4");
  EXPECT_EQ(config["c"], "3");
  EXPECT_EQ(config.read(dir.file("missing")), -1);
  EXPECT_EQ(config.read(""), -1);
}

// A privileged reader takes a file's values as its own: what another user could have put or chosen at the name gives
// nothing, and the file a link leads to is never read.
TEST(ConfigTest, AFileThatIsNotTheReadersOwnGivesNoValues) {
  // Giving a file to another user takes root, so without it the test is skipped.
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // a file of another user's
  // plant() sets up the unwanted situation at path; other is a private file of the reader's that a
  // link can lead to.
  struct Case {
    const char* what;
    void (*plant)(const std::string& path, const std::string& other);
  };
  const Case cases[] = {
      {"a link to the reader's file",
       [](const std::string& path, const std::string& other) { ASSERT_EQ(::symlink(other.c_str(), path.c_str()), 0); }},
      {"another user's file",
       [](const std::string& path, const std::string&) {
         tolvkit::testing::writeFile(path, "cipher=planted\n");
         ASSERT_EQ(::chown(path.c_str(), tolvkit::testing::kNobodyId, tolvkit::testing::kNobodyId), 0);
       }},
      {"a second name of the reader's file, in a folder others may add names to",
       [](const std::string& path, const std::string& other) {
         ASSERT_EQ(::link(other.c_str(), path.c_str()), 0);
         // Mode 01777 lets every user add names to the folder, while the sticky bit keeps them
         // from removing those of others.
         ASSERT_EQ(::chmod(std::filesystem::path(path).parent_path().c_str(), 01777), 0);
       }},
      {"the reader's file another user may write by its access ACL",
       [](const std::string& path, const std::string&) {
         tolvkit::testing::writeFile(path, "cipher=planted\n");
         // The named user's entry counts only as far as the mask allows, so m::rw- is needed for
         // the write permission to take effect.
         tolvkit::testing::setAcl(path, "u::rw-,u:65534:rw-,g::---,m::rw-,o::---");
       }},
      {"the reader's file every user may write",
       [](const std::string& path, const std::string&) {
         tolvkit::testing::writeFile(path, "cipher=planted\n");
         ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A folder per case, so the modes and links one case plants cannot affect the next.
    tolvkit::testing::TempDir dir;
    const std::string other = dir.file("private.txt");
    tolvkit::testing::writeFile(other, "cipher=planted\n");
    // The link target is itself a file the reader could accept, so a refusal must come from the
    // way the name leads to it.
    ASSERT_EQ(::chmod(other.c_str(), 0600), 0);
    const std::string path = dir.file("config.txt");
    c.plant(path, other);
    Config config;
    EXPECT_EQ(config.read(path), -1);
    EXPECT_EQ(config.begin(), config.end());
    // The constructor reports no result, so an empty map is the only sign that nothing was read.
    const Config constructed(path);
    EXPECT_EQ(constructed.begin(), constructed.end());
    EXPECT_EQ(readFile(other), "cipher=planted\n");
  }
}

// A name of the reader's file made elsewhere (as a user may where the kernel lets them link files they cannot
// write) changes nothing of what the file holds: its values are read.
TEST(ConfigTest, TheReadersFileWithASecondNameElsewhereGivesItsValues) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // a folder of another user's
  tolvkit::testing::TempDir dir;
  const std::string path = dir.file("config.txt");
  tolvkit::testing::writeFile(path, "cipher=0102\n");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  const std::string theirs = dir.file("theirs");
  ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(::chown(theirs.c_str(), tolvkit::testing::kNobodyId, tolvkit::testing::kNobodyId), 0);
  // The file now has two links, one of them in a folder owned by the other user, while its own
  // folder, owner and mode are unchanged. A link count above 1 alone must therefore not lead to a
  // refusal.
  ASSERT_EQ(::link(path.c_str(), (theirs + "/config.txt").c_str()), 0);
  Config config;
  EXPECT_EQ(config.read(path), 0);
  EXPECT_EQ(config["cipher"], "0102");
}

// The line is far longer than a usual fixed buffer; cut in pieces, it would give a shorter value
// and further lines without '='.
TEST(ConfigTest, LongLinesAreReadWhole) {
  tolvkit::testing::TempDir dir;
  const std::string path = dir.file("long.txt");
  const std::string value(20000, 'v');
  tolvkit::testing::writeFile(path, "k=" + value + "\n");
  Config config(path);
  EXPECT_EQ(config["k"], value);
}

TEST(ConfigTest, WriteRoundTripsWithQuotingRules) {
  tolvkit::testing::TempDir dir;
  const std::string path = dir.file("out.txt");
  Config config;
  config["plain"] = "v";
  config["spaced"] = "a b";
  config["dq"] = "say \"hi\"";
  config["hash"] = "x # y";
  config.get_int("empty");  // leaves an empty entry behind
  ASSERT_EQ(config.write(path), 0);
  // Double quotes are the default, and single ones appear only around the value that contains a
  // double quote. Quoting also keeps "# y" part of the value, and the lines come out in key order.
  EXPECT_EQ(readFile(path), "dq='say \"hi\"'\nempty=\"\"\nhash=\"x # y\"\nplain=\"v\"\nspaced=\"a b\"\n");
  Config again(path);
  for (const auto& [k, v] : config) EXPECT_EQ(again[k], v) << k;
}

// The first value holds both quote kinds and so goes out bare, where it would end at its first
// blank. The second has a newline, which no value may contain.
TEST(ConfigTest, WriteRefusesValuesThatWouldNotReadBackAndKeepsTheOldFile) {
  tolvkit::testing::TempDir dir;
  const std::string path = dir.file("keep.txt");
  tolvkit::testing::writeFile(path, "old=1\n");
  ::chmod(path.c_str(), 0600);
  for (const std::string& bad : {std::string("both \" and ' quotes"), std::string("line\nbreak")}) {
    Config config;
    config["k"] = bad;
    EXPECT_EQ(config.write(path), -1);
    EXPECT_EQ(readFile(path), "old=1\n");
  }
  Config badKey;
  // The blank ends the key at "bad", so the line would not parse as a pair.
  badKey["bad key"] = "v";
  EXPECT_EQ(badKey.write(path), -1);
  Config good;
  good["new"] = "2";
  ASSERT_EQ(good.write(path), 0);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The new content arrives in a new file, so 0600 shows that the old file's mode was carried over
  // and not the default for new files.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(path), "new=\"2\"\n");
  // No temporary file is left behind, refused or not.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  // The temporary file belongs in the target's folder, so a missing folder already fails at the
  // open.
  EXPECT_EQ(good.write(dir.file("no/such/dir")), -1);
}

// With preserve on, the quotes are part of the stored value, so the single quotes of the input
// survive where a normal write would put double ones.
TEST(ConfigTest, PreservedQuotesAreWrittenAsStored) {
  tolvkit::testing::TempDir dir;
  const std::string path = dir.file("p.txt");
  tolvkit::testing::writeFile(path, "k='a b'\n");
  Config config;
  config.set_preserve(true);
  ASSERT_EQ(config.read(path), 0);
  EXPECT_EQ(config["k"], "'a b'");
  ASSERT_EQ(config.write(path), 0);
  EXPECT_EQ(readFile(path), "k='a b'\n");
}

TEST(ConfigTest, TypedAccess) {
  Config config;
  config["n"] = "42abc";
  // The number is read from a stream, which skips leading blanks.
  config["neg"] = " -5";
  config["word"] = "abc";
  config["t"] = "true";
  config["T"] = "True";
  EXPECT_EQ(config.get_int("n"), 42);
  EXPECT_EQ(config.get_int("neg"), -5);
  EXPECT_EQ(config.get_int("word"), 0);
  EXPECT_EQ(config.get_int("absent"), 0);
  EXPECT_TRUE(config.get_bool("t"));
  // Only the exact text "true" counts, so "True" is false.
  EXPECT_FALSE(config.get_bool("T"));
  EXPECT_FALSE(config.get_bool("absent2"));
  int count = 0;
  for (auto it = config.begin(); it != config.end(); ++it) ++count;
  // Five keys were set, and asking for "absent" and "absent2" added two more.
  EXPECT_EQ(count, 7);
  config.unset("absent");
  // Removing a key that does not exist changes nothing: 7 less "absent" leaves 6.
  config.unset("never");
  EXPECT_EQ(std::distance(config.begin(), config.end()), 6);
}

}  // namespace
