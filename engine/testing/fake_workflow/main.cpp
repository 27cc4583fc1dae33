// Stand-in for the maintenance program in the handler's tests, built beside the test program.
// Driven by the environment it inherits:
//   KORVI_FAKE_WORKFLOW       "bad-handshake" (a wrong last key byte), "no-record" (a progress
//                             key without a record), otherwise a proper run
//   KORVI_FAKE_WORKFLOW_DIR   where it writes "args" (one per line), "pid" and "frames" (the
//                             bytes received after "Run!")
//   KORVI_FAKE_WORKFLOW_FRAMES "1": reads deletion commands up to "DEnd" after "Run!"
//   KORVI_FAKE_WORKFLOW_EXIT  exit status after its work, or "wait" to wait for a signal
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include <tolvdedup-engine/util/prog_stack.h>
#include <tolvdedup-engine/workflow/handler.h>

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

bool readAll(void* buffer, size_t length) {
  auto* at = static_cast<char*>(buffer);
  while (length > 0) {
    const ssize_t n = ::read(STDIN_FILENO, at, length);
    if (n <= 0) return false;
    at += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

void writeRaw(const void* bytes, size_t length) {
  if (::write(STDOUT_FILENO, bytes, length) != static_cast<ssize_t>(length)) std::_Exit(120);
}

void drainInput() {
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {}
}

// Keeps every byte after "Run!" until the list ends or the engine closes the pipe.
void recordFrames(const std::string& dir) {
  std::ofstream frames(dir + "/frames", std::ios::binary);
  char tag[4];
  while (readAll(tag, sizeof(tag))) {
    frames.write(tag, sizeof(tag));
    if (std::memcmp(tag, "DFil", 4) == 0 || std::memcmp(tag, "DFol", 4) == 0) {
      uint32_t length = 0;
      if (!readAll(&length, sizeof(length))) break;
      std::string path(length, '\0');
      if (!readAll(path.data(), length)) break;
      frames.write(reinterpret_cast<const char*>(&length), sizeof(length));
      frames << path;
    }
    frames.flush();
    if (std::memcmp(tag, "DEnd", 4) == 0) break;
  }
}

int run(int argc, char** argv) {
  const std::string mode = env("KORVI_FAKE_WORKFLOW");
  const std::string dir = env("KORVI_FAKE_WORKFLOW_DIR");
  if (mode == "bad-handshake" || mode == "no-record") {
    const uint64_t key = mode == "no-record" ? 1 : 0;
    writeRaw(mode == "no-record" ? "Unlink" : "Unlinx", 6);
    writeRaw(&key, sizeof(key));
    drainInput();
    return 0;
  }
  {
    std::ofstream args(dir + "/args");
    for (int i = 1; i < argc; ++i) args << argv[i] << "\n";
    std::ofstream(dir + "/pid") << ::getpid();
  }
  // After the files, so they are there once the engine has the handshake.
  DedupEngine::ProgStack progress = DedupEngine::connectHandler(DedupEngine::Action::Unlink);
  char command[4];
  if (!readAll(command, sizeof(command)) || std::memcmp(command, "Run!", 4) != 0) return 90;
  progress.begin(3, 4, 1);
  progress.step();
  progress.step();
  if (env("KORVI_FAKE_WORKFLOW_FRAMES") == "1") recordFrames(dir);
  const std::string exitWith = env("KORVI_FAKE_WORKFLOW_EXIT");
  if (exitWith == "wait") {
    for (;;) ::pause();
  }
  return std::atoi(exitWith.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  return run(argc, argv);
}
