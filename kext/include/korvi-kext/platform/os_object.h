// The kernel's reference-counted object. A new object holds one reference, owned by its creator; retain adds
// one, release drops one and the last release calls free(), which subclasses extend to give back what they
// hold (ending with their base's free()). retain and release are thread-safe; free runs on the thread of the
// last release.
#pragma once

#include <atomic>

class OSObject {
 public:
  OSObject(const OSObject&) = delete;
  OSObject& operator=(const OSObject&) = delete;

  virtual void retain() const;
  virtual void release() const;
  int getRetainCount() const { return count_.load(std::memory_order_relaxed); }

 protected:
  OSObject() = default;
  virtual ~OSObject() = default;
  // Gives the object back; the base deletes it.
  virtual void free();

 private:
  mutable std::atomic<int> count_{1};
};

// Drops a reference held in a pointer for the scope of a call.
template <class T>
class OSReleaser {
 public:
  explicit OSReleaser(T* object) : object_(object) {}
  ~OSReleaser() {
    if (object_ != nullptr) object_->release();
  }
  OSReleaser(const OSReleaser&) = delete;
  OSReleaser& operator=(const OSReleaser&) = delete;
  T* get() const { return object_; }

 private:
  T* object_;
};
