/*
 * Implements a small object runtime and the value classes on top of it. Selectors are interned
 * names; classes are built by ClassBuilder, registered once by name and then looked up, with
 * methods and ivars searched up the superclass chain. Objects are reference counted through a
 * control block shared with weak references. String, Number, Null, Array and Dictionary print
 * descriptions in the framework's collection style. URL parses and builds strings, Date reads the
 * steady clock, and the rect and point formatters use %g. A framework method must be defined
 * before a builder can add it.
 */
#include "platform/Foundation.h"
#include "platform/internal/Runtime.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>
#include <unordered_map>

namespace objc {

namespace {

// One mutex guards the selector set, the class table and the framework methods. Lookups on a
// registered class do not take it, because Register takes the class away from its builder.
std::mutex& RuntimeMutex() {
    static std::mutex mutex;
    return mutex;
}

// Guarded by RuntimeMutex(); names and classes live until the process ends.
std::set<std::string>& SelectorNames() {
    static auto* names = new std::set<std::string>;
    return *names;
}
std::unordered_map<std::string, Class*>& Classes() {
    static auto* classes = new std::unordered_map<std::string, Class*>;
    return *classes;
}

std::unordered_map<std::string, Imp>& FrameworkMethods() {
    static auto* methods = new std::unordered_map<std::string, Imp>;
    return *methods;
}

}  // namespace

void internal::DefineFrameworkMethod(const std::string& selector, Imp imp) {
    std::lock_guard<std::mutex> lock(RuntimeMutex());
    // emplace leaves an existing entry in place, so the first definition of a selector wins.
    FrameworkMethods().emplace(selector, std::move(imp));
}

Selector::Selector(const std::string& newName) {
    std::lock_guard<std::mutex> lock(RuntimeMutex());
    // std::set nodes never move, so the stored pointer stays valid, and equal names share one
    // pointer.
    name = &*SelectorNames().insert(newName).first;
}

const std::string& Selector::Name() const {
    static const std::string empty;
    // A selector with no name reads as an empty string.
    return name ? *name : empty;
}

bool Class::IsSubclassOf(const Class& other) const {
    // The walk starts at this class, so a class counts as a subclass of itself.
    for (const Class* cls = this; cls != nullptr; cls = cls->superclass)
        if (cls == &other) return true;
    return false;
}

const Ivar* Class::InstanceVariable(const std::string& newName) const {
    // The search starts at this class, so an ivar shadows a same-named ivar of a superclass.
    for (const Class* cls = this; cls != nullptr; cls = cls->superclass)
        for (const Ivar* ivar : cls->ivars)
            if (ivar->Name() == newName) return ivar;
    return nullptr;
}

const Imp* Class::MethodFor(Selector selector) const {
    // A class's own method beats its superclass's, and among duplicates in one class the first one
    // added wins.
    for (const Class* cls = this; cls != nullptr; cls = cls->superclass)
        for (const auto& [sel, imp] : cls->methods)
            if (sel == selector) return &imp;
    return nullptr;
}

ClassBuilder::ClassBuilder(std::string name, const Class* superclass)
    : builtClass(new Class(std::move(name), superclass)) {}

ClassBuilder::~ClassBuilder() {
    // After Register, builtClass is null and the class and its ivars stay with the registry; only
    // an unregistered class is freed here.
    if (!builtClass) return;
    for (Ivar* ivar : builtClass->ivars) delete ivar;
    delete builtClass;
}

ClassBuilder& ClassBuilder::AddIvar(const std::string& name) {
    // The ivar records builtClass as its owner, which ObjectSetIvar checks against the object's
    // class.
    builtClass->ivars.push_back(new Ivar(name, builtClass));
    return *this;
}

ClassBuilder& ClassBuilder::AddMethod(const std::string& selector, Imp imp) {
    builtClass->methods.emplace_back(Selector(selector), std::move(imp));
    return *this;
}

ClassBuilder& ClassBuilder::AddFrameworkMethod(const std::string& selector) {
    const Selector sel(selector);
    std::optional<Imp> imp;
    {
        std::lock_guard<std::mutex> lock(RuntimeMutex());
        auto it = FrameworkMethods().find(selector);
        if (it != FrameworkMethods().end()) imp = it->second;
    }
    // The throw leaves the class unregistered, so the builder's destructor frees it.
    if (!imp) throw ns::Exception("NSInvalidArgumentException", "no framework method " + selector);
    builtClass->methods.emplace_back(sel, std::move(*imp));
    return *this;
}

const Class& ClassBuilder::Register() {
    std::lock_guard<std::mutex> lock(RuntimeMutex());
    auto [it, added] = Classes().emplace(builtClass->Name(), builtClass);
    // A second class with a taken name throws; the builder keeps its class and frees it later.
    if (!added) throw ns::Exception("NSInvalidArgumentException", "class " + builtClass->Name() + " is already registered");
    return *std::exchange(builtClass, nullptr);
}

const Class* GetClass(const std::string& name) {
    std::lock_guard<std::mutex> lock(RuntimeMutex());
    auto it = Classes().find(name);
    return it == Classes().end() ? nullptr : it->second;
}

const Ivar* ClassGetInstanceVariable(const Class* cls, const std::string& name) {
    return cls ? cls->InstanceVariable(name) : nullptr;
}

uintptr_t ObjectGetIvar(const ns::Object* object, const Ivar* ivar) {
    if (!object || !ivar) return 0;
    // An ivar never set, or a null argument, reads as 0, the same as a stored 0.
    for (const auto& [owner, value] : object->ivars)
        if (owner == ivar) return value;
    return 0;
}

void ObjectSetIvar(ns::Object* object, const Ivar* ivar, uintptr_t value) {
    if (!object || !ivar) return;
    // Only writes check that the object's class has the ivar; reads do not.
    if (!object->GetClass().IsSubclassOf(ivar->Owner()))
        throw ns::Exception("NSInvalidArgumentException", "ivar " + ivar->Name() + " is not of " + object->ClassName());
    // Each object holds one entry per ivar it has set; a later set overwrites that entry in place.
    for (auto& [owner, stored] : object->ivars)
        if (owner == ivar) {
            stored = value;
            return;
        }
    object->ivars.emplace_back(ivar, value);
}

}  // namespace objc

