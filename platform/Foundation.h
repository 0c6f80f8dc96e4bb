#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Export.h"
#include "platform/Geometry.h"
#include "platform/Workspace.h"

// The object model of the application framework: reference-counted objects with
// zeroing weak references, classes known by name with a superclass chain, named
// instance variables and the selectors they answer, exceptions with a name and a
// reason, and the value objects that scripts and key-value coding hand around.
//
// Objects of the application framework belong to the main thread (the thread that
// runs the GLib main context); only retaining, releasing and weak references may be
// used from other threads.
namespace ns {
class Object;
}

namespace objc {

// An interned message name such as "paste:" or "draggingEntered:"; equal names give
// equal selectors.
class PLATFORM_EXPORT Selector {
public:
    Selector() = default;
    explicit Selector(const std::string& name);
    const std::string& Name() const;
    bool IsNull() const { return name == nullptr; }
    bool operator==(const Selector& other) const { return name == other.name; }
    bool operator!=(const Selector& other) const { return name != other.name; }

private:
    const std::string* name = nullptr;
};

class Class;

// A named instance variable of a class. Its value is plain data of the object that
// holds it, never an address the runtime looks through.
class PLATFORM_EXPORT Ivar {
public:
    const std::string& Name() const { return name; }
    const Class& Owner() const { return *owner; }

private:
    friend class ClassBuilder;
    Ivar(std::string newName, const Class* newOwner) : name(std::move(newName)), owner(newOwner) {}
    std::string name;
    const Class* owner;
};

// What a method does when it is sent by name: the receiver and one object argument
// (null when the message takes none) in, an object or null out. May throw
// ns::Exception.
using Imp = std::function<ns::Object*(ns::Object* self, ns::Object* argument)>;

class PLATFORM_EXPORT Class {
public:
    Class(const Class&) = delete;
    Class& operator=(const Class&) = delete;

    const std::string& Name() const { return name; }
    // Null for a root class.
    const Class* Superclass() const { return superclass; }
    bool IsSubclassOf(const Class& other) const;
    // The instance variable of this name of this class or of a superclass; null when
    // there is none.
    const Ivar* InstanceVariable(const std::string& name) const;
    // The method for a selector, looked up along the superclass chain; null when no
    // class of the chain answers it.
    const Imp* MethodFor(Selector selector) const;

private:
    friend class ClassBuilder;
    Class(std::string newName, const Class* newSuperclass) : name(std::move(newName)), superclass(newSuperclass) {}
    ~Class() = default;
    std::string name;
    const Class* superclass;
    std::vector<Ivar*> ivars;
    std::vector<std::pair<Selector, Imp>> methods;
};

// Defines a class once; classes live until the process ends. Registering a name that
// is taken throws ns::Exception ("NSInvalidArgumentException").
class PLATFORM_EXPORT ClassBuilder {
public:
    ClassBuilder(std::string name, const Class* superclass);
    ClassBuilder(const ClassBuilder&) = delete;
    ClassBuilder& operator=(const ClassBuilder&) = delete;
    ~ClassBuilder();
    ClassBuilder& AddIvar(const std::string& name);
    // A method of the class's own.
    ClassBuilder& AddMethod(const std::string& selector, Imp imp);
    // A message of the framework (the dragging messages, "mouseDown:", ...) that the
    // class implements by overriding the C++ method of the same role; the framework's
    // own method is what runs when the message is sent by name.
    ClassBuilder& AddFrameworkMethod(const std::string& selector);
    const Class& Register();

private:
    Class* builtClass;
};

// The class registered under a name, or null.
PLATFORM_EXPORT const Class* GetClass(const std::string& name);
// The instance variable of that name in cls or its superclasses, or null.
PLATFORM_EXPORT const Ivar* ClassGetInstanceVariable(const Class* cls, const std::string& name);
// The pointer-sized value of an instance variable of an object (0 until set).
PLATFORM_EXPORT uintptr_t ObjectGetIvar(const ns::Object* object, const Ivar* ivar);
PLATFORM_EXPORT void ObjectSetIvar(ns::Object* object, const Ivar* ivar, uintptr_t value);

}  // namespace objc

namespace ns {

// A framework exception: a name such as "NSInvalidArgumentException" and a reason.
class PLATFORM_EXPORT Exception : public std::exception {
public:
    Exception(std::string name, std::string reason);
    const std::string& Name() const { return name; }
    const std::string& Reason() const { return reason; }
    const char* what() const noexcept override { return reason.c_str(); }

private:
    std::string name;
    std::string reason;
};

namespace internal {
struct WeakControl;
}

// The root of every framework object: one strong count, zeroing weak references, the
// class, messages by name and key-value coding. A new object holds one reference,
// which its creator owns (see Ref::Adopt).
class PLATFORM_EXPORT Object {
public:
    Object();
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    virtual ~Object();

