/*
 * Implements a small reference-counted object model of strings, numbers, booleans, arrays and
 * dictionaries built on internal::Object. Retain and Release manage lifetimes, and the As casts
 * check the kind tag before downcasting. Containers retain what they hold and release it in their
 * destructors. Immortal objects, such as the boolean constants, ignore Release. Most accessors
 * accept null and return zero, null or false. Numbers keep both a double and an int64 form;
 * NumberGetValue converts between them and reports whether the conversion was exact.
 */
#include "platform/CoreFoundation.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/internal/Object.h"

namespace cf {

using internal::Kind;

String::String(std::string str)
    : Object(Kind::String), text(std::move(str)), ascii([this] {
          for (unsigned char c : text)
              if (c >= 0x80) return false;
          return true;
      }()) {}

Array::Array(const TypeRef* list, size_t count) : Object(Kind::Array) {
    values.reserve(count);
    // Each element is retained, and Retain passes null through, so null entries are stored as they
    // are.
    for (size_t i = 0; i < count; ++i) values.push_back(Retain(list[i]));
}

Array::~Array() {
    for (TypeRef value : values) Release(value);
}

Dictionary::~Dictionary() {
    for (auto& entry : entries) Release(entry.second);
}

TypeRef Retain(TypeRef obj) {
    if (obj != nullptr) internal::ToObject(obj)->retain();
    return obj;
}

void Release(TypeRef obj) {
    const internal::Object* object = internal::ToObject(obj);
    // Null and immortal objects are left alone. The object is deleted when release reports that
    // the last reference is gone.
    if (object == nullptr || object->immortal()) return;
    if (object->release()) delete object;
}

long GetRetainCount(TypeRef obj) {
    return obj == nullptr ? 0 : internal::ToObject(obj)->retainCount();
}

StringRef AsString(TypeRef obj) {
    return internal::Downcast<const String>(obj, Kind::String);
}
NumberRef AsNumber(TypeRef obj) {
    return internal::Downcast<const Number>(obj, Kind::Number);
}
BooleanRef AsBoolean(TypeRef obj) {
    return internal::Downcast<const Boolean>(obj, Kind::Boolean);
}
ArrayRef AsArray(TypeRef obj) {
    return internal::Downcast<const Array>(obj, Kind::Array);
}
DictionaryRef AsDictionary(TypeRef obj) {
    return internal::Downcast<const Dictionary>(obj, Kind::Dictionary);
}

StringRef StringCreateWithUTF8(const char* text) {
    return text == nullptr ? nullptr : new String(text);
}

const char* StringGetCStringPtr(StringRef str) {
    // Points into the string's own storage and is given only for ASCII text; other text yields
    // null.
    return str != nullptr && str->ascii ? str->text.c_str() : nullptr;
}

bool StringGetCString(StringRef str, char* buffer, size_t capacity) {
    if (buffer == nullptr || capacity == 0) return false;
    buffer[0] = '\0';
    // The buffer needs room for the text plus its terminator, so "abc" needs capacity 4. On
    // failure the buffer holds an empty string.
    if (str == nullptr || str->text.size() + 1 > capacity) return false;
    std::memcpy(buffer, str->text.c_str(), str->text.size() + 1);
    return true;
}

size_t StringGetLength(StringRef str) {
    // A length in bytes, not characters.
    return str == nullptr ? 0 : str->text.size();
}

NumberRef NumberCreateSInt32(int32_t value) {
    return new Number(NumberType::SInt32, value, value);
}
NumberRef NumberCreateSInt64(int64_t value) {
    // Values beyond 2^53 lose precision in the double form; NumberGetValue's Float64 case reports
    // that as inexact.
    return new Number(NumberType::SInt64, double(value), value);
}
NumberRef NumberCreateFloat32(float value) {
    // The integer form is truncated toward zero, so -2.7 becomes -2.
    return new Number(NumberType::Float32, value, int64_t(std::trunc(value)));
}
NumberRef NumberCreateFloat64(double value) {
    return new Number(NumberType::Float64, value, int64_t(std::trunc(value)));
}

namespace {

template <class T>
bool StoreInteger(const Number& num, void* out) {
    constexpr double kLow = double(std::numeric_limits<T>::min());  // -2^(n-1), exact
    T value;
    bool exact;
    if (num.type == NumberType::Float32 || num.type == NumberType::Float64) {
        const double whole = std::trunc(num.real);
        const bool inRange = whole >= kLow && whole < -kLow;  // false for NaN
        // For int32, 3e9 is out of range, so it clamps to 2147483647 and reports false. -2.5 gives
        // -2, which is in range but inexact.
        value = inRange             ? T(whole)
                : std::isnan(whole) ? T(0)
                : whole < 0         ? std::numeric_limits<T>::min()
                                    : std::numeric_limits<T>::max();
        exact = inRange && whole == num.real;
    } else {
        // Integer-typed numbers use their exact int64 form: 5000000000 into int32 clamps to the
        // maximum and reports false.
        exact = num.integer >= std::numeric_limits<T>::min() && num.integer <= std::numeric_limits<T>::max();
        value = exact             ? T(num.integer)
                : num.integer < 0 ? std::numeric_limits<T>::min()
                                  : std::numeric_limits<T>::max();
    }
    std::memcpy(out, &value, sizeof value);
    return exact;
}

}  // namespace

bool NumberGetValue(NumberRef num, NumberType type, void* valueOut) {
    if (num == nullptr || valueOut == nullptr) return false;
    switch (type) {
        case NumberType::SInt32:
            return StoreInteger<int32_t>(*num, valueOut);
        case NumberType::SInt64:
            return StoreInteger<int64_t>(*num, valueOut);
        case NumberType::Float32: {
            float value = float(num->real);
            std::memcpy(valueOut, &value, sizeof value);
            // Exact only if the value survives the round trip through float: 0.5 does, 0.1 does
            // not.
            return double(value) == num->real;
        }
        case NumberType::Float64: {
            double value = num->real;
            std::memcpy(valueOut, &value, sizeof value);
            // Only SInt64 values can lose precision in a double: 2^53+1 is held as 2^53, so the
            // check returns false.
            return num->type != NumberType::SInt64 || int64_t(value) == num->integer;
        }
    }
    return false;
}

namespace {
const Boolean* MakeConstant(bool value) {
    auto* b = new Boolean(value);
    b->makeImmortal();
    return b;
}
}  // namespace

const BooleanRef kBooleanTrue = MakeConstant(true);
const BooleanRef kBooleanFalse = MakeConstant(false);

bool BooleanGetValue(BooleanRef b) {
    return b != nullptr && b->value;
}

ArrayRef ArrayCreate(const TypeRef* values, size_t count) {
    // A null list with zero count makes an empty array.
    if (values == nullptr && count > 0) return nullptr;
    return new Array(values, count);
}

size_t ArrayGetCount(ArrayRef array) {
    return array == nullptr ? 0 : array->values.size();
}

TypeRef ArrayGetValueAtIndex(ArrayRef array, size_t index) {
    if (array == nullptr || index >= array->values.size()) return nullptr;
    return array->values[index];
}

MutableDictionaryRef DictionaryCreateMutable() {
    return new Dictionary();
}

void DictionarySetValue(MutableDictionaryRef dict, const char* key, TypeRef value) {
    if (dict == nullptr || key == nullptr) return;
    // Retained before the search, so setting a key to the value it already holds does not free
    // that value in between.
    Retain(value);
    for (auto& entry : dict->entries) {
        // An existing key has its value replaced in place and the old value released, so a key set
        // twice appears only once.
        if (entry.first == key) {
            Release(entry.second);
            entry.second = value;
            return;
        }
    }
    dict->entries.emplace_back(key, value);
}

// Linear search. The value is not retained for the caller, so it stays valid only while the
// dictionary holds it.
TypeRef DictionaryGetValue(DictionaryRef dict, const char* key) {
    if (dict == nullptr || key == nullptr) return nullptr;
    for (const auto& entry : dict->entries)
        if (entry.first == key) return entry.second;
    return nullptr;
}

size_t DictionaryGetCount(DictionaryRef dict) {
    return dict == nullptr ? 0 : dict->entries.size();
}

}  // namespace cf
