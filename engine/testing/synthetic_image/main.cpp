// Writes a synthetic disk image to a file:
//   korvi-synthetic-image SIZE SEED OUTPUT [VERSION]
// SIZE in bytes, or with a K, M or G suffix (powers of 1024); VERSION 1 (default) or 2. Prints the
// blocks of each kind. Exit status 2 for a bad command line, 1 when the image cannot be written.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>

#include <tolvdedup-engine/testing/synthetic_image.h>

int main(int argc, char** argv) {
  using DedupEngine::testing::parseImageNumber;
  uint64_t size = 0;
  uint64_t seed = 0;
  uint64_t version = 1;
  if ((argc != 4 && argc != 5) || !parseImageNumber(argv[1], size, true) || !parseImageNumber(argv[2], seed, false) ||
      (argc == 5 && (!parseImageNumber(argv[4], version, false) || (version != 1 && version != 2)))) {
    std::fprintf(stderr, "usage: %s SIZE[K|M|G] SEED OUTPUT [1|2]\n", argv[0]);
    return 2;
  }
  try {
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error(std::string("cannot create ") + argv[3]);
    const DedupEngine::testing::SyntheticImage image(size, seed);
    const auto counts = image.generate(static_cast<int>(version), [&](uint64_t, const char* data, size_t length) {
      if (!out.write(data, static_cast<std::streamsize>(length))) throw std::runtime_error("write failed");
    });
    out.close();
    if (!out) throw std::runtime_error("close failed");
    std::printf("blocks %llu: zero %llu, repeated %llu, unique %llu, rewritten %llu\n",
                static_cast<unsigned long long>(image.blocks()), static_cast<unsigned long long>(counts.zero),
                static_cast<unsigned long long>(counts.repeated), static_cast<unsigned long long>(counts.unique),
                static_cast<unsigned long long>(counts.rewritten));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[3], e.what());
    return 1;
  }
  return 0;
}
