/*
 * Checks NativeWindowInfoListToJson, which writes a list of window records as a JSON array with
 * one object per record, in list order. The fixed keys from id to onScreen always appear, in a
 * fixed order. viewType, typeName and docked appear only when non-empty or true. The sx to sh
 * region is left out when its height is zero. The escaping test puts each string into all four
 * string fields at once.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "media/NativeWindowInfo.h"
#include "media/WindowListJson.h"

namespace {

// Sets only identity and names. Every other field keeps its default, which the expected text shows
// as zero, false or absent.
NativeWindowInfo Window(uint32_t id, int32_t pid, std::string owner, std::string title) {
    NativeWindowInfo w;
    w.id = id;
    w.pid = pid;
    w.owner = std::move(owner);
    w.title = std::move(title);
    return w;
}

TEST(WindowListJson, EmptyListIsTwoCharacters) {
    EXPECT_EQ(NativeWindowInfoListToJson({}), "[]");
}

TEST(WindowListJson, RecordsInOrderWithOptionalKeysOnlyWhenDue) {
    struct Case {
        const char* name;
        NativeWindowInfo info;
        const char* json;
    };
    NativeWindowInfo plain = Window(42, 501, "Zed", "Main");
    plain.x = 10, plain.y = 20, plain.w = 800, plain.h = 600, plain.onScreen = true;

    // The largest id and the smallest pid must come out as 4294967295 and -2147483648, with no
    // sign change or truncation.
    NativeWindowInfo negative = Window(UINT32_MAX, INT_MIN, "", "");
    negative.x = -1280, negative.y = -5, negative.layer = -20;

    NativeWindowInfo annotated = plain;
    annotated.viewType = "SceneView";
    annotated.typeName = "Scene";
    annotated.docked = true;
    // A negative region offset is written as a signed number.
    annotated.sx = -3, annotated.sy = 40, annotated.sw = 700, annotated.sh = 500;

    NativeWindowInfo halfRegion = plain;
    // A width of 700 with a height of 0 still drops the whole region, as the expected text for
    // this case shows.
    halfRegion.sx = 1, halfRegion.sy = 2, halfRegion.sw = 700, halfRegion.sh = 0;

    NativeWindowInfo typeOnly = plain;
    typeOnly.typeName = "Game";

    const Case cases[] = {
        {"plain", plain,
         R"({"id":42,"pid":501,"owner":"Zed","title":"Main","x":10,"y":20,"w":800,"h":600,"layer":0,"onScreen":true})"},
        {"extreme numbers and empty strings", negative,
         R"({"id":4294967295,"pid":-2147483648,"owner":"","title":"","x":-1280,"y":-5,"w":0,"h":0,"layer":-20,"onScreen":false})"},
        {"every optional key", annotated,
         R"({"id":42,"pid":501,"owner":"Zed","title":"Main","x":10,"y":20,"w":800,"h":600,"layer":0,"onScreen":true,"viewType":"SceneView","typeName":"Scene","docked":true,"sx":-3,"sy":40,"sw":700,"sh":500})"},
        {"region without height", halfRegion,
         R"({"id":42,"pid":501,"owner":"Zed","title":"Main","x":10,"y":20,"w":800,"h":600,"layer":0,"onScreen":true})"},
        {"type name alone", typeOnly,
         R"({"id":42,"pid":501,"owner":"Zed","title":"Main","x":10,"y":20,"w":800,"h":600,"layer":0,"onScreen":true,"typeName":"Game"})"},
    };
    std::string all = "[";
    std::vector<NativeWindowInfo> list;
    for (const Case& c : cases) {
        EXPECT_EQ(NativeWindowInfoListToJson({c.info}), std::string("[") + c.json + "]") << c.name;
        // The expected array is built by joining the single-record texts with commas. The combined
        // output must therefore equal them in the same order.
        all += (list.empty() ? "" : ",") + std::string(c.json);
        list.push_back(c.info);
    }
    EXPECT_EQ(NativeWindowInfoListToJson(list), all + "]");
}

TEST(WindowListJson, StringsAreEscaped) {
    struct Case {
        std::string raw;
        std::string escaped;
    };
    const Case cases[] = {
        {"say \"hi\"", R"(say \"hi\")"},
        {"C:\\path", R"(C:\\path)"},
        {"a\nb\tc\rd", R"(a\nb\tc\rd)"},
        {std::string("\x01", 1), R"(\u0001)"},
        {std::string("\0x", 2), R"(\u0000x)"},
        {"\x1f\x08\x0c", R"(\u001f\u0008\u000c)"},
        {"\x7f", "\x7f"},
        {"Sc\xc3\xa8ne \xe2\x9c\x93 \xf0\x9f\x8e\xae", "Sc\xc3\xa8ne \xe2\x9c\x93 \xf0\x9f\x8e\xae"},
        {"/<>&'", "/<>&'"},
    };
    for (const Case& c : cases) {
        NativeWindowInfo w = Window(1, 2, c.raw, c.raw);
        w.viewType = c.raw;
        w.typeName = c.raw;
        // Every other field is at its default, so the escaping of the four strings is the only
        // part that can differ.
        const std::string s = "\"" + c.escaped + "\"";
        EXPECT_EQ(NativeWindowInfoListToJson({w}),
                  R"([{"id":1,"pid":2,"owner":)" + s + R"(,"title":)" + s +
                      R"(,"x":0,"y":0,"w":0,"h":0,"layer":0,"onScreen":false,"viewType":)" + s +
                      R"(,"typeName":)" + s + "}]")
            << c.escaped;
    }
}

}  // namespace
