// The back-off shared by the recorder and the resume workflow: fifteen attempts, each
// followed by the exponential pause of the time seam.
#pragma once

#include <exception>

#include <tolvkit/time/time.h>

namespace DedupEngine::SuspendResume {

inline constexpr unsigned kRetryAttempts = 15;

// Waits the back-off of `attempt` (0-based); once the last attempt's pause is over, raises
// `error` again instead of returning.
inline void pauseOrRethrow(unsigned attempt, const std::exception_ptr& error) {
  tolvkit::sleep(static_cast<int>(tolvkit::exponential_retry_seconds(attempt)));
  if (attempt + 1 >= kRetryAttempts) std::rethrow_exception(error);
}

}  // namespace DedupEngine::SuspendResume