    void Retain() const;
    void Release() const;
    long RetainCount() const;

    virtual const objc::Class& GetClass() const;
    static const objc::Class& StaticClass();
    virtual std::string ClassName() const;
    bool IsKindOfClass(const objc::Class& cls) const;
    // "<ClassName: 0x...>" unless the class says more.
    virtual std::string Description() const;

    bool RespondsToSelector(objc::Selector selector) const;
    // Sends a message by name; throws Exception ("NSInvalidArgumentException",
    // "unrecognized selector") when the object does not answer it. The result, when
    // not null, is lent: retain it to keep it.
    Object* PerformSelector(objc::Selector selector, Object* argument = nullptr);

    // Key-value coding: a key the class does not know throws Exception
    // ("NSUnknownKeyException"). Results are lent like those of PerformSelector.
    virtual Object* ValueForKey(const std::string& key);
    virtual void SetValueForKey(Object* value, const std::string& key);

    internal::WeakControl* WeakControlBlock() const { return control; }

private:
    internal::WeakControl* control;
    friend uintptr_t objc::ObjectGetIvar(const Object*, const objc::Ivar*);
    friend void objc::ObjectSetIvar(Object*, const objc::Ivar*, uintptr_t);
    std::vector<std::pair<const objc::Ivar*, uintptr_t>> ivars;  // main thread
};

namespace internal {
struct WeakControl {
    std::atomic<long> strong{1};
    std::atomic<long> weak{1};  // the object's own counts as one while it lives
    // True when a strong reference could be taken (the object still lives).
    PLATFORM_EXPORT bool TryRetain();
    PLATFORM_EXPORT void ReleaseWeak();
};
}  // namespace internal

// Owns one reference.
template <class T>
class Ref {
public:
    Ref() = default;
    Ref(std::nullptr_t) {}
    // Takes a reference of its own.
    Ref(T* object) : ptr(object) {
        if (ptr) ptr->Retain();
    }
    Ref(const Ref& other) : Ref(other.ptr) {}
    template <class U>
    Ref(const Ref<U>& other) : Ref(static_cast<T*>(other.get())) {}
    Ref(Ref&& other) noexcept : ptr(std::exchange(other.ptr, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(ptr, other.ptr);
        return *this;
    }
    ~Ref() {
        if (ptr) ptr->Release();
    }
    // Takes over the reference that `object` carries (a new object's, or a leaked one).
    static Ref Adopt(T* object) {
        Ref ref;
        ref.ptr = object;
        return ref;
    }
    // Gives the reference up to the caller, who must hand it back to Adopt or release it.
    T* Leak() { return std::exchange(ptr, nullptr); }
    T* get() const { return ptr; }
    T* operator->() const { return ptr; }
    T& operator*() const { return *ptr; }
    explicit operator bool() const { return ptr != nullptr; }
    bool operator==(const Ref& other) const { return ptr == other.ptr; }
    bool operator!=(const Ref& other) const { return ptr != other.ptr; }

private:
    T* ptr = nullptr;
};

// A new object of class T, owned by the returned reference.
template <class T, class... Args>
Ref<T> MakeRef(Args&&... args) {
    return Ref<T>::Adopt(new T(std::forward<Args>(args)...));
}

// A zeroing weak reference: Lock() gives the object, or null once it is gone.
template <class T>
class Weak {
public:
    Weak() = default;
    Weak(std::nullptr_t) {}
    Weak(T* object) { reset(object); }
    Weak(const Ref<T>& object) { reset(object.get()); }
    Weak(const Weak& other) { copyFrom(other); }
    Weak& operator=(const Weak& other) {
        if (this != &other) {
            clear();
            copyFrom(other);
        }
        return *this;
    }
    Weak& operator=(T* object) {
        reset(object);
        return *this;
    }
    ~Weak() { clear(); }

