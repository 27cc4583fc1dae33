/*
 * Pins the exact mask format and the ways a value comes to be masked: by registered content or by
 * name, in text, URLs, headers and nested JSON. The expected strings spell out the shown
 * characters and the length, so a change to maskSecret shows up in nearly all the tests.
 */
#include <tolvkit/fmt/secret_mask.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include <tolvkit/fmt/json.h>

namespace {

using tolvkit::fmt::maskSecret;
using tolvkit::fmt::SecretMask;

// Eight characters are the shortest that show four; below that half the length, rounded down,
// decides, until nothing is left to show.
TEST(SecretMaskTest, FormIsFirstCharactersAndLength) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"dedup-token-7", "<dedu...(13)>"},
      {"12345678", "<1234...(8)>"},
      {"1234567", "<123...(7)>"},
      {"ab", "<a...(2)>"},
      {"x", "<...(1)>"},
      {"", "<...(0)>"},
  };
  for (const auto& [secret, masked] : cases) EXPECT_EQ(maskSecret(secret), masked) << secret;
}

TEST(SecretMaskTest, NamesMarkSecretsInAnyLetterCase) {
  for (const char* name :
       {"token", "X-Auth-Token", "api_key", "Signature", "sso_id", "PASSWORD", "session", "credentials", "secret",
        "authorization", "token_list", "otp", "OTP", "otp_code", "userOtp", "Cookie"}) {
    EXPECT_TRUE(tolvkit::fmt::isSecretName(name)) << name;
  }
  // The last three contain "otp" inside a longer lowercase word, which must not count; the empty
  // name matches nothing.
  for (const char* name : {"stream", "prefix", "path", "fd", "", "hotplug", "footprint", "otpish"}) {
    EXPECT_FALSE(tolvkit::fmt::isSecretName(name)) << name;
  }
}

TEST(SecretMaskTest, TextReplacesEveryRegisteredValueWherever) {
  SecretMask mask;
  // The longer secret is added first here, so the shorter one has to be placed behind it.
  mask.add("dedup-token-7");
  mask.add("dedup");  // a shorter secret inside a longer one does not split it
  mask.add("");
  // The second run holds both secrets back to back: 13 characters are taken as the long one, then
  // the remaining "dedup" becomes its own mask with 5 / 2 = 2 characters shown.
  EXPECT_EQ(mask.text("a dedup-token-7 b dedup-token-7dedup c"), "a <dedu...(13)> b <dedu...(13)><de...(5)> c");
  EXPECT_EQ(mask.text("nothing here"), "nothing here");
  EXPECT_EQ(SecretMask().text("dedup-token-7"), "dedup-token-7");
}

TEST(SecretMaskTest, UrlMasksQueryValuesByValueAndByName) {
  SecretMask mask;
  mask.add("t/k+1");
  // Unmasked pairs must keep their original encoding, as "prefix=a%2F" does. In the second case
  // the decoded value "x,t/k+1" has 7 characters, so 3 are shown.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // the registered value, percent-encoded under a harmless name, also inside a longer value
      {"https://h/p?stream=t%2Fk%2B1&a=1", "https://h/p?stream=<t/...(5)>&a=1"},
      {"https://h/p?stream=x%2Ct%2Fk%2B1", "https://h/p?stream=<x,t...(7)>"},
      // by name, whatever the value
      {"https://h/p?token=abc&prefix=a%2F", "https://h/p?token=<a...(3)>&prefix=a%2F"},
      // in the path and after the fragment mark
      {"https://h/t/k+1/x?a=1#t/k+1", "https://h/<t/...(5)>/x?a=1#<t/...(5)>"},
      {"https://h/p", "https://h/p"},
      {"https://h/p?flag&b=2", "https://h/p?flag&b=2"},
  };
  for (const auto& [url, masked] : cases) EXPECT_EQ(mask.url(url), masked) << url;
}

TEST(SecretMaskTest, HeaderValuesMaskedByValueAndByName) {
  SecretMask mask;
  mask.add("sso-secret-42");
  // The cookie qualifies by name and by content; the next two qualify by name alone, and "account"
  // by neither, so it passes through.
  const std::map<std::string, std::string> headers = {{"Cookie", "id=sso-secret-42"},
                                                      {"x-korvi-authorization", "anything"},
                                                      {"Tolv-Createfile-Token", "t1"},
                                                      {"account", "acct-1"}};
  const std::map<std::string, std::string> want = {{"Cookie", "<id=s...(16)>"},
                                                   {"x-korvi-authorization", "<anyt...(8)>"},
                                                   {"Tolv-Createfile-Token", "<t...(2)>"},
                                                   {"account", "acct-1"}};
  // The length covers the whole header value: "id=" plus 13 characters makes 16.
  EXPECT_EQ(mask.headers(headers), want);
}

TEST(SecretMaskTest, JsonMembersMaskedAtAnyDepth) {
  SecretMask mask;
  mask.add("dedup-token-7");
  // "note" is masked as a whole because it contains the secret, "see " being its first four
  // characters of 22. "ids" is an array under a secret name, so its elements are masked, while the
  // number in "key_id" stays 7.
  const Json::Value in = tolvkit::fmt::to_json(
      R"({"path":"/a","n":5,"deep":{"list":["x","dedup-token-7",{"private_key":"PEM"}]},)"
      R"("credentials":{"user":"bob","ids":["a1b2"]},"note":"see dedup-token-7 here","key_id":7})");
  const Json::Value out = mask.json(in);
  // Members are compared in name order, not in the order of the input.
  EXPECT_EQ(tolvkit::fmt::to_string(out),
            R"({"credentials":{"ids":["<a1...(4)>"],"user":"<b...(3)>"},)"
            R"("deep":{"list":["x","<dedu...(13)>",{"private_key":"<P...(3)>"}]},"key_id":7,"n":5,)"
            R"("note":"<see ...(22)>","path":"/a"})");
  // A bare string at the root has no name and is masked by content alone.
  EXPECT_EQ(tolvkit::fmt::to_string(mask.json(Json::Value("dedup-token-7"))), R"("<dedu...(13)>")");
}

}  // namespace
