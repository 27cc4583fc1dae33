#include <korvi-kext/platform/os_array.h>
#include <korvi-kext/platform/os_object.h>
#include <korvi-kext/platform/os_string.h>

#include <new>

void OSObject::retain() const { count_.fetch_add(1, std::memory_order_relaxed); }

void OSObject::release() const {
  if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) const_cast<OSObject*>(this)->free();
}

void OSObject::free() { delete this; }

OSString* OSString::withCString(const char* text) {
  if (text == nullptr) return nullptr;
  return new (std::nothrow) OSString(text);
}

OSArray* OSArray::withCapacity(uint32_t capacity) {
  auto* array = new (std::nothrow) OSArray();
  if (array != nullptr) array->objects_.reserve(capacity);
  return array;
}

bool OSArray::setObject(OSObject* object) {
  if (object == nullptr) return false;
  object->retain();
  objects_.push_back(object);
  return true;
}

void OSArray::removeObject(uint32_t index) {
  if (index >= objects_.size()) return;
  OSObject* object = objects_[index];
  objects_.erase(objects_.begin() + index);
  object->release();
}

void OSArray::flushCollection() {
  while (!objects_.empty()) removeObject(getCount() - 1);
}

void OSArray::free() {
  flushCollection();
  OSObject::free();
}
