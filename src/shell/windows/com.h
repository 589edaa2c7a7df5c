// COM on our side of WebView2: ComPtr owns every interface we hold; Handler makes
// a completion or event handler object of a lambda (mingw-w64 has WRL's ComPtr
// but not its Callback).
#pragma once

#include <windows.h>
#include <wrl/client.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "common/windows/system_error.h"

namespace tarvio::shell::win {

using Microsoft::WRL::ComPtr;

// The reference count of a COM object of ours that implements `Interfaces`; it
// deletes itself with the last reference. Made with one reference held.
template <typename... Interfaces>
class ComObject : public Interfaces... {
public:
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --m_refs;
        if (left == 0) {
            delete this;
        }
        return left;
    }

protected:
    virtual ~ComObject() = default;

    // QueryInterface's answer for interface I of this object.
    template <typename I>
    HRESULT give(I* self, void** out) {
        *out = self;
        AddRef();
        return S_OK;
    }
    static HRESULT refuse(void** out) {
        *out = nullptr;
        return E_NOINTERFACE;
    }

private:
    std::atomic<ULONG> m_refs{1};
};

// One COM object of interface I (identified by iid) whose Invoke runs `fn`.
template <typename I, const IID& iid, typename Signature = decltype(&I::Invoke)>
class Handler;

template <typename I, const IID& iid, typename C, typename... Args>
class Handler<I, iid, HRESULT (STDMETHODCALLTYPE C::*)(Args...)> final : public ComObject<I> {
public:
    using Fn = std::function<HRESULT(Args...)>;

    static ComPtr<I> make(Fn fn) {
        ComPtr<I> handler;
        handler.Attach(new Handler(std::move(fn)));  // holds the first reference
        return handler;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid)) {
            return this->give(static_cast<I*>(this), out);
        }
        return this->refuse(out);
    }
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return m_fn(args...); }

private:
    explicit Handler(Fn fn) : m_fn(std::move(fn)) {}

    Fn m_fn;
};

// A text that COM gave us, freed with CoTaskMemFree.
class CoText {
public:
    CoText() = default;
    ~CoText() { CoTaskMemFree(m_text); }
    CoText(const CoText&) = delete;
    CoText& operator=(const CoText&) = delete;
    LPWSTR* put() { return &m_text; }
    std::string utf8() const { return m_text ? windows::to_utf8(m_text) : std::string(); }

private:
    LPWSTR m_text = nullptr;
};

// A copy for COM to free: what a property getter hands out.
LPWSTR co_copy(std::wstring_view text);

// "{context}: {system text} (HRESULT 0x...)".
std::string hresult_text(HRESULT hr);

}  // namespace tarvio::shell::win
