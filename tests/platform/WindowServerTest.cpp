/*
 * Tests the simulated window server's window list and the number conversion it relies on. Each
 * test creates windows for simulated processes and then copies the list with a set of option
 * flags. Read then decodes the list key by key into plain Entry values, using the same typed
 * getters a real caller uses. The assertions check front-to-back order, geometry, filtering, name
 * conversion and injected faults. List owns each copied array only for the duration of one read
 * and releases it before returning.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Desktop.h"
#include "platform/WindowServer.h"
#include "tests/support/SimulatedDesktop.h"

namespace {

// One window's decoded fields. The -1 and false defaults remain whenever a getter never writes its
// output.
struct Entry {
    int64_t id = -1;
    int32_t pid = -1;
    int32_t layer = -1;
    std::string owner;
    bool hasName = false;
    bool nameAtHand = false;  // the text without a copy
    std::string name;         // through a 512-byte buffer
    // Whether the name was converted into the 512-byte buffer. The 600-byte title in
    // NamesAndFailureSwitches is expected to fail here and leave an empty string.
    bool nameFits = false;
    cg::Rect bounds;
    bool onScreen = false;
};

// Reads the list as a caller of the window server does, key by key.
std::vector<Entry> Read(cf::ArrayRef list) {
    // The count is re-read on each pass. The array is only read here, so it cannot change during
    // the loop.
    std::vector<Entry> entries;
    for (size_t i = 0; i < cf::ArrayGetCount(list); ++i) {
        cf::DictionaryRef dict = cf::AsDictionary(cf::ArrayGetValueAtIndex(list, i));
        Entry e;
        cf::NumberGetValue(cf::AsNumber(cf::DictionaryGetValue(dict, cg::kWindowNumber)),
                           cf::NumberType::SInt64, &e.id);
        cf::NumberGetValue(cf::AsNumber(cf::DictionaryGetValue(dict, cg::kWindowOwnerPID)),
                           cf::NumberType::SInt32, &e.pid);
        cf::NumberGetValue(cf::AsNumber(cf::DictionaryGetValue(dict, cg::kWindowLayer)),
                           cf::NumberType::SInt32, &e.layer);
        // The owner is taken from the direct pointer only, with no buffered fallback, so every
        // owner name the tests use must be available that way.
        e.owner = cf::StringGetCStringPtr(cf::AsString(cf::DictionaryGetValue(dict, cg::kWindowOwnerName)));
        cf::StringRef name = cf::AsString(cf::DictionaryGetValue(dict, cg::kWindowName));
        // Three separate facts about the name are recorded: whether the key exists, whether the
        // text is available without a copy, and whether it fits the buffer. The tests check each
        // one on its own.
        e.hasName = name != nullptr;
        e.nameAtHand = cf::StringGetCStringPtr(name) != nullptr;
        char buffer[512];
        e.nameFits = cf::StringGetCString(name, buffer, sizeof buffer);
        e.name = buffer;
        // This check sits inside the helper, so unparsable bounds fail the test but the remaining
        // keys are still read.
        EXPECT_TRUE(cg::RectMakeWithDictionaryRepresentation(
            cf::AsDictionary(cf::DictionaryGetValue(dict, cg::kWindowBounds)), &e.bounds));
        e.onScreen = cf::BooleanGetValue(cf::AsBoolean(cf::DictionaryGetValue(dict, cg::kWindowIsOnscreen)));
        entries.push_back(e);
    }
    return entries;
}

// Copies, decodes and releases the list. relativeTo defaults to the null window and only matters
// for options that name a window, such as IncludingWindow.
std::vector<Entry> List(cg::WindowListOption options, cg::WindowID relativeTo = cg::kNullWindowID) {
    cf::ArrayRef list = cg::WindowListCopyWindowInfo(options, relativeTo);
    // An unknown window still yields an empty list rather than null. Only the injected list fault
    // is expected to return null, and that test calls the copy function directly.
    EXPECT_NE(list, nullptr);
    auto entries = Read(list);
    cf::Release(list);
    return entries;
}

// The default query: only on-screen windows, with desktop elements left out. This is why the
// wallpaper window appears only under the broader options.
constexpr cg::WindowListOption kOnScreen =
    cg::kWindowListOptionOnScreenOnly | cg::kWindowListExcludeDesktopElements;

// Each test starts with two simulated processes, "Editor" and "Other". Create forwards to the
// fixture's Window with layer 0 unless a layer is given.
class WindowServerTest : public testdesktop::DesktopTest {
protected:
    void SetUp() override {
        DesktopTest::SetUp();
        editor_ = desktop::CreateProcess("Editor");
        other_ = desktop::CreateProcess("Other");
    }

    cg::WindowID Create(int32_t pid, const std::string& title, cg::Rect bounds, int32_t layer = 0) {
        return Window(pid, title, bounds, layer);
    }

    int32_t editor_ = 0, other_ = 0;
};

TEST_F(WindowServerTest, ListFollowsWindowsCreatedMovedAndClosed) {
    // The list starts empty because no window exists yet.
    EXPECT_TRUE(List(kOnScreen).empty());
    const cg::WindowID main = Create(editor_, "Main", cg::RectMake(10, 20, 800, 600));
    const cg::WindowID panel = Create(editor_, "Panel", cg::RectMake(-300.5, 40, 99.9, 300));
    const cg::WindowID menu = Create(other_, "Menu", cg::RectMake(0, 0, 1920, 24), 24);
    ASSERT_NE(main, 0u);
    EXPECT_LT(panel, 0x10000000u);

    auto list = List(kOnScreen);
    ASSERT_EQ(list.size(), 3u);
    // Front to back: the higher layer, then the newest window.
    EXPECT_EQ(list[0].id, menu);
    EXPECT_EQ(list[1].id, panel);
    EXPECT_EQ(list[2].id, main);
    EXPECT_EQ(list[2].pid, editor_);
    EXPECT_EQ(list[2].owner, "Editor");
    EXPECT_EQ(list[2].name, "Main");
    EXPECT_EQ(list[0].layer, 24);
    // A negative fractional origin and a fractional width come back exactly equal, so bounds pass
    // through unrounded.
    EXPECT_EQ(list[1].bounds.origin.x, -300.5);
    EXPECT_EQ(list[1].bounds.size.width, 99.9);
    EXPECT_TRUE(list[2].onScreen);

    ASSERT_TRUE(desktop::MoveWindow(main, cg::RectMake(200, 300, 640, 480)));
    ASSERT_TRUE(desktop::OrderWindowFront(main));
    list = List(kOnScreen);
    // After main is brought to the front it sits at index 1, not 0: the layer-24 menu still
    // outranks every layer-0 window.
    EXPECT_EQ(list[1].id, main);
    EXPECT_EQ(list[1].bounds.origin.x, 200);
    EXPECT_EQ(list[1].bounds.size.height, 480);

    ASSERT_TRUE(desktop::CloseWindow(panel));
    // A second close of the same window reports failure.
    EXPECT_FALSE(desktop::CloseWindow(panel));
    list = List(kOnScreen);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].id, main);

    // Terminating a process removes its windows, so only main remains.
    ASSERT_TRUE(desktop::TerminateProcess(other_));
    list = List(kOnScreen);
    ASSERT_EQ(list.size(), 1u);
    // A default spec names no process, so creation returns 0.
    EXPECT_EQ(desktop::CreateWindow({}), 0u) << "a window needs a process";
}

TEST_F(WindowServerTest, OptionsPickOneWindowOrTheVisibleOnes) {
    const cg::WindowID shown = Create(editor_, "Shown", cg::RectMake(0, 0, 100, 100));
    const cg::WindowID hidden = Create(editor_, "Hidden", cg::RectMake(0, 0, 100, 100));
    desktop::WindowSpec wallpaper;
    wallpaper.pid = other_;
    wallpaper.bounds = cg::RectMake(0, 0, 1920, 1080);
    wallpaper.layer = -1000;
    wallpaper.desktopElement = true;
    const cg::WindowID desk = desktop::CreateWindow(wallpaper);
    // Hidden is newer than shown, so it leads every list that includes it. The wallpaper is a
    // desktop element at layer -1000, so it comes last.
    ASSERT_TRUE(desktop::SetWindowOnScreen(hidden, false));

    struct Case {
        cg::WindowListOption options;
        cg::WindowID relativeTo;
        std::vector<cg::WindowID> expected;
    };
    // kOnScreen drops both hidden and the wallpaper. OnScreenOnly keeps the wallpaper. All keeps
    // everything. IncludingWindow returns just the named window even when it is off-screen. An
    // unknown id gives an empty list.
    const Case cases[] = {
        {kOnScreen, 0, {shown}},
        {cg::kWindowListOptionOnScreenOnly, 0, {shown, desk}},
        {cg::kWindowListOptionAll, 0, {hidden, shown, desk}},
        {cg::kWindowListOptionIncludingWindow, hidden, {hidden}},
        {cg::kWindowListOptionIncludingWindow, 99999, {}},
    };
    for (const Case& c : cases) {
        std::vector<cg::WindowID> ids;
        for (const Entry& e : List(c.options, c.relativeTo)) ids.push_back(cg::WindowID(e.id));
        EXPECT_EQ(ids, c.expected) << "options " << c.options;
    }
    const auto one = List(cg::kWindowListOptionIncludingWindow, hidden);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_FALSE(one[0].onScreen);
    EXPECT_FALSE(List(kOnScreen, 0).empty());
    // The last window in the All list is the wallpaper, which was created without a title.
    EXPECT_FALSE(List(cg::kWindowListOptionAll).back().hasName) << "an untitled window has no name";
}

TEST_F(WindowServerTest, NamesAndFailureSwitches) {
    std::string title;  // 600 bytes
    // The title is 300 copies of a two-byte sequence, 600 bytes in all, which cannot fit the
    // 512-byte buffer in Read.
    for (int i = 0; i < 300; ++i) title += "\xC3\xA9";
    Create(editor_, title, cg::RectMake(0, 0, 100, 100));
    Create(editor_, "Caf\xC3\xA9", cg::RectMake(0, 0, 100, 100));
    Create(editor_, "Plain", cg::RectMake(0, 0, 100, 100));

    auto list = List(kOnScreen);
    ASSERT_EQ(list.size(), 3u);
    // Newest first: "Plain" at 0, the short non-ASCII title at 1, and the 600-byte title at 2.
    EXPECT_TRUE(list[0].nameAtHand);
    EXPECT_EQ(list[0].name, "Plain");
    EXPECT_FALSE(list[1].nameAtHand) << "only ASCII text is at hand";
    EXPECT_TRUE(list[1].nameFits);
    EXPECT_EQ(list[1].name, "Caf\xC3\xA9");
    EXPECT_FALSE(list[2].nameFits);
    EXPECT_EQ(list[2].name, "");

    desktop::Faults faults;
    faults.windowNamesWithheld = true;
    desktop::SetFaults(faults);
    for (const Entry& e : List(kOnScreen)) EXPECT_FALSE(e.hasName);
    // The same Faults value is reused, so names stay withheld while the list is also made
    // unavailable.
    faults.windowListUnavailable = true;
    desktop::SetFaults(faults);
    EXPECT_EQ(cg::WindowListCopyWindowInfo(kOnScreen, cg::kNullWindowID), nullptr);
}

TEST(CoreFoundationTest, NumbersConvertWithLossReported) {
    struct Case {
        cf::NumberRef number;
        int32_t asInt;
        bool exact;
    };
    const Case cases[] = {
        {cf::NumberCreateFloat64(-0.5), 0, false},
        {cf::NumberCreateFloat64(99.9), 99, false},
        {cf::NumberCreateFloat64(-300.0), -300, true},
        {cf::NumberCreateSInt64(int64_t(1) << 40), INT32_MAX, false},
        {cf::NumberCreateSInt32(-7), -7, true},
    };
    for (const Case& c : cases) {
        // The value starts at 1, so a zero expected from -0.5 proves the call writes even when it
        // reports a loss.
        int32_t value = 1;
        EXPECT_EQ(cf::NumberGetValue(c.number, cf::NumberType::SInt32, &value), c.exact);
        EXPECT_EQ(value, c.asInt);
        cf::Release(c.number);
    }
}

}  // namespace
