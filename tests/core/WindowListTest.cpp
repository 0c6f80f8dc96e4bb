// The merged window list through the exports, against windows on the simulated desktop.
#include <cstring>
#include <string>
#include <vector>

#include "tests/core/HostFixture.h"
#include "tests/support/StderrCapture.h"

namespace {

// A window to create on the simulated desktop. By default it is on layer 0 and belongs to the
// host, and ofHost false gives it to the process named Other.
struct Win {
    std::string title;
    int x, y, w, h;
    int layer = 0;
    bool ofHost = true;
};

// One entry of the predicted list. OS entries take their id, pid, owner, title and rect from the
// created window, and virtual entries take them from these fields.
struct Expected {
    int window;             // index into the case's windows; -1 for a virtual window
    std::string viewType;   // OS windows: the annotation; virtual: its entry's fields below
    std::string typeName;
    uint32_t virtualId = 0;
    std::string title;
    int x = 0, y = 0, w = 0, h = 0;
};

// One scenario: the desktop's windows, the text the host posts, and the list it should produce.
struct Case {
    const char* name;
    std::vector<Win> windows;  // created in this order; the list is front to back
    std::string hostList;
    bool filterByHost = true;
    std::vector<Expected> expected;  // empty: the host's text (or "[]") is the answer
};

// Expects created window number window, with optional annotation fields. Empty strings leave their
// keys out, see Field.
Expected Os(int window, std::string viewType = "", std::string typeName = "") {
    return {window, std::move(viewType), std::move(typeName), 0, "", 0, 0, 0, 0};
}
// Expects a docked host entry. The id is given already offset, as in the cases: host id 5 becomes
// 0x10000005.
Expected Virtual(uint32_t id, std::string title, std::string viewType, std::string typeName, int x, int y, int w,
                 int h) {
    return {-1, std::move(viewType), std::move(typeName), id, std::move(title), x, y, w, h};
}

// Gives ,"key":"value", or nothing for an empty value. For example, Field("viewType", "V") gives
// ,"viewType":"V". The value is not escaped, so the cases use plain titles.
std::string Field(const char* key, const std::string& value) {
    return value.empty() ? "" : std::string(",\"") + key + "\":\"" + value + "\"";
}

class WindowList : public HostTest {
protected:
    // The first call, with no buffer, must fail but report the length. The second copies exactly
    // that many bytes. If no length arrives, length stays -1 and the result is empty.
    std::string Read() {
        int length = -1;
        EXPECT_FALSE(qvr.GetWindowListJson(nullptr, 0, &length));
        std::string text(static_cast<size_t>(length > 0 ? length : 0), '\0');
        if (length > 0) {
            EXPECT_TRUE(qvr.GetWindowListJson(text.data(), length, &length));
        }
        return text;
    }