    Ref<T> Lock() const {
        if (!control || !control->TryRetain()) return nullptr;
        return Ref<T>::Adopt(ptr);
    }
    // Whether it pointed at this object, alive or not.
    bool Is(const T* object) const { return control != nullptr && ptr == object; }

private:
    void reset(T* object) {
        clear();
        if (!object) return;
        ptr = object;
        control = object->WeakControlBlock();
        control->weak.fetch_add(1, std::memory_order_relaxed);
    }
    void copyFrom(const Weak& other) {
        ptr = other.ptr;
        control = other.control;
        if (control) control->weak.fetch_add(1, std::memory_order_relaxed);
    }
    void clear() {
        if (control) control->ReleaseWeak();
        control = nullptr;
        ptr = nullptr;
    }
    T* ptr = nullptr;
    internal::WeakControl* control = nullptr;
};

// A boxed string (what scripts give back for a string).
class PLATFORM_EXPORT String final : public virtual Object {
public:
    explicit String(std::string newValue) : value(std::move(newValue)) {}
    const std::string& Value() const { return value; }
    const objc::Class& GetClass() const override;
    std::string Description() const override { return value; }

private:
    std::string value;
};

// A boxed boolean or number.
class PLATFORM_EXPORT Number final : public virtual Object {
public:
    static Ref<Number> WithBool(bool value);
    static Ref<Number> WithDouble(double value);
    bool BoolValue() const { return value != 0; }
    double DoubleValue() const { return value; }
    int64_t IntegerValue() const { return static_cast<int64_t>(value); }
    bool IsBoolean() const { return boolean; }
    const objc::Class& GetClass() const override;
    // "1"/"0" for booleans, integers without a fraction, others to 17 digits.
    std::string Description() const override;

    Number(double newValue, bool newBoolean) : value(newValue), boolean(newBoolean) {}

private:
    double value;
    bool boolean;
};

// The object that stands for null inside collections ("<null>").
class PLATFORM_EXPORT Null final : public virtual Object {
public:
    static Null* Shared();
    const objc::Class& GetClass() const override;
    std::string Description() const override { return "<null>"; }
};

class PLATFORM_EXPORT Array final : public virtual Object {
public:
    explicit Array(std::vector<Ref<Object>> newItems) : items(std::move(newItems)) {}
    const std::vector<Ref<Object>>& Items() const { return items; }
    const objc::Class& GetClass() const override;
    // "(\n    a,\n    b\n)"
    std::string Description() const override;

private:
    std::vector<Ref<Object>> items;
};

class PLATFORM_EXPORT Dictionary final : public virtual Object {
public:
    explicit Dictionary(std::vector<std::pair<std::string, Ref<Object>>> newEntries)
        : entries(std::move(newEntries)) {}
    const std::vector<std::pair<std::string, Ref<Object>>>& Entries() const { return entries; }
    // Null when the key is absent.
    Object* ObjectForKey(const std::string& key) const;
    const objc::Class& GetClass() const override;
    // "{\n    key = value;\n}" with the keys sorted.
    std::string Description() const override;

private:
    std::vector<std::pair<std::string, Ref<Object>>> entries;
};

// The description of a list of texts, as an array of strings describes itself.
PLATFORM_EXPORT std::string DescriptionOfStrings(const std::vector<std::string>& texts);

// An absolute or relative URL reference (RFC 3986).
class PLATFORM_EXPORT URL {
public:
    // Nothing for an empty text, or one with characters a URL may not hold (blanks,
    // controls, non-ASCII, a '%' without two hex digits) or without a valid scheme.
    static std::optional<URL> WithString(const std::string& text);
    // A file URL for an absolute path, percent-encoded.
    static URL FileURLWithPath(const std::string& path);
    const std::string& AbsoluteString() const { return text; }
    // The scheme in lower case; empty for a relative reference.
    std::string Scheme() const;
    bool IsFileURL() const { return Scheme() == "file"; }
    // The decoded path of a file URL; empty for other URLs.
    std::string Path() const;
    bool operator==(const URL& other) const { return text == other.text; }

private:
    explicit URL(std::string newText) : text(std::move(newText)) {}
    std::string text;
};

// A point in time on the monotonic clock, in seconds.
class PLATFORM_EXPORT Date {
public:
    static Date Now();
    static Date WithTimeIntervalSinceNow(double seconds);
    static Date DistantFuture();
    double TimeIntervalSinceNow() const;
    double Seconds() const { return seconds; }

private:
    explicit Date(double newSeconds) : seconds(newSeconds) {}
    double seconds;
};

// The point-in-rectangle test of the framework: minimum edges inside, maximum edges
// outside.
inline bool PointInRect(cg::Point point, cg::Rect rect) {
    return point.x >= rect.origin.x && point.x < rect.origin.x + rect.size.width && point.y >= rect.origin.y &&
           point.y < rect.origin.y + rect.size.height;
}
// "{{x, y}, {width, height}}"
PLATFORM_EXPORT std::string StringFromRect(cg::Rect rect);
PLATFORM_EXPORT std::string StringFromPoint(cg::Point point);

}  // namespace ns
