#include <korvi-daemon/utility/pobject.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

const PObject PObject::empty_object;
const PObject::map_type PObject::empty_map;
const PObject::array_type PObject::empty_array;
const PObject::binary_type PObject::empty_binary;
const PObject::binary_ex_type PObject::empty_binary_ex;
const PObject::buffer_type PObject::empty_buffer;

void PObject::binary_type::clear() {
  offset = 0;
  length = 0;
  path.clear();
}

void PObject::binary_ex_type::clear() {
  path.clear();
  offset = 0;
  length = 0;
  hash_algo.clear();
  send_hash.clear();
  recv_hash.clear();
}

PObject::buffer_type::buffer_type(const buffer_type& other) {
  if (other.size_ > 0 && assign(other.data_, other.size_) != 0) throw std::bad_alloc();
}

PObject::buffer_type& PObject::buffer_type::operator=(const buffer_type& other) {
  if (this != &other) assign(other.data_, other.size_);
  return *this;
}

PObject::buffer_type::~buffer_type() { std::free(data_); }

int PObject::buffer_type::assign(const void* bytes, uint32_t n) {
  if (realloc_data(n) != 0) return -1;
  if (data_ != nullptr) std::memset(data_, 0, capacity_);
  size_ = 0;
  if (n > 0) std::memcpy(data_, bytes, n);
  size_ = n;
  return 0;
}

int PObject::buffer_type::realloc_data(uint32_t n) {
  if (capacity_ >= n && n >= capacity_ / 2) return 0;
  if (n == 0) {
    std::free(data_);
    data_ = nullptr;
    capacity_ = 0;
    return 0;
  }
  void* block = std::realloc(data_, n);
  if (block == nullptr) return -1;
  data_ = static_cast<uint8_t*>(block);
  capacity_ = n;
  return 0;
}

void PObject::buffer_type::clear() {
  if (data_ == nullptr) return;
  std::memset(data_, 0, capacity_);
  size_ = 0;
}

namespace {

template <class T>
void destroy(void* value) {
  delete static_cast<T*>(value);
}

void release(int32_t kind, void* value) {
  switch (kind) {
    case PObject::kArray: destroy<PObject::array_type>(value); break;
    case PObject::kMap: destroy<PObject::map_type>(value); break;
    case PObject::kInteger: destroy<uint64_t>(value); break;
    case PObject::kString: destroy<std::string>(value); break;
    case PObject::kBinary: destroy<PObject::binary_type>(value); break;
    case PObject::kBinaryEx: destroy<PObject::binary_ex_type>(value); break;
    case PObject::kBuffer: destroy<PObject::buffer_type>(value); break;
    default: break;
  }
}

template <class T>
const T& held(const void* value) {
  return *static_cast<const T*>(value);
}

}  // namespace

PObject::PObject(const PObject& other) { copy(other); }

PObject::PObject(PObject&& other) noexcept { swap(other); }

PObject::PObject(const char* text) { *this = text; }

PObject::PObject(const std::string& text) { *this = text; }

PObject::PObject(const buffer_type& buffer) { *this = buffer; }

PObject::PObject(uint64_t value) { *this = value; }

PObject::~PObject() { clear(); }

void PObject::install(int32_t kind, void* value) noexcept {
  release(kind_, value_);
  kind_ = kind;
  value_ = value;
}

template <class T>
PObject& PObject::hold(const T& value) {
  install(type_trait<T>::value, new T(value));
  return *this;
}

PObject& PObject::operator=(const PObject& other) {
  if (this != &other) copy(other);
  return *this;
}

PObject& PObject::operator=(PObject&& other) noexcept {
  if (this != &other) {
    PObject taken;
    taken.swap(other);
    swap(taken);
  }
  return *this;
}

PObject& PObject::operator=(const std::string& text) { return hold(text); }

PObject& PObject::operator=(const char* text) { return *this = std::string(text); }

PObject& PObject::operator=(uint64_t value) { return hold(value); }

PObject& PObject::operator=(int32_t value) { return *this = static_cast<uint64_t>(static_cast<int64_t>(value)); }

PObject& PObject::operator=(uint32_t value) { return *this = static_cast<uint64_t>(value); }

PObject& PObject::operator=(bool value) { return *this = static_cast<uint64_t>(value ? 1 : 0); }

