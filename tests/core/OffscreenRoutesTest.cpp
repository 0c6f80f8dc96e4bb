// Offscreen, composite and resize requests through the routes, taken by the host through
// the exports: replies, what the host takes and how often, texts cut to the host's buffer,
// and the stream status in each mode.
#include <chrono>
#include <cstring>
#include <string>

#include "tests/core/HostFixture.h"
#include "tests/core/JsonCheck.h"

namespace {

// Fixture: each test starts with a server on any free port, and `Take` polls one of the host's
// pending-request exports into a `Taken`.
class OffscreenRoutes : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        // Port 0 lets the server pick any free port; a start that returns 0 or less ends the test
        // here.
        ASSERT_GT(StartServer(0), 0);
    }


    // The -1 defaults show which outputs a poll left unwritten; `text` is filled only when the
    // poll took a request, since the local buffer is not set otherwise.
    struct Taken {
        bool ok = false;
        std::string text;
        int fps = -1, width = -1, height = -1;
        float dpr = -1;
    };
    Taken TakeOffscreen() { return Take(qvr.GetPendingOffscreenRequest); }
    Taken TakeComposite() { return Take(qvr.GetPendingCompositeRequest); }
    // Both exports have the same signature, so the offscreen export's type serves for either; the
    // 256-byte buffer cuts longer texts to 255 bytes.
    Taken Take(decltype(&QVR_GetPendingOffscreenRequest) poll) {
        Taken t;
        char text[256];
        t.ok = poll(text, sizeof(text), &t.fps, &t.width, &t.height, &t.dpr);
        if (t.ok) t.text = text;
        return t;
    }
};

TEST_F(OffscreenRoutes, AnEmptyRequestTakesTheDefaultsAndSwitchesTheModeOn) {
    EXPECT_EQ(Post("/stream/start-offscreen", "{}"),
              "{\"status\":\"offscreen\",\"windowType\":\"ZorvanEditor.GameView\",\"fps\":30,\"width\":0,\"height\":0}");
    // The mode is on as soon as the route replies, before the host has taken the request.
    EXPECT_TRUE(qvr.IsOffscreenActive());
    const Taken t = TakeOffscreen();
    EXPECT_TRUE(t.ok);
    EXPECT_EQ(t.text, "ZorvanEditor.GameView");
    EXPECT_EQ(t.fps, 30);
    EXPECT_EQ(t.width, 0);
    EXPECT_EQ(t.height, 0);
    // A request without dpr hands the host 0.
    EXPECT_EQ(t.dpr, 0.0f);
    EXPECT_FALSE(TakeOffscreen().ok) << "taken once";
    // In offscreen mode the status reports windowId -1 and the fps and size of the request.
    EXPECT_EQ(Get("/stream/status"), "{\"capturing\":true,\"mode\":\"offscreen\",\"windowId\":-1,\"fps\":30,\"width\":0,"
                                     "\"height\":0,\"frameCount\":0}");
    EXPECT_EQ(qvr.GetSecondsSinceLastHeartbeat(), -1.0f);
    // Input posted to the route is injected in this mode too.
    desktop::ClearPostedEvents();
    EXPECT_EQ(Post("/input", R"({"type":"mousemove","x":12,"y":34})"), "{\"status\":\"ok\"}");
    EXPECT_TRUE(desktop::WaitForPostedEvents(1, std::chrono::seconds(3)));

    // After a stop the status falls back to os_capture with every number at 0.
    EXPECT_EQ(Post("/stream/stop", ""), "{\"status\":\"stopped\"}");
    EXPECT_FALSE(qvr.IsOffscreenActive());
    EXPECT_EQ(Get("/stream/status"), "{\"capturing\":false,\"mode\":\"os_capture\",\"windowId\":0,\"fps\":0,\"width\":0,"
                                     "\"height\":0,\"frameCount\":0}");
    // The buffer starts as "keep": with no active offscreen stream the export returns 0 and writes
    // nothing, not even a NUL.
    char type[8] = "keep";
    EXPECT_EQ(qvr.GetActiveOffscreenWindowType(type, sizeof(type)), 0);
    EXPECT_STREQ(type, "keep");
}

