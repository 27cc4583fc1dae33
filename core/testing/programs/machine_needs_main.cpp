// Prints what this machine has of what the tests need: one line per need, its name, a tab and "" or what is
// missing. scripts/test.sh reads it at the start of a run.
#include <cstdio>

#include <tolvkit/testing/machine_needs.h>

int main() {
  for (tolvkit::testing::Need need : tolvkit::testing::kEveryNeed) {
    std::printf("%s\t%s\n", tolvkit::testing::nameOf(need), tolvkit::testing::missing(need).c_str());
  }
  return 0;
}
