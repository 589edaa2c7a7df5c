// Windows homes only: the owner of a Win32 kernel object's HANDLE (a file, an
// event, a mutex), closed with CloseHandle when it goes. Both of the values that
// Win32 calls return for "no handle" (nullptr from CreateEvent and CreateMutex,
// INVALID_HANDLE_VALUE from CreateFile) count as empty.
//
//   windows::Handle file(::CreateFileW(...));
//   if (!file.valid()) return windows::last_error().context("opening " + name);
//   ::WriteFile(file.get(), ...);
#pragma once

#include <windows.h>

#include <utility>

namespace tarvio::windows {

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : m_handle(handle) {}
    ~Handle() { close(); }
    Handle(Handle&& other) noexcept : m_handle(other.release()) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            close();
            m_handle = other.release();
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    bool valid() const { return m_handle != INVALID_HANDLE_VALUE && m_handle != nullptr; }
    HANDLE get() const { return m_handle; }
    // Hands the handle over; this owner is empty afterwards.
    HANDLE release() { return std::exchange(m_handle, INVALID_HANDLE_VALUE); }
    // Closes now; false when the close failed (for a file, a delayed write error).
    bool close() {
        return valid() ? ::CloseHandle(std::exchange(m_handle, INVALID_HANDLE_VALUE)) != 0 : true;
    }

private:
    HANDLE m_handle = INVALID_HANDLE_VALUE;
};

}  // namespace tarvio::windows
