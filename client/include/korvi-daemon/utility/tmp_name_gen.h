// Short random names for temporary files and folders: 8 characters of
// "0-9a-zA-Z-_", safe in file names, drawn from an RC4 keystream keyed once from the
// operating system's random source, so names cannot be predicted from the clock.
// Thread-safe: draws are serialised by one process-wide mutex.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

class TmpNameGen {
 public:
  static constexpr const char* kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_";
  static constexpr size_t kKeyBytes = 256;

  // The process-wide generator, keyed on first use. A failing random source raises
  // tolvkit::exception::Exception from that first call.
  static TmpNameGen& getInstance();

  // A generator keyed with exactly these 256 key bytes, for tests that check the draws
  // against an independent computation.
  static TmpNameGen keyedForTesting(const uint8_t (&key)[kKeyBytes]);

  // A new 8-character name.
  std::string getTmpName();
  // `prefix` + "-" + a new name.
  std::string getTmpPath(const std::string& prefix);

  static void lock();
  static void unlock();

 private:
  explicit TmpNameGen(const uint8_t (&key)[kKeyBytes]);

  void rc4_init();
  void rc4_randomize();

  uint8_t permutation_[256];
  uint8_t key_[kKeyBytes];
  uint8_t output_[6];

  static std::mutex m_mutex;
};
