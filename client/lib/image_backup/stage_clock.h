// The steady clock in nanoseconds, through the time seam: what the pipeline's stages add up of their own work.
#pragma once

#include <cstdint>

#include <tolvkit/time/time.h>

namespace image_pipeline {

inline uint64_t steadyNanoseconds() {
  const timespec now = tolvkit::getSteadyTimestamp();
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace image_pipeline
