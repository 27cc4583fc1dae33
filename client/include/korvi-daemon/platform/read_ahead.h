// Telling the system how a file is about to be read, so that it reads ahead to match. Hints
// only: a refused hint changes nothing. Not a seam: there is no result for a test to swap.
#pragma once

namespace Platform {

// The file behind `fd` is about to be read once, from start to end. Any thread.
void adviseSequentialRead(int fd);

}  // namespace Platform
