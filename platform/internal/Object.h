/*
 * Gives every platform object a kind tag and an atomic reference count that starts at one for its
 * creator. Handles travel as untyped TypeRef, and Downcast checks the tag before turning one back
 * into a concrete class. Ref wraps one reference for internal code: it adopts a count on
 * construction and drops it on destruction. Of the cf value classes below, strings, numbers and
 * booleans have only const fields, while arrays and dictionaries keep mutable contents.
 */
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
    explicit Object(Kind kind) : objectKind(kind) {}
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    virtual ~Object() = default;

    Kind kind() const { return objectKind; }
    // Adding a reference needs no ordering, because the caller already holds one. Release uses
    // acquire-release, so whoever drops the last reference sees every earlier write before
    // destroying the object.
    void retain() const { refs.fetch_add(1, std::memory_order_relaxed); }
    // True when this was the last reference.
    bool release() const { return refs.fetch_sub(1, std::memory_order_acq_rel) == 1; }
    long retainCount() const { return refs.load(std::memory_order_relaxed); }
    // Constants live for the whole process.
    void makeImmortal() { isImmortal = true; }
    bool immortal() const { return isImmortal; }

private:
    const Kind objectKind;
    // Starts at one because the creator owns the first reference, which Ref(T*) adopts without a
    // retain.
    mutable std::atomic<long> refs{1};
    bool isImmortal = false;
};

inline const Object* ToObject(TypeRef ref) {
    return static_cast<const Object*>(ref);
}

// The object behind ref when it is of that kind, else null.
template <class T>
T* Downcast(TypeRef ref, Kind kind) {
    const Object* obj = ToObject(ref);
    if (obj == nullptr || obj->kind() != kind) return nullptr;
    // ToObject yields a const pointer; the const is removed so callers get the mutable type T.
    return const_cast<T*>(static_cast<const T*>(obj));
}

// Owns one reference; for the platform's own code.
template <class T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* adopted) : ptr(adopted) {}
    Ref(const Ref& other) : ptr(other.ptr) { Retain(ptr); }
    Ref(Ref&& other) noexcept : ptr(std::exchange(other.ptr, nullptr)) {}
    // Takes the other Ref by value, so copy and move both work, and the old pointer is released
    // when the parameter dies. Assigning a Ref to itself retains then releases, leaving the count
    // unchanged.
    Ref& operator=(Ref other) {
        std::swap(ptr, other.ptr);
        return *this;
    }
    ~Ref() { Release(ptr); }
    // For a pointer the caller does not own: it adds a reference before adopting, so the count
    // goes from n to n + 1.
    static Ref retained(T* ptr) {
        Retain(ptr);
        return Ref(ptr);
    }
    T* get() const { return ptr; }
    T* operator->() const { return ptr; }
    explicit operator bool() const { return ptr != nullptr; }
    // Hands the reference out without releasing it, leaving the Ref null.
    T* leak() { return std::exchange(ptr, nullptr); }

private:
    T* ptr = nullptr;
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
    // Lookups walk the list, so each one is linear in the number of keys.
    std::vector<std::pair<std::string, TypeRef>> entries;  // few keys: a list is enough
};

}  // namespace cf