    // Rebuilds the desktop for one case, hands the host its pid and text, and returns the expected
    // JSON built by hand. Entries follow c.expected, which lists windows front to back, so a
    // later-created window comes first.
    std::string Run(const Case& c) {
        desktop::Reset();
        const int host = desktop::CreateProcess("Zorvan");
        const int other = desktop::CreateProcess("Other");
        std::vector<uint32_t> ids;
        std::vector<int> pids;
        for (const Win& w : c.windows) {
            desktop::WindowSpec spec;
            spec.pid = w.ofHost ? host : other;
            spec.title = w.title;
            spec.bounds = cg::RectMake(w.x, w.y, w.w, w.h);
            spec.layer = w.layer;
            ids.push_back(desktop::CreateWindow(spec));
            pids.push_back(spec.pid);
        }
        // Passing pid 0 instead of the host's pid lists the windows of every process.
        qvr.SetZorvanPid(c.filterByHost ? host : 0);
        qvr.UpdateWindowList(c.hostList.c_str());

        // With nothing expected, the answer is the host's text unchanged, or [] when that text is
        // empty.
        if (c.expected.empty()) return c.hostList.empty() ? "[]" : c.hostList;
        std::string json = "[";
        for (const Expected& e : c.expected) {
            // json holds only the opening bracket until the first entry, so every entry but the
            // first is preceded by a comma.
            if (json.size() > 1) json += ',';
            if (e.window >= 0) {
                const Win& w = c.windows[static_cast<size_t>(e.window)];
                // OS entry key order: id, pid, owner, title, x, y, w, h, layer, onScreen, and then
                // viewType and typeName only when they are set.
                json += "{\"id\":" + std::to_string(ids[static_cast<size_t>(e.window)]) +
                        ",\"pid\":" + std::to_string(pids[static_cast<size_t>(e.window)]) + ",\"owner\":\"" +
                        (w.ofHost ? "Zorvan" : "Other") + "\",\"title\":\"" + w.title + "\",\"x\":" +
                        std::to_string(w.x) + ",\"y\":" + std::to_string(w.y) + ",\"w\":" + std::to_string(w.w) +
                        ",\"h\":" + std::to_string(w.h) + ",\"layer\":" + std::to_string(w.layer) +
                        ",\"onScreen\":true" + Field("viewType", e.viewType) + Field("typeName", e.typeName) + "}";
            } else {
                const std::string rect = std::to_string(e.x) + "," + std::to_string(e.y) + "," +
                                         std::to_string(e.w) + "," + std::to_string(e.h);
                // A virtual entry has pid 0, an empty owner and layer 0, is marked docked, and
                // repeats x, y, w and h as sx, sy, sw and sh.
                json += "{\"id\":" + std::to_string(e.virtualId) + ",\"pid\":0,\"owner\":\"\",\"title\":\"" + e.title +
                        "\",\"x\":" + std::to_string(e.x) + ",\"y\":" + std::to_string(e.y) +
                        ",\"w\":" + std::to_string(e.w) + ",\"h\":" + std::to_string(e.h) +
                        ",\"layer\":0,\"onScreen\":true" + Field("viewType", e.viewType) +
                        Field("typeName", e.typeName) + ",\"docked\":true,\"sx\":" + std::to_string(e.x) +
                        ",\"sy\":" + std::to_string(e.y) + ",\"sw\":" + std::to_string(e.w) +
                        ",\"sh\":" + std::to_string(e.h) + "}";
            }
        }
        return json + "]";
    }
};

// A docked host entry with id 5, listed as the virtual window 0x10000005.
const std::string kInspector =
    R"({"id":5,"title":"Inspector","type":"ZorvanEditor.InspectorWindow","viewType":"Inspector","docked":true,"x":10,"y":20,"w":400,"h":300})";

TEST_F(WindowList, MergeAndVirtualWindows) {
    const Win main{"Zorvan - Main", 0, 0, 800, 600};
    // In the size case, Narrow (w 49), Low (h 49) and Menu (layer 3) drop out, leaving only Square
    // at 50x50. In the containment case, Scene Window lies inside the host title, Cons lies inside
    // Console, and project does not match Project, so Project gets no annotation. The order is
    // front to back: 2, 1, 0.
    const Case cases[] = {
        {"nothing kept and no list yet", {}, "[]", true, {}},
        {"nothing kept: the host's text exactly", {{"Tiny", 0, 0, 40, 40}},
         "[ {\"id\":7, \"title\":\"Odd \\\"q\\\" {x}\",\"docked\":true} ]", true, {}},
        {"nothing kept and an empty text", {}, "", true, {}},
        {"another process's window is not the host's", {{"Other app", 0, 0, 500, 500, 0, false}}, "[]", true, {}},
        {"pid 0 lists every process", {main, {"Other app", 0, 0, 500, 500, 0, false}}, "[]", false, {Os(1), Os(0)}},
        {"sizes below 50 and layers other than 0 are left out",
         {{"Narrow", 0, 0, 49, 200}, {"Low", 0, 0, 200, 49}, {"Square", 0, 0, 50, 50}, {"Menu", 0, 0, 200, 200, 3}},
         "[]",
         true,
         {Os(2)}},
        {"docked view after the OS windows", {main}, "[" + kInspector + "]", true,
         {Os(0), Virtual(0x10000005u, "Inspector", "Inspector", "ZorvanEditor.InspectorWindow", 10, 20, 400, 300)}},
        {"docked views without size, view type or a positive id are not listed",
         {main},
         R"([{"id":6,"title":"A","viewType":"V","docked":true,"x":1,"y":1,"w":0,"h":300},)"
         R"({"id":7,"title":"B","docked":true,"w":100,"h":100},)"
         R"({"id":0,"title":"C","viewType":"V","docked":true,"w":100,"h":100},)"
         R"({"id":-3,"title":"D","viewType":"V","docked":true,"w":100,"h":100}])",
         true,
         {Os(0)}},
        {"a blank after the colon means not docked: it annotates",
         {main},
         R"([{"id":8,"title":"Main","type":"T","viewType":"V","docked": true,"w":100,"h":100}])",
         true,
         {Os(0, "V", "T")}},
        {"the earlier of two matching entries annotates",
         {{"Scene - Game", 0, 0, 300, 300}},
         R"([{"id":1,"title":"Scene","type":"A","viewType":"VA"},{"id":2,"title":"Game","type":"B","viewType":"VB"}])",
         true,
         {Os(0, "VA", "A")}},
        {"containment either way, letter case counts",
         {{"Scene Window", 0, 0, 300, 300}, {"Console", 0, 0, 300, 300}, {"Project", 0, 0, 300, 300}},
         R"([{"id":1,"title":"Zorvan - Scene Window - x","viewType":"SceneView"},)"
         R"({"id":2,"title":"Cons","type":"ZorvanEditor.ConsoleWindow"},)"
         R"({"id":3,"title":"project","viewType":"ProjectView"}])",
         true,
         {Os(2), Os(1, "", "ZorvanEditor.ConsoleWindow"), Os(0, "SceneView")}},
        {"a docked entry annotates nothing but is listed",
         {main},
         R"([{"id":9,"title":"Main","type":"T","viewType":"V","docked":true,"x":-5,"y":-6,"w":70,"h":80}])",
         true,
         {Os(0), Virtual(0x10000009u, "Main", "V", "T", -5, -6, 70, 80)}},
        {"x is not read from sx, nor w from sw",
         {main},
         R"([{"id":4,"title":"P","viewType":"V","docked":true,"sx":1,"sy":2,"sw":300,"sh":200}])",
         true,
         {Os(0)}},
    };
    // Run resets the desktop and sets the pid and text again for each case, so no case depends on
    // the one before it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string expected = Run(c);
        EXPECT_EQ(Read(), expected);
    }
}

