// A Windows HANDLE, closed when it goes out of scope.
#pragma once

#include <windows.h>

#include <utility>

namespace uidlist {

// Sole owner of its handle: it moves but does not copy, so no two objects close the same one.
// INVALID_HANDLE_VALUE marks the empty state.
class WindowsHandle {
 public:
  explicit WindowsHandle(HANDLE handle = INVALID_HANDLE_VALUE)
      : handle_(handle) {}
  WindowsHandle(WindowsHandle&& other) noexcept
      : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  WindowsHandle(const WindowsHandle&) = delete;
  WindowsHandle& operator=(const WindowsHandle&) = delete;
  WindowsHandle& operator=(WindowsHandle&& other) noexcept {
    // Without this test a move onto itself would close the handle it is meant to keep.
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  ~WindowsHandle() { close(); }

  [[nodiscard]] HANDLE get() const { return handle_; }
  [[nodiscard]] bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  // The member is emptied before the call, so closing again, or destruction afterwards, does
  // nothing.
  void close() {
    if (valid()) ::CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE));
  }

 private:
  HANDLE handle_;
};

}  // namespace uidlist