PObject& PObject::operator=(int64_t value) { return *this = static_cast<uint64_t>(value); }

PObject& PObject::operator=(const map_type& value) { return hold(value); }

PObject& PObject::operator=(const array_type& value) { return hold(value); }

PObject& PObject::operator=(const binary_type& value) { return hold(value); }

PObject& PObject::operator=(const binary_ex_type& value) { return hold(value); }

PObject& PObject::operator=(const buffer_type& value) { return hold(value); }

void PObject::copy(const PObject& other) {
  if (this == &other) return;
  switch (other.kind_) {
    case kArray: *this = held<array_type>(other.value_); break;
    case kMap: *this = held<map_type>(other.value_); break;
    case kInteger: *this = held<uint64_t>(other.value_); break;
    case kString: *this = held<std::string>(other.value_); break;
    case kBinary: *this = held<binary_type>(other.value_); break;
    case kBinaryEx: *this = held<binary_ex_type>(other.value_); break;
    case kBuffer: *this = held<buffer_type>(other.value_); break;
    default: clear(); break;
  }
}

void PObject::clear() { install(kNull, nullptr); }

void PObject::swap(PObject& other) noexcept {
  std::swap(kind_, other.kind_);
  std::swap(value_, other.value_);
}

bool PObject::isEmpty() const {
  switch (kind_) {
    case kNull: return true;
    case kInteger: return false;
    case kString: return held<std::string>(value_).empty();
    case kMap: return held<map_type>(value_).empty();
    case kArray: return held<array_type>(value_).empty();
    case kBinary: return held<binary_type>(value_).empty();
    case kBinaryEx: return held<binary_ex_type>(value_).empty();
    case kBuffer: return held<buffer_type>(value_).empty();
    default: return true;
  }
}

const PObject::map_type& PObject::asMap() const { return isMap() ? held<map_type>(value_) : empty_map; }
const PObject::array_type& PObject::asArray() const { return isArray() ? held<array_type>(value_) : empty_array; }
const PObject::binary_type& PObject::asBinary() const { return isBinary() ? held<binary_type>(value_) : empty_binary; }
const PObject::binary_ex_type& PObject::asBinaryEx() const {
  return isBinaryEx() ? held<binary_ex_type>(value_) : empty_binary_ex;
}
const PObject::buffer_type& PObject::asBuffer() const { return isBuffer() ? held<buffer_type>(value_) : empty_buffer; }

template <class T>
T& PObject::reshape() {
  if (kind_ != type_trait<T>::value) install(type_trait<T>::value, new T());
  return *static_cast<T*>(value_);
}

PObject::map_type& PObject::asMap() { return reshape<map_type>(); }
PObject::array_type& PObject::asArray() { return reshape<array_type>(); }
PObject::binary_type& PObject::asBinary() { return reshape<binary_type>(); }
PObject::binary_ex_type& PObject::asBinaryEx() { return reshape<binary_ex_type>(); }
PObject::buffer_type& PObject::asBuffer() { return reshape<buffer_type>(); }

std::string PObject::asString() const {
  if (isString()) return held<std::string>(value_);
  if (isInteger()) return std::to_string(static_cast<uint32_t>(held<uint64_t>(value_)));
  return "";
}

uint64_t PObject::asUInt64() const { return isInteger() ? held<uint64_t>(value_) : 0; }
uint64_t PObject::asInteger() const { return asUInt64(); }
int64_t PObject::asInt64() const { return static_cast<int64_t>(asUInt64()); }
uint32_t PObject::asUInt32() const { return static_cast<uint32_t>(asUInt64()); }
int32_t PObject::asInt32() const { return static_cast<int32_t>(asUInt64()); }
uint16_t PObject::asUInt16() const { return static_cast<uint16_t>(asUInt64()); }
int16_t PObject::asInt16() const { return static_cast<int16_t>(asUInt64()); }
uint8_t PObject::asUInt8() const { return static_cast<uint8_t>(asUInt64()); }
int8_t PObject::asInt8() const { return static_cast<int8_t>(asUInt64()); }

bool PObject::asBool() const { return isInteger() ? asUInt64() != 0 : !isEmpty(); }

std::vector<std::string> PObject::getMembers() const {
  std::vector<std::string> keys;
  for (const auto& member : asMap()) keys.push_back(member.first);
  return keys;
}

