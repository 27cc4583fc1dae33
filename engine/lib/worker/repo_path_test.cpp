/*
 * Runs the path check over a table of accepted and refused names.
 */
#include "repo_path.h"

#include <string>

#include <gtest/gtest.h>

namespace DedupEngine::Worker {
namespace {

TEST(RepoPathTest, OnlyPlainRelativePathsNameRepositoryFiles) {
  // The explicit length 3 keeps the embedded NUL; without it the string would be a plain "a",
  // which is accepted.
  const std::pair<std::string, bool> cases[] = {
      {"a.img", true}, {"disk/a.img", true},  {"disk/.hidden/..a", true},
      {"", false},     {"/abs/a.img", false}, {"a/../b", false},
      {"..", false},   {"./a", false},        {"a/.", false},
      {"a//b", false}, {"a/", false},         {std::string("a\0b", 3), false},
  };
  for (const auto& [path, plain] : cases) EXPECT_EQ(plain, isPlainRelativePath(path)) << path;
}

}  // namespace
}  // namespace DedupEngine::Worker
