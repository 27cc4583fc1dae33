// An ordered array of objects that holds one reference to each. Not thread-safe: its owner locks it.
#pragma once

#include <korvi-kext/platform/os_object.h>

#include <cstdint>
#include <vector>

class OSArray : public OSObject {
 public:
  static OSArray* withCapacity(uint32_t capacity);
  uint32_t getCount() const { return static_cast<uint32_t>(objects_.size()); }
  // The object at `index` (the array keeps its reference), or nullptr past the end.
  OSObject* getObject(uint32_t index) const { return index < objects_.size() ? objects_[index] : nullptr; }
  // Appends `object` and retains it; false (nothing retained) for nullptr.
  bool setObject(OSObject* object);
  // Removes the object at `index` and drops the array's reference; nothing past the end.
  void removeObject(uint32_t index);
  void flushCollection();

 protected:
  void free() override;

 private:
  OSArray() = default;
  std::vector<OSObject*> objects_;
};
