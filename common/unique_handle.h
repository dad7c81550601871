#pragma once
// Move-only owners of Win32 handles, module handles and COM pointers, so that no early
// return leaks one. Each kind of handle names its "invalid" value and its close call in
// a small traits struct.

#include <windows.h>
#include <unknwn.h>

#include <utility>

namespace qv {

template <typename Traits>
class UniqueResource {
public:
    using Value = typename Traits::Value;

    UniqueResource() = default;
    explicit UniqueResource(Value value) : value_(value) {}
    UniqueResource(const UniqueResource&) = delete;
    UniqueResource& operator=(const UniqueResource&) = delete;
    UniqueResource(UniqueResource&& other) noexcept : value_(other.release()) {}
    UniqueResource& operator=(UniqueResource&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~UniqueResource() { reset(); }

    bool valid() const { return Traits::isValid(value_); }
    explicit operator bool() const { return valid(); }
    Value get() const { return value_; }
    Value release() { return std::exchange(value_, Traits::invalid()); }
    void reset(Value value = Traits::invalid()) {
        if (valid()) Traits::close(value_);
        value_ = value;
    }

private:
    Value value_ = Traits::invalid();
};

// CreateFile fails with INVALID_HANDLE_VALUE, most other calls with null: both count as
// invalid, and the owner starts out null.
struct KernelHandleTraits {
    using Value = HANDLE;
    static Value invalid() { return nullptr; }
    static bool isValid(Value value) { return value != nullptr && value != INVALID_HANDLE_VALUE; }
    static void close(Value value) { CloseHandle(value); }
};
using UniqueHandle = UniqueResource<KernelHandleTraits>;

struct ModuleTraits {
    using Value = HMODULE;
    static Value invalid() { return nullptr; }
    static bool isValid(Value value) { return value != nullptr; }
    static void close(Value value) { FreeLibrary(value); }
};
using UniqueModule = UniqueResource<ModuleTraits>;

struct FileMappingViewTraits {
    using Value = void*;
    static Value invalid() { return nullptr; }
    static bool isValid(Value value) { return value != nullptr; }
    static void close(Value value) { UnmapViewOfFile(value); }
};
using UniqueMappedView = UniqueResource<FileMappingViewTraits>;

// Owns one reference of a COM interface.
template <typename Interface>
class ComPtr {
public:
    ComPtr() = default;
    explicit ComPtr(Interface* pointer) : pointer_(pointer) {}
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ComPtr(ComPtr&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
    ComPtr& operator=(ComPtr&& other) noexcept {
        if (this != &other) reset(std::exchange(other.pointer_, nullptr));
        return *this;
    }
    ~ComPtr() { reset(); }

    Interface* get() const { return pointer_; }
    Interface* operator->() const { return pointer_; }
    explicit operator bool() const { return pointer_ != nullptr; }
    // For calls that hand out a new reference through an out-parameter.
    Interface** put() {
        reset();
        return &pointer_;
    }
    void** putVoid() { return reinterpret_cast<void**>(put()); }
    void reset(Interface* pointer = nullptr) {
        if (pointer_) pointer_->Release();
        pointer_ = pointer;
    }

private:
    Interface* pointer_ = nullptr;
};

}  // namespace qv
