// Ownership of a Win32 object that one function releases: a handle, a
// registry key. The object is released when the owner goes out of scope.
#pragma once

#include <windows.h>

template <typename Object, auto Free>
class UniqueObject {
 public:
  explicit UniqueObject(Object object = nullptr) : object_(object) {}
  ~UniqueObject() { Reset(); }
  UniqueObject(UniqueObject&& other) noexcept : object_(other.object_) {
    other.object_ = nullptr;
  }
  UniqueObject& operator=(UniqueObject&& other) noexcept {
    if (this != &other) {
      Reset(other.object_);
      other.object_ = nullptr;
    }
    return *this;
  }

  Object Get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Gives the object up without releasing it.
  Object Release() {
    const Object object = object_;
    object_ = nullptr;
    return object;
  }
  void Reset(Object object = nullptr) {
    if (object_ != nullptr) Free(object_);
    object_ = object;
  }

 private:
  Object object_;
};

using UniqueHandle = UniqueObject<HANDLE, CloseHandle>;
using UniqueKey = UniqueObject<HKEY, RegCloseKey>;
using UniqueSearch = UniqueObject<HANDLE, FindClose>;