namespace ns {

Exception::Exception(std::string newName, std::string newReason) : name(std::move(newName)), reason(std::move(newReason)) {}

bool internal::WeakControl::TryRetain() {
    long count = strong.load(std::memory_order_relaxed);
    // On failure compare_exchange_weak reloads count. Once the count reaches 0 the loop stops, so
    // a weak reference cannot revive an object that is being destroyed.
    while (count > 0)
        if (strong.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) return true;
    return false;
}

void internal::WeakControl::ReleaseWeak() {
    // The last weak count frees the control block; the object's destructor gives up its own weak
    // count.
    if (weak.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

Object::Object() : control(new internal::WeakControl) {}

Object::~Object() {
    control->ReleaseWeak();
}

void Object::Retain() const {
    control->strong.fetch_add(1, std::memory_order_relaxed);
}

void Object::Release() const {
    // Dropping the last strong count deletes the object, while the control block lives on for any
    // weak references left.
    if (control->strong.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

long Object::RetainCount() const {
    return control->strong.load(std::memory_order_relaxed);
}

const objc::Class& Object::StaticClass() {
    // NSObject is registered on first use; initialising the function-local static is thread-safe.
    static const objc::Class& cls = objc::ClassBuilder("NSObject", nullptr).Register();
    return cls;
}

const objc::Class& Object::GetClass() const {
    return StaticClass();
}

std::string Object::ClassName() const {
    return GetClass().Name();
}

bool Object::IsKindOfClass(const objc::Class& cls) const {
    return GetClass().IsSubclassOf(cls);
}

std::string Object::Description() const {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    return "<" + ClassName() + ": " + address + ">";
}

bool Object::RespondsToSelector(objc::Selector selector) const {
    return GetClass().MethodFor(selector) != nullptr;
}

Object* Object::PerformSelector(objc::Selector selector, Object* argument) {
    const objc::Imp* imp = GetClass().MethodFor(selector);
    if (imp == nullptr)
        throw Exception("NSInvalidArgumentException",
                        "-[" + ClassName() + " " + selector.Name() + "]: unrecognized selector sent to instance");
    // Holds a retain for the call, so the method may drop every other reference without the object
    // dying under it.
    Ref<Object> keep(this);
    return (*imp)(this, argument);
}

Object* Object::ValueForKey(const std::string& key) {
    // The base class knows no keys, so every key throws.
    throw Exception("NSUnknownKeyException",
                    "[<" + ClassName() + "> valueForUndefinedKey:]: this class is not key value coding-compliant for the key " +
                        key + ".");
}

void Object::SetValueForKey(Object* /*value*/, const std::string& key) {
    throw Exception("NSUnknownKeyException", "[<" + ClassName() +
                                                 "> setValue:forUndefinedKey:]: this class is not key value "
                                                 "coding-compliant for the key " +
                                                 key + ".");
}

namespace {
const objc::Class& ValueClass(const char* name) {
    // Each value class calls this once, from the static in its GetClass, and so registers under
    // NSObject only once.
    return objc::ClassBuilder(name, &Object::StaticClass()).Register();
}

// Entries are indented by four blanks, nested descriptions by four more per level.
std::string Indent(const std::string& text) {
    std::string out;
    for (char c : text) {
        out += c;
        // Each line after a newline is pushed in by four blanks, e.g. "a\nb" becomes "a\n    b".
        if (c == '\n') out += "    ";
    }
    return out;
}

// Strings with characters beyond letters, digits and '_' are quoted, as collections
// print them.
std::string ItemDescription(const Object* item) {
    if (const auto* text = dynamic_cast<const String*>(item)) {
        const std::string& s = text->Value();
        // Letters, digits, '_' and '.' print bare, e.g. v1.2 stays v1.2; an empty string is always
        // quoted and prints as "".
        const bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
            return std::isalnum(c) || c == '_' || c == '.';
        });
        if (plain) return s;
        std::string quoted = "\"";
        for (char c : s) {
            // Quotes and backslashes get a backslash and a newline becomes \n, so a b"c prints as
            // "a b\"c".
            if (c == '"' || c == '\\') quoted += '\\';
            if (c == '\n') {
                quoted += "\\n";
                continue;
            }
            quoted += c;
        }
        return quoted + "\"";
    }
    // A null item prints as (null).
    return item ? item->Description() : "(null)";
}
}  // namespace

const objc::Class& String::GetClass() const {
    static const objc::Class& cls = ValueClass("NSString");
    return cls;
}

Ref<Number> Number::WithBool(bool value) {
    // The boolean flag makes the description 1 or 0 whatever the stored double.
    return MakeRef<Number>(value ? 1.0 : 0.0, true);
}

Ref<Number> Number::WithDouble(double value) {
    return MakeRef<Number>(value, false);
}

const objc::Class& Number::GetClass() const {
    static const objc::Class& cls = ValueClass("NSNumber");
    return cls;
}

std::string Number::Description() const {
    if (boolean) return value != 0 ? "1" : "0";
    char text[64];
    // Whole finite values below 1e18 print as integers, e.g. 3.0 gives "3". Others use 17
    // significant digits, e.g. 2.5 gives "2.5" and 1e20 gives "1e+20".
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e18)
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
    else
        std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

Null* Null::Shared() {
    // The shared instance is never deleted.
    static Null* null = new Null;
    return null;
}

const objc::Class& Null::GetClass() const {
    static const objc::Class& cls = ValueClass("NSNull");
    return cls;
}

const objc::Class& Array::GetClass() const {
    static const objc::Class& cls = ValueClass("NSArray");
    return cls;
}

std::string Array::Description() const {
    // An empty array prints as "(\n)", with no entries.
    if (items.empty()) return "(\n)";
    std::string out = "(";
    for (size_t i = 0; i < items.size(); ++i) {
        // Example: items a and "b c" give (\n    a,\n    "b c"\n), with commas between entries
        // only.
        out += "\n    " + Indent(ItemDescription(items[i].get()));
        if (i + 1 < items.size()) out += ",";
    }
    return out + "\n)";
}

Object* Dictionary::ObjectForKey(const std::string& key) const {
    // With repeated keys, the first entry wins.
    for (const auto& [name, value] : entries)
        if (name == key) return value.get();
    return nullptr;
}

const objc::Class& Dictionary::GetClass() const {
    static const objc::Class& cls = ValueClass("NSDictionary");
    return cls;
}

std::string Dictionary::Description() const {
    std::vector<const std::pair<std::string, Ref<Object>>*> sorted;
    for (const auto& entry : entries) sorted.push_back(&entry);
    // Entries print in bytewise key order, whatever order they were stored in.
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
    std::string out = "{";
    for (const auto* entry : sorted) {
        String key(entry->first);
        // Keys are quoted by the same rule as values; every entry ends with ';'.
        out += "\n    " + ItemDescription(&key) + " = " + Indent(ItemDescription(entry->second.get())) + ";";
    }
    return out + "\n}";
}

std::string DescriptionOfStrings(const std::vector<std::string>& texts) {
    std::vector<Ref<Object>> items;
    for (const std::string& text : texts) items.push_back(MakeRef<String>(text));
    return Array(std::move(items)).Description();
}

std::string Error::UserInfoDescription() const {
    std::vector<std::pair<std::string, Ref<Object>>> entries;
    for (const auto& [key, value] : userInfo) entries.emplace_back(key, MakeRef<String>(value));
    return Dictionary(std::move(entries)).Description();
}

namespace {
bool IsHex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// RFC 3986 unreserved, reserved and '%'.
bool IsUrlCharacter(unsigned char c) {
    if (std::isalnum(c)) return true;
    static const std::string allowed = "-._~:/?#[]@!$&'()*+,;=%";
    return allowed.find(static_cast<char>(c)) != std::string::npos;
}
}  // namespace

std::optional<URL> URL::WithString(const std::string& text) {
    if (text.empty()) return std::nullopt;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!IsUrlCharacter(c)) return std::nullopt;
        // A '%' needs two hex digits after it: "%41" passes, "a%2" is rejected.
        if (c == '%' && (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2]))) return std::nullopt;
    }
    // A scheme, when there is one, is a letter followed by letters, digits, + - .
    const size_t colon = text.find(':');
    const size_t stop = text.find_first_of("/?#");
    // A colon is a scheme separator only before the first '/', '?' or '#'. "a/b:c" has no scheme,
    // "mailto:x" is accepted and "1x:y" is rejected.
    if (colon != std::string::npos && (stop == std::string::npos || colon < stop)) {
        if (colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
        for (size_t i = 1; i < colon; ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
        }
    }
    return URL(text);
}

