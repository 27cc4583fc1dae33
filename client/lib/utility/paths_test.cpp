#include <gtest/gtest.h>

#include <string>

#include <korvi-daemon/utility/paths.h>

namespace {

// Answers every question with its own tag, so the test sees which implementation answered.
class TaggedImpl : public Paths::Impl {
 public:
  explicit TaggedImpl(std::string tag) : tag_(std::move(tag)) {}
  std::string getWorkingSpacePath() override { return tag_ + ":work"; }
  std::string getAppFolderPath() override { return tag_ + ":app"; }
  std::string getTmpPath() override { return tag_ + ":tmp"; }
  std::string getDedupRepo() override { return tag_ + ":dedup"; }
  std::string getCertPath() override { return tag_ + ":cert"; }
  std::string getRunningFilePath() override { return tag_ + ":running"; }
  std::string getExtendedPath(const std::string& key) override { return key == "known" ? tag_ + ":known" : ""; }

 private:
  std::string tag_;
};

std::vector<std::string> answers() {
  const Paths& paths = Paths::getInstance();
  return {paths.getWorkingSpacePath(),
          paths.getAppFolderPath(),
          paths.getTmpPath(),
          paths.getDedupRepo(),
          paths.getCertPath(),
          paths.getRunningFilePath(),
          paths.getExtendedPath("known"),
          paths.getExtendedPath("unknown")};
}

TEST(PathsTest, ForwardsToTheInstalledImplementation) {
  Paths& paths = Paths::getInstance();
  paths.initialize(nullptr);
  EXPECT_EQ(answers(), std::vector<std::string>(8, ""));

  paths.initialize(new TaggedImpl("one"));
  EXPECT_EQ(answers(), (std::vector<std::string>{"one:work", "one:app", "one:tmp", "one:dedup", "one:cert",
                                                 "one:running", "one:known", ""}));
  paths.initialize(new TaggedImpl("two"));
  EXPECT_EQ(answers()[0], "two:work");
  EXPECT_EQ(answers()[6], "two:known");
  paths.initialize(nullptr);
}

}  // namespace
