#pragma once

// Included only by the Windows files of the platform modules.

#include <windows.h>

#include <string>
#include <utility>

namespace kestrabel {

// Owns one Windows handle and closes it once. INVALID_HANDLE_VALUE and null both mean none,
// as the calls that make handles use either.
class WindowsHandle {
public:
    WindowsHandle() = default;
    explicit WindowsHandle(HANDLE handle) : handle_(handle) {}
    ~WindowsHandle() { reset(); }
    WindowsHandle(WindowsHandle&& other) noexcept : handle_(other.release()) {}
    WindowsHandle& operator=(WindowsHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    WindowsHandle(const WindowsHandle&) = delete;
    WindowsHandle& operator=(const WindowsHandle&) = delete;

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
    void reset(HANDLE handle = INVALID_HANDLE_VALUE) {
        if (*this) CloseHandle(handle_);
        handle_ = handle;
    }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// The system's own sentence for an error code, without its closing line break.
std::string windows_error_text(DWORD code);

}  // namespace kestrabel
