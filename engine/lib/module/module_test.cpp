/*
 * Checks the first and last names, one in between, and the refusal of a value past the end.
 */
#include <tolvdedup-engine/module/module.h>

#include <gtest/gtest.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>

namespace DedupEngine {
namespace {

namespace ex = tolvkit::exception;
using tolvkit::testing::messageTail;
using tolvkit::testing::raisedMessage;

TEST(ModuleTypeTest, NamesAndTheirEnd) {
  EXPECT_STREQ(strModuleType(ModuleType::Chunking), "chunking");
  EXPECT_STREQ(strModuleType(ModuleType::KorviUpdating), "korvi_updating");
  EXPECT_STREQ(strModuleType(ModuleType::Composing), "composing");
  // The names take up values 0 to 13, so 14 is the first one outside; an added type would move
  // this limit.
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([] { strModuleType(static_cast<ModuleType>(14)); })),
            "unknown module type [14]");
}

}  // namespace
}  // namespace DedupEngine
