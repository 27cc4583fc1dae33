/*
 * Pins down the behaviour of the text helpers: JSON reading and writing, escaping for logs, number
 * and size conversion, placeholder expansion, and splitting, joining and trimming. Most checks
 * compare results directly. Where the wording of an error matters, messageOf turns the thrown
 * InvalidArgument into its text, and the test searches that for fragments, so the rest of the
 * message may vary.
 */
#include <gtest/gtest.h>

#include <string>

#include <tolvkit/exception/classes.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/fmt/log_shown.h>
#include <tolvkit/fmt/string.h>

namespace fmt = tolvkit::fmt;
namespace ex = tolvkit::exception;

namespace {

// Runs the callable and returns the text of the InvalidArgument it throws. Other exceptions pass
// through and fail the calling test.
template <class F>
std::string messageOf(F&& f) {
  try {
    f();
  } catch (const ex::InvalidArgument& e) {
    return e.what();
  }
  // Returned when nothing was thrown; it holds none of the fragments searched for, so a missing
  // error shows as a failed search.
  return "<no InvalidArgument>";
}

TEST(FmtJsonTest, ParsingAndCompactText) {
  // Empty text is accepted as null, but text made only of blanks is an error that quotes the
  // input.
  EXPECT_TRUE(fmt::to_json("").isNull());
  EXPECT_NE(messageOf([] { fmt::to_json("   "); }).find("invalid json string:    , "), std::string::npos);
  const Json::Value v = fmt::to_json("{ \"a\" : 1, \"b\" : [1, 2] }");
  EXPECT_EQ(fmt::to_string(v), "{\"a\":1,\"b\":[1,2]}");
  // The weak form shows null as empty text and a string without its quotes.
  EXPECT_EQ(fmt::to_weak_type_string(Json::Value()), "");
  EXPECT_EQ(fmt::to_weak_type_string(Json::Value("s")), "s");
  EXPECT_EQ(fmt::to_weak_type_string(Json::Value(3)), "3");
}

TEST(FmtJsonTest, LenientAndRequiredMemberReaders) {
  const Json::Value obj = fmt::to_json(R"({"s":"12","n":7,"arr":[1],"o":{"x":1},"num":5})");
  // The as_ readers give zero or empty text for a missing member, whereas the get_ readers below
  // throw for it.
  EXPECT_EQ(fmt::as_int(obj, "missing"), 0);
  EXPECT_EQ(fmt::as_string(obj, "missing"), "");
  EXPECT_EQ(fmt::as_uint64(obj, "n"), 7u);
  EXPECT_NE(messageOf([&] { fmt::get_uint_member(obj, "missing"); }).find("failed, no member [missing]"),
            std::string::npos);
  // Being lenient about absence doesn't extend to the type: the text "12" isn't converted to a
  // number, and the error names the member.
  EXPECT_NE(messageOf([&] { fmt::as_int(obj, "s"); }).find("[s]parse json["), std::string::npos);
  EXPECT_NE(messageOf([&] { fmt::as_int(obj, "s"); }).find("failed, what ["), std::string::npos);
  EXPECT_NE(messageOf([&] { fmt::get_array_member(obj, "o"); }).find("member is not array [o]"), std::string::npos);
  EXPECT_EQ(fmt::get_array_member(obj, "arr").size(), 1u);
  // get_obj_member hands back the member whatever its type, here a plain number, while
  // get_array_member insists on an array.
  EXPECT_EQ(fmt::get_obj_member(obj, "num").asInt(), 5);
  EXPECT_EQ(fmt::get_str_member(obj, "s"), "12");
  // A null value simply has no members, but asking an array for a named member is an error.
  EXPECT_FALSE(fmt::is_member(Json::Value(), "x"));
  EXPECT_THROW(fmt::is_member(fmt::to_json("[1]"), "x"), ex::InvalidArgument);
}

TEST(FmtLogShownTest, ForeignTextIsEscapedAndCapped) {
  struct Case {
    std::string text;
    size_t max;
    std::string shown;
  };
  // The limit counts bytes of the input and not of the result: the second text has 6 bytes and
  // passes a limit of 8 uncut, although its escaped form has 9. A cut text ends with the full size
  // in bytes. Bytes above 7F stay as they are, so UTF-8 remains readable.
  const Case cases[] = {
      {"plain", 8, "plain"},
      {"a\nb\r\tc", 8, "a\\nb\\r\\tc"},
      {std::string("\0\x1b\x7f\\", 4), 8, "\\x00\\x1b\\x7f\\\\"},
      {"0123456789", 4, "0123...(10 bytes)"},
      {"12345678", 8, "12345678"},
      {"caf\xc3\xa9", 8, "caf\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(fmt::shownInLog(c.text, c.max), c.shown) << c.text;
  // Without a limit argument, 256 bytes are shown.
  EXPECT_EQ(fmt::shownInLog(std::string(1 << 20, 'x')), std::string(256, 'x') + "...(1048576 bytes)");
}

TEST(FmtStringTest, ToIntAcceptsOnlyWholeNumbers) {
  // White space is accepted before the number but not after it, as the next cases show.
  EXPECT_EQ(fmt::to_int(" 42"), 42);
  EXPECT_EQ(fmt::to_int("-7"), -7);
  // Here a number was read but characters were left over, so the message must say that the input
  // was used only partially.
  for (const char* bad : {"42 ", "4x"}) {
    const std::string what = messageOf([&] { fmt::to_int(bad); });
    EXPECT_NE(what.find("parse input fail: ["), std::string::npos) << what;
    EXPECT_NE(what.find("parse input[" + std::string(bad) + "] partially success"), std::string::npos) << what;
  }
  // Nothing to read and a value too large for an int fail as a whole, so the word "partially" must
  // not appear.
  for (const char* bad : {"", "99999999999"}) {
    const std::string what = messageOf([&] { fmt::to_int(bad); });
    EXPECT_NE(what.find("parse input fail: "), std::string::npos) << what;
    EXPECT_EQ(what.find("partially"), std::string::npos) << what;
  }
}

TEST(FmtStringTest, BoolsAndSizes) {
  EXPECT_TRUE(fmt::to_bool("TRUE"));
  EXPECT_FALSE(fmt::to_bool("False"));
  EXPECT_THROW(fmt::to_bool("yes"), ex::InvalidArgument);
  EXPECT_EQ(fmt::to_string(true), "true");
  struct Case {
    uint64_t bytes;
    int precision;
    const char* text;
  };
  // The unit changes at exactly 1024, so 1023 still counts in bytes and 1536 becomes 1.50 KB. The
  // largest 64-bit value is just below 16 EB and rounds up to it at precision 0.
  for (const Case& c :
       {Case{1023, 2, "1023.00 bytes"}, Case{1024, 1, "1.0 KB"}, Case{1048576, 0, "1 MB"}, Case{1536, 2, "1.50 KB"},
        Case{100, 0, "100 bytes"}, Case{uint64_t{1} << 40, 0, "1 TB"}, Case{~uint64_t{0}, 0, "16 EB"}}) {
    EXPECT_EQ(fmt::to_converted_size(c.bytes, c.precision), c.text) << c.bytes;
  }
}

TEST(FmtStringTest, PlaceholderExpansion) {
  // Wraps the name in angle brackets, so the result shows exactly what was taken as the
  // placeholder.
  const auto upper = [](const std::string& name) { return "<" + name + ">"; };
  EXPECT_EQ(fmt::format("a{{x}}b{{y}}c", upper), "a<x>b<y>c");
  // A closing pair belongs to the nearest opening pair before it: only "b" is expanded, and the
  // outer braces stay as text because the result isn't scanned again.
  EXPECT_EQ(fmt::format("{{a{{b}}c}}", upper), "{{a<b>c}}");
  EXPECT_EQ(fmt::format("{{}}", upper), "<>");
  EXPECT_EQ(fmt::format("x{{open", upper), "x{{open");
  // Counts the calls to show that a closing pair without an opening one never reaches the
  // callback.
  int calls = 0;
  EXPECT_EQ(fmt::format("lone }} here",
                        [&](const std::string&) {
                          ++calls;
                          return "";
                        }),
            "lone }} here");
  EXPECT_EQ(calls, 0);
}

TEST(FmtStringTest, SplitJoinReplaceTrim) {
  EXPECT_EQ(fmt::split("a,,b", ",", true), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(fmt::split("a,,b", ",", false), (std::vector<std::string>{"a", "", "b"}));
  // The flag drops the empty piece between two separators, but a leading empty piece is kept even
  // when it is set.
  EXPECT_EQ(fmt::split(",a", ",", true), (std::vector<std::string>{"", "a"}));
  EXPECT_EQ(fmt::split("", ",", false), (std::vector<std::string>{""}));
  EXPECT_EQ(fmt::splitpair("key:value", ":"), std::make_pair(std::string("key"), std::string("value")));
  // The split is made at the first separator, so later ones stay in the second half.
  EXPECT_EQ(fmt::splitpair("a::b::c", "::"), std::make_pair(std::string("a"), std::string("b::c")));
  // An empty separator matches at position 0, which leaves the first half empty. A separator that
  // doesn't occur is an error instead.
  EXPECT_EQ(fmt::splitpair("abc", ""), std::make_pair(std::string(""), std::string("abc")));
  EXPECT_THROW(fmt::splitpair("abc", "="), ex::NotFound);
  // uint8_t is a character type to streams, so this shows that the elements are written as
  // numbers. The order comes from the set.
  EXPECT_EQ(fmt::join(std::set<uint8_t>{3, 1, 2}, ","), "1,2,3");
  EXPECT_EQ(fmt::join(std::vector<std::string>{}, ","), "");
  EXPECT_EQ(fmt::join(std::vector<int>{-1, 2}, "+"), "-1+2");
  // Inserted text isn't searched again; otherwise replacing "a" with "aa" would never end. With
  // false only the first match is replaced, and an empty search text changes nothing.
  EXPECT_EQ(fmt::replace("aaa", "a", "aa", true), "aaaaaa");
  EXPECT_EQ(fmt::replace("aaa", "a", "aa", false), "aaaa");
  EXPECT_EQ(fmt::replace("abc", "", "x", true), "abc");
  EXPECT_EQ(fmt::rtrim("x \n", " \n"), "x");
  EXPECT_EQ(fmt::ltrim("   ", " "), "");
  EXPECT_EQ(fmt::ltrim("  a ", ""), "  a ");
  EXPECT_FALSE(fmt::isBinary(""));
  EXPECT_FALSE(fmt::isBinary("plain text"));
  // A tab is enough to count as binary, and so are bytes outside ASCII, even when they form valid
  // UTF-8.
  EXPECT_TRUE(fmt::isBinary("a\tb"));
  EXPECT_TRUE(fmt::isBinary("\xc3\xa9"));
}

TEST(FmtStringTest, SprintfBeyondTheStackBuffer) {
  // 300 characters are meant to exceed the formatter's fixed buffer, so the result is complete
  // only if the longer path works too.
  const std::string long_text(300, 'y');
  EXPECT_EQ(fmt::sprintf("%s!", long_text.c_str()), long_text + "!");
  EXPECT_EQ(fmt::sprintf("%d-%s", 5, "x"), "5-x");
}

}  // namespace