bool PObject::hasMember(const std::string& key) const { return isMap() && asMap().count(key) > 0; }

const PObject& PObject::operator[](const std::string& key) const {
  const map_type& map = asMap();
  const auto it = map.find(key);
  return it == map.end() ? empty_object : it->second;
}

PObject& PObject::operator[](const std::string& key) { return asMap()[key]; }

const PObject& PObject::operator[](size_t n) const {
  if (isArray() && n < asArray().size()) return asArray()[n];
  if (isMap() && n < asMap().size()) return std::next(asMap().begin(), static_cast<std::ptrdiff_t>(n))->second;
  return empty_object;
}

PObject& PObject::operator[](size_t n) {
  if (isArray() && n < asArray().size()) return asArray()[n];
  if (isMap() && n < asMap().size()) return std::next(asMap().begin(), static_cast<std::ptrdiff_t>(n))->second;
  throw std::out_of_range("out_of_range: PObject::operator[]");
}

namespace {

void quoted(std::string& out, const std::string& text) {
  out += '"';
  out += text;
  out += '"';
}

void member(std::string& out, const char* name, const std::string& printed, bool first) {
  if (!first) out += ", ";
  out += '"';
  out += name;
  out += "\": ";
  out += printed;
}

std::string inQuotes(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

void PObject::print(std::string& out, bool escape) const {
  switch (kind_) {
    case kString: {
      const auto& text = held<std::string>(value_);
      quoted(out, escape ? EscapeJsonString(text) : text);
      break;
    }
    case kInteger: out += std::to_string(held<uint64_t>(value_)); break;
    case kBinary: {
      const auto& b = held<binary_type>(value_);
      out += '{';
      member(out, "offset", std::to_string(b.offset), true);
      member(out, "length", std::to_string(b.length), false);
      member(out, "path", inQuotes(b.path), false);
      out += '}';
      break;
    }
    case kBinaryEx: {
      const auto& b = held<binary_ex_type>(value_);
      out += '{';
      member(out, "offset", std::to_string(b.offset), true);
      member(out, "length", std::to_string(b.length), false);
      member(out, "path", inQuotes(b.path), false);
      member(out, "send_hash", inQuotes(b.send_hash), false);
      member(out, "recv_hash", inQuotes(b.recv_hash), false);
      member(out, "hash_algo", inQuotes(b.hash_algo), false);
      out += '}';
      break;
    }
    case kBuffer:
      out += '{';
      member(out, "data_length", std::to_string(held<buffer_type>(value_).size()), true);
      out += '}';
      break;
    case kMap: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : held<map_type>(value_)) {
        if (!first) out += ", ";
        first = false;
        quoted(out, key);
        out += ": ";
        value.print(out, escape);
      }
      out += '}';
      break;
    }
    case kArray: {
      out += '[';
      bool first = true;
      for (const auto& element : held<array_type>(value_)) {
        if (!first) out += ", ";
        first = false;
        element.print(out, escape);
      }
      out += ']';
      break;
    }
    default: out += "null"; break;
  }
}

std::string PObject::toString() const {
  std::string out;
  print(out, false);
  return out;
}

std::string PObject::toJsonString() const {
  std::string out;
  print(out, true);
  return out;
}

std::string PObject::toPrettyString() const {
  const std::string line = toString();
  std::string out = "\n";
  int depth = 0;
  bool inString = false;
  const auto newLine = [&out](int d) {
    out += '\n';
    out.append(static_cast<size_t>(d < 0 ? 0 : d) * 4, ' ');
  };
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      inString = !inString;
      out += c;
      continue;
    }
    if (inString) {
      out += c;
      continue;
    }
    if (c == ' ') continue;
    if (c == '}' || c == ']') newLine(--depth);
    out += c;
    if (c == '{' || c == '[') {
      if (i + 1 < line.size() && (line[i + 1] == '}' || line[i + 1] == ']')) {
        out += line[++i];
      } else {
        newLine(++depth);
      }
    } else if (c == ',') {
      newLine(depth);
    } else if (c == ':') {
      out += ' ';
    }
  }
  return out;
}

std::string PObject::EscapeJsonString(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char code[8];
          std::snprintf(code, sizeof(code), "\\u%04X", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += code;
        } else {
          out += c;
        }
    }
  }
  return out;
}
