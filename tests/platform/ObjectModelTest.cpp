/*
 * Exercises the platform object model through its public calls: strong and weak references,
 * classes registered at runtime with instance variables and named methods, messages by selector,
 * URL parsing, description strings, rectangle geometry and pasteboard type lookup. Test objects
 * subclass ns::Object and override GetClass, so ivars and selectors follow whatever runtime class
 * an object reports.
 */
#include <gtest/gtest.h>

#include "platform/Foundation.h"
#include "platform/Pasteboard.h"

namespace {

TEST(ObjectModelTest, WeakReferencesReadNullOnceTheObjectIsGone) {
    auto object = ns::MakeRef<ns::String>("x");
    ns::Weak<ns::String> weak(object);
    EXPECT_EQ(weak.Lock().get(), object.get());
    ns::String* raw = object.Leak();  // a handle carries the reference
    // The temporary strong reference from Lock is already gone, and the weak reference adds none,
    // so the leaked object holds exactly one.
    EXPECT_EQ(raw->RetainCount(), 1);
    // Adopt takes over that one reference without adding another, so clearing back drops the count
    // to zero.
    ns::Ref<ns::String> back = ns::Ref<ns::String>::Adopt(raw);
    back = nullptr;
    EXPECT_FALSE(weak.Lock());
    ns::Weak<ns::String> copy = weak;
    EXPECT_FALSE(copy.Lock());
}

TEST(ObjectModelTest, InstanceVariablesAreFoundAlongTheSuperclassChain) {
    const objc::Class& base =
        objc::ClassBuilder("ObjectModelTestBase", &ns::Object::StaticClass()).AddIvar("m_View").Register();
    const objc::Class& derived = objc::ClassBuilder("ObjectModelTestDerived", &base).AddIvar("m_Other").Register();
    EXPECT_EQ(objc::GetClass("ObjectModelTestDerived"), &derived);
    EXPECT_EQ(derived.Superclass(), &base);
    EXPECT_TRUE(derived.IsSubclassOf(ns::Object::StaticClass()));
    // The derived class finds m_View by walking up to the base, and Owner names the class that
    // declared it.
    const objc::Ivar* view = objc::ClassGetInstanceVariable(&derived, "m_View");
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(&view->Owner(), &base);
    // Lookup only walks up the chain: the base never sees its subclass's ivar.
    EXPECT_EQ(objc::ClassGetInstanceVariable(&base, "m_Other"), nullptr);
    EXPECT_EQ(objc::ClassGetInstanceVariable(&derived, "m_view"), nullptr);  // case counts
    EXPECT_THROW(objc::ClassBuilder("ObjectModelTestBase", nullptr).Register(), ns::Exception);

    class Plain final : public ns::Object {
    public:
        explicit Plain(const objc::Class& cls) : cls_(cls) {}
        const objc::Class& GetClass() const override { return cls_; }
        const objc::Class& cls_;
    };
    auto object = ns::MakeRef<Plain>(derived);
    EXPECT_EQ(object->ClassName(), "ObjectModelTestDerived");
    EXPECT_EQ(objc::ObjectGetIvar(object.get(), view), 0u);
    objc::ObjectSetIvar(object.get(), view, 0x1234);
    EXPECT_EQ(objc::ObjectGetIvar(object.get(), view), 0x1234u);
    auto other = ns::MakeRef<Plain>(ns::Object::StaticClass());
    // The bare ns::Object class has no m_View, so setting it on an object reporting that class
    // throws.
    EXPECT_THROW(objc::ObjectSetIvar(other.get(), view, 1), ns::Exception);
}

TEST(ObjectModelTest, MessagesByNameAndKeyValueCoding) {
    int shown = 0;
    // The method receives the receiver and one argument; shown is captured by reference so the
    // test can count calls.
    const objc::Class& cls = objc::ClassBuilder("ObjectModelTestShowable", &ns::Object::StaticClass())
                                 .AddMethod("show", [&](ns::Object*, ns::Object*) -> ns::Object* {
                                     ++shown;
                                     return nullptr;
                                 })
                                 .Register();
    class Showable final : public ns::Object {
    public:
        explicit Showable(const objc::Class& cls) : cls_(cls) {}
        const objc::Class& GetClass() const override { return cls_; }
        const objc::Class& cls_;
    };
    auto object = ns::MakeRef<Showable>(cls);
    EXPECT_TRUE(object->RespondsToSelector(objc::Selector("show")));
    EXPECT_FALSE(object->RespondsToSelector(objc::Selector("hide")));
    object->PerformSelector(objc::Selector("show"));
    EXPECT_EQ(shown, 1);
    // ADD_FAILURE marks the case where the unknown selector returns instead of throwing.
    try {
        object->PerformSelector(objc::Selector("hide"));
        ADD_FAILURE();
    } catch (const ns::Exception& e) {
        EXPECT_EQ(e.Name(), "NSInvalidArgumentException");
    }
    EXPECT_THROW(object->ValueForKey("anything"), ns::Exception);
    EXPECT_NE(object->Description().find("<ObjectModelTestShowable: 0x"), std::string::npos);
}

TEST(ObjectModelTest, UrlsFromText) {
    struct Case {
        const char* text;
        bool valid;
        const char* scheme;
        const char* path;  // of a file URL
    };
    // The first four texts parse: a full http URL, a file URL with a percent-decoded path, a
    // scheme without slashes and a relative reference. The rest fail on emptiness, a space, raw
    // non-ASCII bytes, a bad escape, a digit-led scheme or a control character.
    const Case cases[] = {
        {"http://127.0.0.1:8080/a?b=c#d", true, "http", ""},
        {"file:///tmp/a%20b.txt", true, "file", "/tmp/a b.txt"},
        {"about:blank", true, "about", ""},
        {"relative/path", true, "", ""},
        {"", false, "", ""},
        {"http://host/a b", false, "", ""},
        {"http://host/\xc3\xa9", false, "", ""},
        {"http://host/%zz", false, "", ""},
        {"1http://host/", false, "", ""},
        {"http://host/\n", false, "", ""},
    };
    for (const Case& c : cases) {
        auto url = ns::URL::WithString(c.text);
        ASSERT_EQ(url.has_value(), c.valid) << c.text;
        if (!url) continue;
        // A parsed URL gives back its text unchanged; Path is non-empty only for the file URL.
        EXPECT_EQ(url->AbsoluteString(), c.text);
        EXPECT_EQ(url->Scheme(), c.scheme) << c.text;
        EXPECT_EQ(url->Path(), c.path) << c.text;
    }
    // Building a file URL percent-encodes the space and the '#', while Path returns the path as
    // given.
    EXPECT_EQ(ns::URL::FileURLWithPath("/tmp/a b#.txt").AbsoluteString(), "file:///tmp/a%20b%23.txt");
    EXPECT_EQ(ns::URL::FileURLWithPath("/tmp/a b#.txt").Path(), "/tmp/a b#.txt");
}

TEST(ObjectModelTest, DescriptionsAndGeometry) {
    EXPECT_EQ(ns::StringFromRect({{1, 2.5}, {300, 40}}), "{{1, 2.5}, {300, 40}}");
    // Each string goes on its own line, indented four spaces; the first is quoted and the bare
    // identifier is not. An empty list still spans two lines.
    EXPECT_EQ(ns::DescriptionOfStrings({"public.file-url", "NSFilenamesPboardType"}),
              "(\n    \"public.file-url\",\n    NSFilenamesPboardType\n)");
    EXPECT_EQ(ns::DescriptionOfStrings({}), "(\n)");
    // Edges are half-open: the origin is inside, but x or y equal to 10 on a 10 by 10 rect is
    // outside.
    EXPECT_TRUE(ns::PointInRect({0, 0}, {{0, 0}, {10, 10}}));
    EXPECT_FALSE(ns::PointInRect({10, 5}, {{0, 0}, {10, 10}}));
    EXPECT_FALSE(ns::PointInRect({5, 10}, {{0, 0}, {10, 10}}));
    ns::Error error("WKErrorDomain", 4, "A JavaScript exception occurred", {{"WKJavaScriptExceptionMessage", "x"}});
    EXPECT_EQ(error.UserInfoDescription(), "{\n    WKJavaScriptExceptionMessage = x;\n}");
}

TEST(ObjectModelTest, PasteboardTypesInOrderOfFirstAppearance) {
    ns::Pasteboard board({ns::PasteboardItem::FileURL("/tmp/a"), ns::PasteboardItem::WithString("PPtrArrayPboardType", "1"),
                          ns::PasteboardItem::FileURL("/tmp/b")});
    // Each type appears once, in the order items first show it, so the second file URL adds
    // nothing.
    EXPECT_EQ(board.Types(), (std::vector<std::string>{"public.file-url", "PPtrArrayPboardType"}));
    // The first requested type that the board holds is returned, and nothing when none matches.
    EXPECT_EQ(board.AvailableTypeFromArray({"nothing", "PPtrArrayPboardType"}), std::optional<std::string>("PPtrArrayPboardType"));
    EXPECT_FALSE(board.AvailableTypeFromArray({"nothing"}));
    // The first item of that type answers: the file URL of /tmp/a.
    EXPECT_EQ(board.StringForType(ns::kPasteboardTypeFileURL), std::optional<std::string>("file:///tmp/a"));
}

}  // namespace
