#include <korvi-daemon/platform/address_opener.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/macos_standin.h>
#include <tolvkit/testing/temp_dir.h>

namespace {

using tolvkit::testing::eventually;
using tolvkit::testing::MacosStandin;
using tolvkit::testing::TempDir;

// The world's desktop with a handler for the app's scheme that writes the address it was given.
class AddressOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Json::Value world = mac_.world();
    Json::Value handler(Json::arrayValue);
    for (const char* arg : {"/bin/sh", "-c", "printf '%s|%s' \"$#\" \"$1\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0\""}) {
      handler.append(arg);
    }
    handler.append(received_);
    world["url_handlers"]["korvibackup"] = handler;
    mac_.setWorld(world);
  }

  std::vector<std::vector<std::string>> openerCalls() const {
    std::vector<std::vector<std::string>> calls;
    for (const auto& call : mac_.calls()) {
      if (call.argv.front() == "xdg-open") calls.push_back(call.argv);
    }
    return calls;
  }

  MacosStandin mac_;
  TempDir dir_;
  std::string received_ = dir_.file("received");
};

TEST_F(AddressOpenerTest, TheAppsSchemeReachesItsHandlerAsOneArgument) {
  const std::string address = "korvibackup://korvibackupprotocol?code=a b;c'd\"e$(f)&state=1";
  ASSERT_EQ(Platform::openAddress(address), 0);
  ASSERT_TRUE(eventually([&] { return tolvkit::testing::readFile(received_) == "1|" + address; }))
      << tolvkit::testing::readFile(received_);
  EXPECT_EQ(openerCalls(), (std::vector<std::vector<std::string>>{{"xdg-open", address}}));
}

TEST_F(AddressOpenerTest, AnotherSchemeIsHandedToTheDesktopOnly) {
  ASSERT_EQ(Platform::openAddress("https://example.com/help?topic=1"), 0);
  ASSERT_TRUE(eventually([&] { return openerCalls().size() == 1; }));
  EXPECT_EQ(openerCalls()[0], (std::vector<std::string>{"xdg-open", "https://example.com/help?topic=1"}));
  EXPECT_FALSE(std::filesystem::exists(received_));
}

TEST_F(AddressOpenerTest, WhatTheOpenerWouldTakeAsAnOptionIsRefusedWithoutStartingIt) {
  for (const char* address : {"", "--help", "-x"}) {
    EXPECT_EQ(Platform::openAddress(address), -1) << address;
  }
  // Something that is started shows in the call log; a last real call proves the log is read.
  ASSERT_EQ(Platform::openAddress("https://example.com/"), 0);
  ASSERT_TRUE(eventually([&] { return !openerCalls().empty(); }));
  EXPECT_EQ(openerCalls(), (std::vector<std::vector<std::string>>{{"xdg-open", "https://example.com/"}}));
}

TEST(AddressOpenerSeam, AnInstalledOpenerTakesEveryAddressUntilRemoved) {
  struct Recorder : Platform::AddressOpener {
    int open(const std::string& address) const override {
      seen.push_back(address);
      return 7;
    }
    mutable std::vector<std::string> seen;
  } recorder;
  EXPECT_EQ(Platform::setAddressOpenerForTesting(&recorder), nullptr);
  EXPECT_EQ(Platform::openAddress("korvibackup://x"), 7);
  EXPECT_EQ(Platform::setAddressOpenerForTesting(nullptr), &recorder);
  EXPECT_EQ(recorder.seen, std::vector<std::string>{"korvibackup://x"});
  EXPECT_EQ(&Platform::currentAddressOpener(), &Platform::systemAddressOpener());
}

}  // namespace
