/*
 * Gives exceptions their formatted text, class name, back-trace and JSON form. The back-trace is
 * made in two steps: _setBacktrace stores bare return addresses and the process id, and
 * getBacktrace turns them into readable lines when asked. The class name likewise comes from the
 * object's run-time type at each call.
 */
#include <tolvkit/exception/exception.h>

#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace tolvkit::exception {

namespace {

// Deeper stacks are cut to the innermost 64 frames.
constexpr int kMaxFrames = 64;

// Demangles `name`; returns it unchanged when it is not a mangled name.
std::string demangle(const char* name) {
  int status = 0;
  // __cxa_demangle returns malloc'ed memory, hence free as the deleter.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  if (status != 0 || !out) return name;
  return out.get();
}

// "module(mangled+0x1f) [0xaddr]" -> "#i (pid) module(demangled+0x1f) [0xaddr]".
std::string frameLine(int index, unsigned pid, const std::string& symbol) {
  std::string line = "#";
  line.append(std::to_string(index)).append(" (").append(std::to_string(pid)).append(") ");
  const auto open = symbol.find('(');
  const auto plus = open == std::string::npos ? std::string::npos : symbol.find('+', open);
  const auto close = plus == std::string::npos ? std::string::npos : symbol.find(')', plus);
  // Without a name between "(" and "+" the symbol is kept whole: "prog(+0x1f) [0x4011]" has plus
  // == open + 1.
  if (close == std::string::npos || plus == open + 1) return line.append(symbol);
  const std::string name = symbol.substr(open + 1, plus - open - 1);
  line.append(symbol, 0, open + 1).append(demangle(name.c_str())).append(symbol, plus, std::string::npos);
  return line;
}

}  // namespace

std::string vsprintf(const char* format, va_list args) {
  char buffer[128];
  va_list copy;
  // The first vsnprintf uses up args, so a second pass needs its own copy, taken beforehand.
  va_copy(copy, args);
  const int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
  if (n < 0) {
    va_end(copy);
    return std::string();
  }
  // n leaves out the closing NUL: 127 characters fit the 128-byte buffer, while 128 need the
  // second pass.
  if (static_cast<size_t>(n) < sizeof(buffer)) {
    va_end(copy);
    return std::string(buffer, static_cast<size_t>(n));
  }
  std::string out(static_cast<size_t>(n) + 1, '\0');
  const int m = std::vsnprintf(out.data(), out.size(), format, copy);
  va_end(copy);
  // Drops the byte that was added for the NUL; a failed second pass gives an empty string.
  out.resize(m < 0 ? 0 : std::min(static_cast<size_t>(m), out.size() - 1));
  return out;
}

std::string sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = vsprintf(format, args);
  va_end(args);
  return out;
}

Exception::~Exception() = default;

const char* Exception::what() const noexcept { return what_.c_str(); }

void Exception::updateErrParam(const std::string& key, const Json::Value& value) { error_params_[key] = value; }

// typeid of *this names the derived class, even when called through a base reference.
std::string Exception::getExceptionName() const { return demangle(typeid(*this).name()); }

// Naming the frames (a symbol table search per frame, then demangling) costs many times the walk
// itself, and most exceptions are caught without their trace ever being shown.
void Exception::_setBacktrace() {
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  if (count <= 0) return;
  frames_.assign(frames, frames + count);
  // Taken at the raise, so a trace read after a fork still names the process that raised.
  frames_pid_ = static_cast<unsigned>(::getpid());
}

// Resolves the names anew at each call. Returns no lines when no frames were stored or the symbol
// array could not be allocated.
std::vector<std::string> Exception::getBacktrace() const {
  std::vector<std::string> lines;
  if (frames_.empty()) return lines;
  const int count = static_cast<int>(frames_.size());
  // backtrace_symbols returns one block holding both pointers and texts, so freeing the array
  // frees the strings too.
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames_.data(), count), std::free);
  if (!symbols) return lines;
  lines.reserve(frames_.size());
  for (int i = 0; i < count; ++i) lines.push_back(frameLine(i, frames_pid_, symbols.get()[i]));
  return lines;
}

void Exception::dump() const {
  std::fprintf(stderr, "===== Exception Dump Start =====\n");
  std::fprintf(stderr, "Exception class: %s\n", getExceptionName().c_str());
  std::fprintf(stderr, "Exception what: %s\n", what_.c_str());
  for (const auto& line : getBacktrace()) std::fprintf(stderr, "%s\n", line.c_str());
  std::fprintf(stderr, "===== Exception Dump End =====\n");
}

// The back-trace is left out; dump and getBacktrace are the ways to see it.
Json::Value Exception::toJson() const {
  Json::Value json(Json::objectValue);
  json["name"] = getExceptionName();
  json["error_code"] = error_code_;
  json["error_params"] = error_params_;
  json["error_msg"] = what_;
  return json;
}

namespace detail {
// Exposed for the back-trace format tests only.
std::string formatFrameLine(int index, unsigned pid, const std::string& symbol) {
  return frameLine(index, pid, symbol);
}
}  // namespace detail

}  // namespace tolvkit::exception