// Each kind has one slot that a later post overwrites; the host sees only the last post made
// before its take.
TEST_F(OffscreenRoutes, TheHostTakesOnlyTheNewestRequestOfEachKind) {
    Post("/stream/start-offscreen", R"({"windowType":"Scene","fps":24,"width":800,"height":600,"dpr":1.5})");
    Post("/stream/start-offscreen", R"({"windowType":"Game","fps":60,"width":1280,"height":720,"dpr":2})");
    Taken t = TakeOffscreen();
    EXPECT_EQ(t.text, "Game");
    EXPECT_EQ(t.fps, 60);
    EXPECT_EQ(t.dpr, 2.0f);
    EXPECT_FALSE(TakeOffscreen().ok);

    // The two bodies differ in dpr and views, so the text taken shows which post the slot held.
    const std::string first = R"({"fps":30,"width":1920,"height":1080,"views":[{"type":"Scene"}]})";
    const std::string second = R"({"fps":30,"width":1920,"height":1080,"dpr":1,"views":[{"type":"Game"}]})";
    EXPECT_EQ(Post("/stream/start-composite", first),
              "{\"status\":\"composite\",\"fps\":30,\"width\":1920,\"height\":1080}");
    EXPECT_EQ(Post("/stream/update-composite", second),
              "{\"status\":\"composite\",\"fps\":30,\"width\":1920,\"height\":1080}");
    t = TakeComposite();
    EXPECT_TRUE(t.ok);
    // The composite slot hands the host the posted body as it came, not a rebuilt one.
    EXPECT_EQ(t.text, second);
    EXPECT_EQ(t.dpr, 1.0f);
    EXPECT_FALSE(TakeComposite().ok);
    EXPECT_FALSE(TakeOffscreen().ok) << "each kind has its own slot";

    // In composite mode the active type starts with "__c"; a 4-byte buffer gets 3 bytes and the
    // NUL, and the return is the count of bytes written.
    char type[4];
    EXPECT_EQ(qvr.GetActiveOffscreenWindowType(type, sizeof(type)), 3);
    EXPECT_STREQ(type, "__c");
}

TEST_F(OffscreenRoutes, ResizeRequests) {
    EXPECT_EQ(Post("/stream/resize", R"({"width":0,"height":720})"), "{\"error\":\"width and height must be > 0\"}");
    // A missing height counts as 0 and is refused like an explicit 0.
    EXPECT_EQ(Post("/stream/resize", R"({"width":1280})"), "{\"error\":\"width and height must be > 0\"}");
    // Refused resizes leave nothing pending; the take accepts null outputs.
    EXPECT_FALSE(qvr.GetPendingResize(nullptr, nullptr, nullptr));

    EXPECT_EQ(Post("/stream/resize", R"({"width":1280,"height":720,"dpr":2})"),
              "{\"status\":\"ok\",\"width\":1280,\"height\":720}");
    int width = 0, height = 0;
    float dpr = 0;
    EXPECT_TRUE(qvr.GetPendingResize(&width, &height, &dpr));
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 720);
    EXPECT_EQ(dpr, 2.0f);
    EXPECT_FALSE(qvr.GetPendingResize(&width, &height, &dpr));

    // Without dpr the resize is still kept, and a take with null outputs still empties the slot.
    Post("/stream/resize", R"({"width":640,"height":480})");
    EXPECT_TRUE(qvr.GetPendingResize(nullptr, nullptr, nullptr));
    EXPECT_FALSE(qvr.GetPendingResize(nullptr, nullptr, nullptr));
}

// Texts for the host are cut to its buffer, one byte kept for the NUL; nothing is written
// where there is no room at all.
TEST_F(OffscreenRoutes, TextsAreCutToTheHostsBuffer) {
    // Worked rows for a 22-byte type: capacity 0 writes nothing and returns 0; capacity 1 writes
    // only the NUL; capacity 5 gets "Zorv" and returns 4; capacity 23 is exactly the length plus
    // the NUL, so the type fits whole.
    const std::string type = "ZorvanEditor.SceneView";
    const struct {
        int capacity;
        const char* expected;  // nullptr: the buffer stays as it was
        int typeResult;
    } rows[] = {
        {0, nullptr, 0}, {1, "", 0}, {5, "Zorv", 4}, {23, "ZorvanEditor.SceneView", 22}, {64, "ZorvanEditor.SceneView", 22},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.capacity);
        // Each row posts again, because the take in the row before emptied the slot.
        Post("/stream/start-offscreen", "{\"windowType\":\"" + type + "\"}");
        char taken[64];
        // The '#' fill marks bytes that the export left untouched.
        std::memset(taken, '#', sizeof(taken));
        int fps = 0;
        // Even with capacity 0 the request is taken and fps is delivered, with the other outputs
        // null.
        ASSERT_TRUE(qvr.GetPendingOffscreenRequest(taken, row.capacity, &fps, nullptr, nullptr, nullptr));
        EXPECT_EQ(fps, 30);
        char active[64];
        std::memset(active, '#', sizeof(active));
        EXPECT_EQ(qvr.GetActiveOffscreenWindowType(active, row.capacity), row.typeResult);
        if (row.expected == nullptr) {
            EXPECT_EQ(taken[0], '#');
            EXPECT_EQ(active[0], '#');
        } else {
            EXPECT_STREQ(taken, row.expected);
            EXPECT_STREQ(active, row.expected);
        }
    }
}

