// The readers of request bodies and of the host's window list.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <random>
#include <string>

#include "core/QivaraServer.h"

namespace {

TEST(JsonReaders, ExtractInt) {
    const struct {
        const char* json;
        const char* key;
        int value;
    } cases[] = {
        {R"({"fps":30})", "fps", 30},
        {R"({"fps": 	 -12,"x":1})", "fps", -12},
        {R"({"fps":+7})", "fps", 7},
        {"{\"fps\":\n 9}", "fps", 9},  // further white space after blanks
        {R"({"fps":"30"})", "fps", 0},  // a string reads as 0
        {R"({"fps":})", "fps", 0},
        {R"({"fps":12abc})", "fps", 12},
        {R"({"fps":1.9})", "fps", 1},
        {R"({"fps" :30})", "fps", -1},  // no blank allowed before the colon: absent
        {R"({"FPS":30})", "fps", -1},
        {R"({"other":{"fps":5},"fps":6})", "fps", 5},  // the first occurrence, at any depth
        {R"({"note":"see \"fps\":4 and","fps":6})", "fps", 6},  // an escaped quote is no key's quote
        {R"({"sx":5})", "x", -1},
        {R"({"sw":5,"w":7})", "w", 7},
        {R"({"id":2147483647})", "id", INT_MAX},
        {R"({"id":2147483648})", "id", INT_MAX},
        {R"({"id":-2147483648})", "id", INT_MIN},
        {R"({"id":-2147483649})", "id", INT_MIN},
        {R"({"id":99999999999999999999999999})", "id", INT_MAX},
        {R"({"id":-99999999999999999999999999})", "id", INT_MIN},
        {R"({"id":-})", "id", 0},
        {R"({"id":)", "id", 0},
        {"", "id", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(QivaraServer::ExtractInt(c.json, c.key, -1), c.value) << c.json;
}

TEST(JsonReaders, ExtractString) {
    const struct {
        const char* json;
        const char* key;
        const char* value;
    } cases[] = {
        {R"({"codec":"vp8"})", "codec", "vp8"},
        {R"({"codec":"a\"b"})", "codec", "a\\"},  // taken verbatim up to the next quote
        {R"({"codec":"a\nb"})", "codec", "a\\nb"},
        {R"({"codec": "vp8"})", "codec", ""},
        {R"({"codec":vp8})", "codec", ""},
        {R"({"codec":"unterminated)", "codec", ""},
        {R"({"codec":""})", "codec", ""},
        {R"({"Codec":"vp8"})", "codec", ""},
        {R"({"viewType":"Game","type":"T"})", "type", "T"},
    };
    for (const auto& c : cases) EXPECT_EQ(QivaraServer::ExtractString(c.json, c.key), c.value) << c.json;
}

TEST(JsonReaders, ExtractFloat) {
    const struct {
        const char* json;
        float value;
    } cases[] = {
        {R"({"dpr":2})", 2.0f},        {R"({"dpr":1.5})", 1.5f},      {R"({"dpr": -0.25})", -0.25f},
        {R"({"dpr":+3e1})", 30.0f},    {R"({"dpr":"2"})", 0.0f},      {R"({"dpr":x})", 0.0f},
        {R"({"dpr":1.5.5})", 1.5f},    {R"({"dpr":1e40})", HUGE_VALF}, {R"({"dpr":-1e400})", -HUGE_VALF},
        {R"({"dpr":1e-400})", 0.0f},   {R"({"dpr":+-1})", 0.0f},      {R"({"other":1})", 7.0f},
    };
    for (const auto& c : cases) EXPECT_EQ(QivaraServer::ExtractFloat(c.json, "dpr", 7.0f), c.value) << c.json;
}

// Round to nearest reaches infinity only half a step past FLT_MAX; below that the largest
// float is read, so a float printed with nine digits reads back as itself.
TEST(JsonReaders, ExtractFloatRoundsToTheLargestFloatBeforeSaturating) {
    const struct {
        const char* json;
        float value;
    } cases[] = {
        {R"({"dpr":3.40282347e+38})", FLT_MAX},
        {R"({"dpr":-3.40282347e+38})", -FLT_MAX},
        {R"({"dpr":3.4028235677973362e38})", FLT_MAX},  // just below the half step
        {R"({"dpr":3.4028235677973366e38})", HUGE_VALF},  // the half step itself rounds to even
        {R"({"dpr":-3.4028236e38})", -HUGE_VALF},
    };
    for (const auto& c : cases) EXPECT_EQ(QivaraServer::ExtractFloat(c.json, "dpr", 7.0f), c.value) << c.json;
}

TEST(JsonReaders, ParseHostWindowList) {
    using Entry = QivaraServer::ZorvanWindowEntry;
    EXPECT_TRUE(QivaraServer::ParseZorvanWindowEntries("").empty());
    EXPECT_TRUE(QivaraServer::ParseZorvanWindowEntries("[]").empty());
    EXPECT_TRUE(QivaraServer::ParseZorvanWindowEntries("[ ]").empty());
    EXPECT_TRUE(QivaraServer::ParseZorvanWindowEntries(R"([{"id":1,"title":"no end")").empty());

    const auto entries = QivaraServer::ParseZorvanWindowEntries(
        R"([{"id":3,"title":"Scene","type":"T","viewType":"V","docked":true,"x":-1,"y":2,"w":300,"h":200},)"
        R"({"id":3,"docked":false},{"title":"brace } inside","id":4},{"id":5,"docked" :true}])");
    ASSERT_EQ(entries.size(), 4u);
    const Entry& first = entries[0];
    EXPECT_EQ(first.id, 3);
    EXPECT_EQ(first.title, "Scene");
    EXPECT_EQ(first.type, "T");
    EXPECT_EQ(first.viewType, "V");
    EXPECT_TRUE(first.docked);
    EXPECT_EQ(first.x, -1);
    EXPECT_EQ(first.y, 2);
    EXPECT_EQ(first.w, 300);
    EXPECT_EQ(first.h, 200);
    EXPECT_EQ(entries[1].id, 3);  // equal ids all stay
    EXPECT_FALSE(entries[1].docked);
    // A brace inside a string ends the object there.
    EXPECT_EQ(entries[2].title, "");
    EXPECT_EQ(entries[2].id, 0);
    EXPECT_FALSE(entries[3].docked);
}

// Outside input never crashes the readers: random bytes and cut-off pieces of real lists.
TEST(JsonReaders, MalformedInputNeverCrashes) {
    const std::string real =
        R"([{"id":5,"title":"Inspector","type":"T","viewType":"V","docked":true,"x":10,"y":20,"w":400,"h":300}])";
    std::mt19937 random(7);
    for (int i = 0; i < 2000; ++i) {
        std::string text = real.substr(0, random() % (real.size() + 1));
        for (int k = random() % 6; k > 0; --k)
            text.insert(text.begin() + static_cast<long>(random() % (text.size() + 1)),
                        "{}\":-+0.9e\\"[random() % 12]);
        for (const auto& entry : QivaraServer::ParseZorvanWindowEntries(text)) (void)entry;
        for (const char* key : {"id", "w", "dpr", ""}) {
            (void)QivaraServer::ExtractInt(text, key, 0);
            (void)QivaraServer::ExtractString(text, key);
            (void)QivaraServer::ExtractFloat(text, key, 0);
        }
    }
}

}  // namespace
