#include <tolvkit/platform/process_end.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include <tolvkit/platform/process_lineage.h>

namespace {

// A signal reaches only the process that started at the given time: one that names an earlier owner of the pid is
// refused, and so is one for a pid nobody holds.
TEST(SignalProcessStartedAtTest, ReachesOnlyTheProcessThatStartedThen) {
  struct Case {
    const char* what;
    long long tickShift;
    bool sent;
  };
  const Case cases[] = {{"its own start", 0, true}, {"an earlier start", -1, false}, {"a later start", 1, false}};
  for (const Case& c : cases) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) ::pause();
    }
    const std::optional<unsigned long long> ticks = tolvkit::platform::processStartTicks(child);
    ASSERT_TRUE(ticks);
    const unsigned long long asked = *ticks + static_cast<unsigned long long>(c.tickShift);
    EXPECT_EQ(tolvkit::platform::signalProcessStartedAt(child, asked, SIGKILL), c.sent) << c.what;
    EXPECT_EQ(tolvkit::platform::waitProcessEnd(child, c.sent ? 10000 : 0), c.sent) << c.what;
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Reaped: the pid is nobody's now.
    EXPECT_FALSE(tolvkit::platform::signalProcessStartedAt(child, *ticks, SIGKILL)) << c.what;
  }
}

}  // namespace