// The list form of the status: the length always, the text only when it fits, no NUL.
TEST_F(OffscreenRoutes, StatusIsCopiedWholeOrNotAtAll) {
    // The host starts offscreen mode itself, so the status carries fps 15 and size 320x240.
    ASSERT_TRUE(qvr.StartOffscreenCapture(15, 320, 240));
    const std::string expected = "{\"capturing\":true,\"mode\":\"offscreen\",\"windowId\":-1,\"fps\":15,\"width\":320,"
                                 "\"height\":240,\"frameCount\":0}";
    const int length = static_cast<int>(expected.size());
    std::string buffer(expected.size() + 4, '#');
    int reported = 0;
    // One byte short: the call fails, still reports the full length, and leaves the buffer as it
    // was.
    EXPECT_FALSE(qvr.GetStreamStatusJson(buffer.data(), length - 1, &reported));
    EXPECT_EQ(reported, length);
    EXPECT_EQ(buffer, std::string(expected.size() + 4, '#'));
    // Exactly the length is enough because no NUL is written; the four '#' left after the text
    // show that.
    EXPECT_TRUE(qvr.GetStreamStatusJson(buffer.data(), length, nullptr));
    EXPECT_EQ(buffer, expected + "####");
    // A null buffer fails whatever the capacity.
    EXPECT_FALSE(qvr.GetStreamStatusJson(nullptr, 1000, &reported));
}

// A window type of 10 kB with a backslash and control characters: the reply stays valid
// JSON with the type whole, and the host takes it cut to its buffer.
TEST_F(OffscreenRoutes, ALongWindowTypeWithAnyBytesGivesValidJson) {
    // 10000 'T's, then a backslash, the control bytes 0x01 and 0x1f and a tab, all of which the
    // reply has to escape.
    const std::string type = std::string(10000, 'T') + "\\ \x01\x1f\t end";
    const std::string reply = Post("/stream/start-offscreen", "{\"windowType\":\"" + type + "\",\"fps\":30}");
    std::string parsed;
    ASSERT_TRUE(ParsesAsJson(reply, "windowType", &parsed)) << reply.substr(reply.size() - 80);
    EXPECT_EQ(parsed, type);
    const std::string tail = "\",\"fps\":30,\"width\":0,\"height\":0}";
    // The fields after the type show the reply was not cut, with fps as posted and width and
    // height at their default 0.
    EXPECT_EQ(reply.substr(reply.size() - tail.size()), tail);
    EXPECT_TRUE(ParsesAsJson(Get("/stream/status")));
    char taken[16];
    ASSERT_TRUE(qvr.GetPendingOffscreenRequest(taken, sizeof(taken), nullptr, nullptr, nullptr, nullptr));
    // A 16-byte buffer takes the first 15 bytes and the NUL.
    EXPECT_EQ(std::string(taken), type.substr(0, 15));
}

// Bytes that are not UTF-8 in a window type: the reply carries U+FFFD for them and stays
// JSON; the host takes the type as it came.
TEST_F(OffscreenRoutes, AWindowTypeThatIsNotUtf8GivesValidJson) {
    // Each pair is the type posted and what the reply's windowType must parse to; the last is
    // valid UTF-8 and passes unchanged, and the truncated sequence at the end of the third becomes
    // one replacement.
    const std::pair<std::string, std::string> cases[] = {
        {"\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"Sc\xe8ne", "Sc\xef\xbf\xbdne"},
        {"View\xe2\x82", "View\xef\xbf\xbd"},
        {"Sc\xc3\xa8ne \xf0\x9f\x8e\xae", "Sc\xc3\xa8ne \xf0\x9f\x8e\xae"},
    };
    for (const auto& [type, written] : cases) {
        SCOPED_TRACE(testing::PrintToString(type));
        const std::string reply = Post("/stream/start-offscreen", "{\"windowType\":\"" + type + "\"}");
        std::string parsed;
        ASSERT_TRUE(ParsesAsJson(reply, "windowType", &parsed)) << testing::PrintToString(reply);
        EXPECT_EQ(parsed, written);
        EXPECT_TRUE(ParsesAsJson(Get("/stream/status")));
        // The host gets the raw bytes, not the replaced ones.
        EXPECT_EQ(TakeOffscreen().text, type);
    }
}

TEST_F(OffscreenRoutes, HostStartsTheModeItselfAlsoBeforeAnyServer) {
    // With the server stopped, offscreen mode can still be started and stopped through the exports
    // alone.
    qvr.StopServer();
    EXPECT_TRUE(qvr.StartOffscreenCapture(30, 1280, 720));
    EXPECT_TRUE(qvr.IsOffscreenActive());
    EXPECT_EQ(qvr.GetSecondsSinceLastHeartbeat(), -1.0f);
    qvr.StopCapture();
    EXPECT_FALSE(qvr.IsOffscreenActive());
}

}  // namespace