URL URL::FileURLWithPath(const std::string& path) {
    std::string out = "file://";
    for (unsigned char c : path) {
        // Any other byte becomes an uppercase escape, e.g. a blank gives %20; each byte of a
        // multibyte character is escaped separately.
        if (std::isalnum(c) || std::string("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string::npos) {
            out += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return URL(out);
}

std::string URL::Scheme() const {
    const size_t colon = text.find(':');
    const size_t stop = text.find_first_of("/?#");
    if (colon == std::string::npos || (stop != std::string::npos && stop < colon)) return "";
    std::string scheme = text.substr(0, colon);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme;
}

std::string URL::Path() const {
    if (!IsFileURL()) return "";
    std::string rest = text.substr(text.find(':') + 1);
    if (rest.rfind("//", 0) == 0) {
        const size_t slash = rest.find('/', 2);
        rest = slash == std::string::npos ? "/" : rest.substr(slash);
    }
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::string path;
    for (size_t i = 0; i < rest.size(); ++i) {
        // Only complete escapes are decoded: "%2Fx" gives "/x", while a trailing "%2" is kept as
        // it is.
        if (rest[i] == '%' && i + 2 < rest.size() && IsHex(rest[i + 1]) && IsHex(rest[i + 2])) {
            path += static_cast<char>(std::stoi(rest.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            path += rest[i];
        }
    }
    return path;
}

Date Date::Now() {
    using namespace std::chrono;
    // Seconds since the steady clock's epoch, not wall-clock time, so Dates compare only with
    // Dates made in this process.
    return Date(duration<double>(steady_clock::now().time_since_epoch()).count());
}

Date Date::WithTimeIntervalSinceNow(double seconds) {
    return Date(Now().seconds + seconds);
}

Date Date::DistantFuture() {
    // 1e300 seconds lies beyond any reading of the steady clock.
    return Date(1e300);
}

double Date::TimeIntervalSinceNow() const {
    return seconds - Now().seconds;
}

namespace {
std::string Coordinate(double value) {
    char text[64];
    // %g keeps six significant digits: 1920 gives "1920", 0.5 gives "0.5" and 1234567 gives
    // "1.23457e+06".
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}
}  // namespace

std::string StringFromRect(cg::Rect rect) {
    // Example: origin (0, 0) and size 1920 x 1080 give {{0, 0}, {1920, 1080}}.
    return "{{" + Coordinate(rect.origin.x) + ", " + Coordinate(rect.origin.y) + "}, {" + Coordinate(rect.size.width) +
           ", " + Coordinate(rect.size.height) + "}}";
}

std::string StringFromPoint(cg::Point point) {
    return "{" + Coordinate(point.x) + ", " + Coordinate(point.y) + "}";
}

}  // namespace ns