// A missing id logs as 0, and missing fields log as empty strings and zeros. An empty text counts
// 0 entries, like []. The third text is two objects without brackets and still counts 2.
TEST_F(WindowList, UpdateLogsEveryEntryAndKeepsTheTextOnNull) {
    const struct {
        std::string text;
        std::string log;
    } cases[] = {
        {"[]", "[QVR] UpdateWindowList: 0 entries\n"},
        {"", "[QVR] UpdateWindowList: 0 entries\n"},
        {kInspector + "," + R"({"title":"Main"})",
         "[QVR] UpdateWindowList: 2 entries\n"
         "  id=5 title='Inspector' type='ZorvanEditor.InspectorWindow' viewType='Inspector' docked=1 (10,20 400x300)\n"
         "  id=0 title='Main' type='' viewType='' docked=0 (0,0 0x0)\n"},
    };
    for (const auto& c : cases) {
        testlog::BeginStderr();
        EXPECT_TRUE(qvr.UpdateWindowList(c.text.c_str()));
        EXPECT_EQ(testlog::TakeStderr(), c.log);
    }
    // No OS window of the host is kept, so the list is the host's text: still the last one.
    qvr.SetZorvanPid(desktop::CreateProcess("Zorvan"));
    testlog::BeginStderr();
    // A null text returns false, logs no update line, and keeps the previous text. The list read
    // below is cases[2].text byte for byte.
    EXPECT_FALSE(qvr.UpdateWindowList(nullptr));
    EXPECT_EQ(testlog::TakeStderr().find("UpdateWindowList"), std::string::npos);
    int length = 0;
    std::vector<char> buffer(4096);
    ASSERT_TRUE(qvr.GetWindowListJson(buffer.data(), static_cast<int>(buffer.size()), &length));
    EXPECT_EQ(std::string(buffer.data(), static_cast<size_t>(length)), cases[2].text);
}

// The list form: the whole text, without a NUL, only when it fits.
TEST_F(WindowList, CopiedWholeOnlyWhenItFits) {
    // In the cases below, the length is reported as size whenever a pointer is given, even when
    // nothing is copied. Without a pointer, a fitting buffer is still filled.
    const std::string text = "[" + kInspector + "]";
    qvr.SetZorvanPid(desktop::CreateProcess("Zorvan"));
    qvr.UpdateWindowList(text.c_str());
    const int size = static_cast<int>(text.size());
    const struct {
        int capacity;
        bool nullBuffer;
        bool withLength;
        bool copied;
    } cases[] = {
        {size, false, true, true},      {size + 10, false, true, true}, {size - 1, false, true, false},
        {0, false, true, false},        {-1, false, true, false},       {size, true, true, false},
        {size, false, false, true},     {size - 1, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << " null " << c.nullBuffer);
        // The buffer is filled with # and has 16 spare bytes, so untouched bytes and the byte just
        // after the text can be checked.
        std::vector<char> buffer(static_cast<size_t>(size) + 16, '#');
        // -7 cannot be a length, so a value that was never written would show.
        int length = -7;
        const bool result = qvr.GetWindowListJson(c.nullBuffer ? nullptr : buffer.data(), c.capacity,
                                                  c.withLength ? &length : nullptr);
        EXPECT_EQ(result, c.copied);
        if (c.withLength) {
            EXPECT_EQ(length, size);
        }
        if (c.copied) {
            EXPECT_EQ(std::string(buffer.data(), static_cast<size_t>(size)), text);
        } else {
            // A refused copy writes nothing, not even a partial prefix.
            EXPECT_EQ(buffer[0], '#');
        }
        EXPECT_EQ(buffer[static_cast<size_t>(size)], '#');  // never a NUL after it
    }
}

}  // namespace
