// PObject: a self-contained variant value (null, array, map, integer, string and three records
// that describe file data) with one-line and indented text printers. A PObject owns its held
// value exclusively and copies are deep. No locking: one object is used by one thread at a time;
// the shared empty constants are only read.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

class PObject {
 public:
  enum Kind : int32_t {
    kNull = 0,
    kArray = 1,
    kMap = 2,
    kInteger = 3,
    kString = 4,
    kBinary = 5,
    kBinaryEx = 6,
    kBuffer = 7,
  };

  using array_type = std::vector<PObject>;
  using map_type = std::map<std::string, PObject>;

  // A range of a file; empty when `path` is.
  struct binary_type {
    uint64_t offset = 0;
    uint64_t length = 0;
    std::string path;

    bool empty() const { return path.empty(); }
    void clear();
  };

  // A range of a file with its hashes; empty when `path` is.
  struct binary_ex_type {
    std::string path;
    uint64_t offset = 0;
    uint64_t length = 0;
    std::string hash_algo;
    std::string send_hash;
    std::string recv_hash;

    bool empty() const { return path.empty(); }
    void clear();
  };

  // An owned block of bytes from the C allocator.
  class buffer_type {
   public:
    buffer_type() = default;
    buffer_type(const buffer_type& other);
    buffer_type& operator=(const buffer_type& other);
    ~buffer_type();

    // Makes room with realloc_data (-1, nothing changed, when that fails), zero-fills the old
    // block, then copies the n bytes in: 0.
    int assign(const void* bytes, uint32_t n);
    // Keeps the block when capacity >= n >= capacity / 2; otherwise resizes it to exactly n
    // bytes (so it shrinks when less than half would be used). -1 keeps block and capacity.
    int realloc_data(uint32_t n);
    // Zero-fills the block and sets the size to 0.
    void clear();
    bool empty() const { return size_ == 0; }

    uint32_t size() const { return size_; }
    uint32_t capacity() const { return capacity_; }
    const uint8_t* data() const { return data_; }

   private:
    uint32_t size_ = 0;
    uint32_t capacity_ = 0;
    uint8_t* data_ = nullptr;
  };

  // The kind number of a held value's type.
  template <class T>
  struct type_trait;

  static const PObject empty_object;
  static const map_type empty_map;
  static const array_type empty_array;
  static const binary_type empty_binary;
  static const binary_ex_type empty_binary_ex;
  static const buffer_type empty_buffer;

  PObject() = default;
  PObject(const PObject& other);
  PObject(PObject&& other) noexcept;
  PObject(const char* text);
  PObject(const std::string& text);
  PObject(const buffer_type& buffer);
  PObject(uint64_t value);
  ~PObject();

  // Typed assignments build the new value before releasing the old one, so a value may be
  // assigned a part of itself.
  PObject& operator=(const PObject& other);
  PObject& operator=(PObject&& other) noexcept;
  PObject& operator=(const std::string& text);
  PObject& operator=(const char* text);
  PObject& operator=(uint64_t value);
  PObject& operator=(int32_t value);  // sign-extended: -1 is held as 2^64 - 1
  PObject& operator=(uint32_t value);
  PObject& operator=(bool value);
  PObject& operator=(int64_t value);  // its bit pattern
  PObject& operator=(const map_type& value);
  PObject& operator=(const array_type& value);
  PObject& operator=(const binary_type& value);
  PObject& operator=(const binary_ex_type& value);
  PObject& operator=(const buffer_type& value);

  // Deep copy of `other` in place of the current value.
  void copy(const PObject& other);
  void clear();
  void swap(PObject& other) noexcept;

  int32_t kind() const { return kind_; }
  bool isNull() const { return value_ == nullptr; }
  bool isInteger() const { return kind_ == kInteger; }
  bool isString() const { return kind_ == kString; }
  bool isMap() const { return kind_ == kMap; }
  bool isArray() const { return kind_ == kArray; }
  bool isBinary() const { return kind_ == kBinary; }
  bool isBinaryEx() const { return kind_ == kBinaryEx; }
  bool isBuffer() const { return kind_ == kBuffer; }
  bool isContainer() const { return isArray() || isMap() || isBinaryEx(); }
  bool isPrimitive() const { return isString() || isInteger() || isBinary() || isBuffer(); }
  // Null: true; integer: false; otherwise whether the text, container or record is empty.
  bool isEmpty() const;

  // The held value when the kind matches, else the shared empty constant.
  const map_type& asMap() const;
  const array_type& asArray() const;
  const binary_type& asBinary() const;
  const binary_ex_type& asBinaryEx() const;
  const buffer_type& asBuffer() const;
  // Turn a value of another kind into an empty value of the wanted kind first.
  map_type& asMap();
  array_type& asArray();
  binary_type& asBinary();
  binary_ex_type& asBinaryEx();
  buffer_type& asBuffer();

  // A string's text; an integer's low 32 bits in unsigned decimal; "" otherwise.
  std::string asString() const;
  // An integer's value (0 for every other kind), cut to the width of the name.
  uint64_t asUInt64() const;
  uint64_t asInteger() const;
  int64_t asInt64() const;
  uint32_t asUInt32() const;
  int32_t asInt32() const;
  uint16_t asUInt16() const;
  int16_t asInt16() const;
  uint8_t asUInt8() const;
  int8_t asInt8() const;
  // An integer: non-zero; anything else: !isEmpty().
  bool asBool() const;

  // A map's keys in key order; empty for every other kind.
  std::vector<std::string> getMembers() const;
  bool hasMember(const std::string& key) const;

  // The member, or empty_object when this is no map holding the key.
  const PObject& operator[](const std::string& key) const;
  // Replaces a non-map by an empty map, then returns the member (created null when missing).
  PObject& operator[](const std::string& key);
  // The n-th element of an array or the n-th member (key order) of a map; empty_object when
  // out of range.
  const PObject& operator[](size_t n) const;
  // The same; out of range throws std::out_of_range "out_of_range: PObject::operator[]".
  PObject& operator[](size_t n);

  // One line, strings unescaped.
  std::string toString() const;
  // One line, strings escaped with EscapeJsonString (keys and record texts never are).
  std::string toJsonString() const;
  // toString re-indented by four blanks per level, starting with a line feed.
  std::string toPrettyString() const;
  static std::string EscapeJsonString(const std::string& text);

 private:
  // Installs a value of kind `kind`, releasing the previous one after it was built.
  void install(int32_t kind, void* value) noexcept;
  void print(std::string& out, bool escape) const;
  template <class T>
  T& reshape();
  template <class T>
  PObject& hold(const T& value);

  int32_t kind_ = kNull;
  void* value_ = nullptr;
};

template <>
struct PObject::type_trait<PObject::array_type> : std::integral_constant<int32_t, kArray> {};
template <>
struct PObject::type_trait<PObject::map_type> : std::integral_constant<int32_t, kMap> {};
template <>
struct PObject::type_trait<uint64_t> : std::integral_constant<int32_t, kInteger> {};
template <>
struct PObject::type_trait<std::string> : std::integral_constant<int32_t, kString> {};
template <>
struct PObject::type_trait<PObject::binary_type> : std::integral_constant<int32_t, kBinary> {};
template <>
struct PObject::type_trait<PObject::binary_ex_type> : std::integral_constant<int32_t, kBinaryEx> {};
template <>
struct PObject::type_trait<PObject::buffer_type> : std::integral_constant<int32_t, kBuffer> {};
