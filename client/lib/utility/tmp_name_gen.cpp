#include <korvi-daemon/utility/tmp_name_gen.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include <tolvkit/checksum/random.h>

std::mutex TmpNameGen::m_mutex;

TmpNameGen::TmpNameGen(const uint8_t (&key)[kKeyBytes]) {
  std::memcpy(key_, key, kKeyBytes);
  std::memset(output_, 0, sizeof(output_));
  rc4_init();
}

TmpNameGen& TmpNameGen::getInstance() {
  static TmpNameGen generator = [] {
    uint8_t key[kKeyBytes];
    tolvkit::randomBlob(key, sizeof(key));
    return TmpNameGen(key);
  }();
  return generator;
}

TmpNameGen TmpNameGen::keyedForTesting(const uint8_t (&key)[kKeyBytes]) { return TmpNameGen(key); }

void TmpNameGen::rc4_init() {
  for (int i = 0; i < 256; ++i) permutation_[i] = static_cast<uint8_t>(i);
  uint8_t j = 0;
  for (int i = 0; i < 256; ++i) {
    j = static_cast<uint8_t>(j + key_[i] + permutation_[i]);
    std::swap(permutation_[i], permutation_[j]);
  }
}

void TmpNameGen::rc4_randomize() {
  uint8_t i = 0;
  uint8_t j = 0;
  for (uint8_t& byte : output_) {
    i = static_cast<uint8_t>(i + 1);
    j = static_cast<uint8_t>(j + permutation_[i]);
    std::swap(permutation_[i], permutation_[j]);
    byte = permutation_[static_cast<uint8_t>(permutation_[i] + permutation_[j])];
  }
}

std::string TmpNameGen::getTmpName() {
  std::lock_guard<std::mutex> guard(m_mutex);
  rc4_randomize();
  std::string name(8, '\0');
  for (int half = 0; half < 2; ++half) {
    const uint8_t* b = output_ + 3 * half;
    const uint32_t bits = (uint32_t{b[0]} << 16) | (uint32_t{b[1]} << 8) | b[2];
    for (int k = 0; k < 4; ++k) name[4 * half + k] = kAlphabet[(bits >> (18 - 6 * k)) & 0x3f];
  }
  return name;
}

std::string TmpNameGen::getTmpPath(const std::string& prefix) { return prefix + "-" + getTmpName(); }

void TmpNameGen::lock() { m_mutex.lock(); }

void TmpNameGen::unlock() { m_mutex.unlock(); }
