#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Export.h"

// Reference-counted value objects shared by every service of the platform: strings,
// numbers, booleans, arrays and dictionaries with text keys. Create and Copy functions
// return an object the caller owns (release it once); Get functions lend one.
namespace cf {

using Status = int32_t;
constexpr Status kStatusOk = 0;
constexpr Status kStatusParameterError = -1;
constexpr Status kStatusAllocationFailed = -2;

// Any object of the platform; every handle type converts to it.
using TypeRef = const void*;

class String;
class Number;
class Boolean;
class Array;
class Dictionary;
using StringRef = const String*;
using NumberRef = const Number*;
using BooleanRef = const Boolean*;
using ArrayRef = const Array*;
using DictionaryRef = const Dictionary*;
using MutableDictionaryRef = Dictionary*;

// Returns obj. Both accept null.
PLATFORM_EXPORT TypeRef Retain(TypeRef obj);
PLATFORM_EXPORT void Release(TypeRef obj);
PLATFORM_EXPORT long GetRetainCount(TypeRef obj);

// Checked downcasts: null when obj is null or of another kind.
PLATFORM_EXPORT StringRef AsString(TypeRef obj);
PLATFORM_EXPORT NumberRef AsNumber(TypeRef obj);
PLATFORM_EXPORT BooleanRef AsBoolean(TypeRef obj);
PLATFORM_EXPORT ArrayRef AsArray(TypeRef obj);
PLATFORM_EXPORT DictionaryRef AsDictionary(TypeRef obj);

// Strings hold UTF-8 text.
PLATFORM_EXPORT StringRef StringCreateWithUTF8(const char* text);
// The text without a copy, or null when the string does not keep it in that form:
// strings keep their bytes at hand only when every character is ASCII.
PLATFORM_EXPORT const char* StringGetCStringPtr(StringRef str);
// Copies the text with its terminating NUL; false (and "" when capacity > 0) when it
// does not fit in capacity bytes.
PLATFORM_EXPORT bool StringGetCString(StringRef str, char* buffer, size_t capacity);
PLATFORM_EXPORT size_t StringGetLength(StringRef str);  // UTF-8 bytes

enum class NumberType { SInt32, SInt64, Float32, Float64 };
PLATFORM_EXPORT NumberRef NumberCreateSInt32(int32_t value);
PLATFORM_EXPORT NumberRef NumberCreateSInt64(int64_t value);
PLATFORM_EXPORT NumberRef NumberCreateFloat32(float value);
PLATFORM_EXPORT NumberRef NumberCreateFloat64(double value);
// Converts to the asked type; false when the conversion loses the value (it is
// still written: truncated toward zero, clamped to the type's range, or rounded).
PLATFORM_EXPORT bool NumberGetValue(NumberRef num, NumberType type, void* valueOut);

PLATFORM_EXPORT extern const BooleanRef kBooleanTrue;
PLATFORM_EXPORT extern const BooleanRef kBooleanFalse;
PLATFORM_EXPORT bool BooleanGetValue(BooleanRef b);

// The array retains its values.
PLATFORM_EXPORT ArrayRef ArrayCreate(const TypeRef* values, size_t count);
PLATFORM_EXPORT size_t ArrayGetCount(ArrayRef array);
PLATFORM_EXPORT TypeRef ArrayGetValueAtIndex(ArrayRef array, size_t index);

// Dictionaries map text keys to values, which they retain.
PLATFORM_EXPORT MutableDictionaryRef DictionaryCreateMutable();
PLATFORM_EXPORT void DictionarySetValue(MutableDictionaryRef dict, const char* key, TypeRef value);
PLATFORM_EXPORT TypeRef DictionaryGetValue(DictionaryRef dict, const char* key);
PLATFORM_EXPORT size_t DictionaryGetCount(DictionaryRef dict);

}  // namespace cf
