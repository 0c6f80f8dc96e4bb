#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "platform/CoreFoundation.h"

// The common base of every reference-counted platform object.
namespace cf::internal {

enum class Kind {
    String,
    Number,
    Boolean,
    Array,
    Dictionary,
    BlockBuffer,
    FormatDescription,
    SampleBuffer,
    PixelBuffer,
    CompressionSession,
    Event,
};

class Object {
public:
    explicit Object(Kind kind) : kind_(kind) {}
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    virtual ~Object() = default;

    Kind kind() const { return kind_; }
    void retain() const { refs_.fetch_add(1, std::memory_order_relaxed); }
    // True when this was the last reference.
    bool release() const { return refs_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
    long retainCount() const { return refs_.load(std::memory_order_relaxed); }
    // Constants live for the whole process.
    void makeImmortal() { immortal_ = true; }
    bool immortal() const { return immortal_; }

private:
    const Kind kind_;
    mutable std::atomic<long> refs_{1};
    bool immortal_ = false;
};

inline const Object* ToObject(TypeRef ref) {
    return static_cast<const Object*>(ref);
}

// The object behind ref when it is of that kind, else null.
template <class T>
T* Downcast(TypeRef ref, Kind kind) {
    const Object* obj = ToObject(ref);
    if (obj == nullptr || obj->kind() != kind) return nullptr;
    return const_cast<T*>(static_cast<const T*>(obj));
}

// Owns one reference; for the platform's own code.
template <class T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* adopted) : ptr_(adopted) {}
    Ref(const Ref& other) : ptr_(other.ptr_) { Retain(ptr_); }
    Ref(Ref&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    Ref& operator=(Ref other) {
        std::swap(ptr_, other.ptr_);
        return *this;
    }
    ~Ref() { Release(ptr_); }
    static Ref retained(T* ptr) {
        Retain(ptr);
        return Ref(ptr);
    }
    T* get() const { return ptr_; }
    T* operator->() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }
    T* leak() { return std::exchange(ptr_, nullptr); }

private:
    T* ptr_ = nullptr;
};

}  // namespace cf::internal

namespace cf {

class String final : public internal::Object {
public:
    explicit String(std::string text);
    const std::string text;
    const bool ascii;
};

class Number final : public internal::Object {
public:
    explicit Number(NumberType type, double real, int64_t integer)
        : Object(internal::Kind::Number), type(type), real(real), integer(integer) {}
    const NumberType type;
    const double real;
    const int64_t integer;
};

class Boolean final : public internal::Object {
public:
    explicit Boolean(bool value) : Object(internal::Kind::Boolean), value(value) {}
    const bool value;
};

class Array final : public internal::Object {
public:
    Array(const TypeRef* values, size_t count);
    ~Array() override;
    std::vector<TypeRef> values;
};

class Dictionary final : public internal::Object {
public:
    Dictionary() : Object(internal::Kind::Dictionary) {}
    ~Dictionary() override;
    std::vector<std::pair<std::string, TypeRef>> entries;  // few keys: a list is enough
};

}  // namespace cf
