/*
 * Checks listing and serializing on-screen windows against a simulated desktop. Each fixture test
 * starts with three fresh processes and places windows with Add. It reads them back through
 * EnumerateNativeWindows and compares ids, fields and NativeWindowInfoListToJson output. Faults
 * set on the desktop withhold window names or remove the window list entirely. The last test skips
 * the desktop and feeds ReadNativeWindowInfo hand-built dictionaries with keys missing, zero or of
 * the wrong kind.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/NativeWindowInfo.h"
#include "media/NativeWindowReader.h"
#include "media/NativeWindows.h"
#include "media/WindowListJson.h"
#include "platform/Desktop.h"
#include "platform/WindowServer.h"
#include "tests/support/SimulatedDesktop.h"

namespace {

class NativeWindowsTest : public testdesktop::DesktopTest {
protected:
    // The base SetUp runs first so the desktop is reset before the processes are created. Idle
    // never gets a window, so filtering by it must give an empty list.
    void SetUp() override {
        DesktopTest::SetUp();
        editor_ = desktop::CreateProcess("Editor");
        other_ = desktop::CreateProcess("Other");
        idle_ = desktop::CreateProcess("Idle");
    }

    // Defaults describe an ordinary window: layer 0, on screen, not a desktop element. The
    // returned id is what the lists are compared against.
    cg::WindowID Add(int32_t pid, const std::string& title, cg::Rect bounds, int32_t layer = 0, bool onScreen = true,
                     bool desktopElement = false) {
        return Window(pid, title, bounds, layer, onScreen, desktopElement);
    }

    int32_t editor_ = 0, other_ = 0, idle_ = 0;
};

// Keeps the list's order, so comparing id vectors also checks front-to-back order.
std::vector<uint32_t> Ids(const std::vector<NativeWindowInfo>& list) {
    std::vector<uint32_t> ids;
    for (const auto& w : list) ids.push_back(w.id);
    return ids;
}

// On-screen windows only, desktop elements left out, front to back, filtered by process.
TEST_F(NativeWindowsTest, FiltersAndOrder) {
    const cg::WindowID scene = Add(editor_, "Scene", cg::RectMake(0, 0, 800, 600));
    Add(editor_, "Hidden", cg::RectMake(0, 0, 800, 600), 0, false);
    // Left out of every list because it is a desktop element, even though it is on screen.
    Add(other_, "Wallpaper", cg::RectMake(0, 0, 1920, 1080), -2147483624, true, true);
    const cg::WindowID menu = Add(other_, "Menu", cg::RectMake(10, 10, 300, 20), 24);
    const cg::WindowID game = Add(editor_, "Game", cg::RectMake(-1280.5, -40, 640, 480));

    struct Case {
        int32_t pidFilter;
        std::vector<uint32_t> ids;
    };
    // Filters 0 and -1 both select every process. Menu comes first for its higher layer (24).
    // Game, added after Scene on the same layer, is in front of it. A pid with no process gives an
    // empty list rather than failing.
    const Case cases[] = {
        {0, {menu, game, scene}},
        {-1, {menu, game, scene}},
        {editor_, {game, scene}},
        {other_, {menu}},
        {idle_, {}},
        {424242, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("pidFilter " + std::to_string(c.pidFilter));
        EXPECT_EQ(Ids(EnumerateNativeWindows(c.pidFilter)), c.ids);
    }

    const auto list = EnumerateNativeWindows(editor_);
    ASSERT_EQ(list.size(), 2u);
    const NativeWindowInfo& w = list[0];
    EXPECT_EQ(w.pid, editor_);
    EXPECT_EQ(w.owner, "Editor");
    EXPECT_EQ(w.title, "Game");
    EXPECT_EQ(w.x, -1280);  // truncated toward zero
    EXPECT_EQ(w.y, -40);
    EXPECT_EQ(w.w, 640);
    EXPECT_EQ(w.h, 480);
    EXPECT_EQ(w.layer, 0);
    EXPECT_TRUE(w.onScreen);
    EXPECT_TRUE(w.viewType.empty());
    EXPECT_FALSE(w.docked);
    EXPECT_EQ(w.sw, 0);
    // The Other process's only listed window is Menu, whose layer is read as it was given.
    EXPECT_EQ(EnumerateNativeWindows(other_)[0].layer, 24);

    // For these windows, with viewType empty, docked false and sw 0, each JSON object carries only
    // the ten keys shown, in this order.
    EXPECT_EQ(NativeWindowInfoListToJson(EnumerateNativeWindows(editor_)),
              "[{\"id\":" + std::to_string(game) + ",\"pid\":" + std::to_string(editor_) +
                  ",\"owner\":\"Editor\",\"title\":\"Game\",\"x\":-1280,\"y\":-40,\"w\":640,\"h\":480,\"layer\":0,"
                  "\"onScreen\":true},{\"id\":" +
                  std::to_string(scene) + ",\"pid\":" + std::to_string(editor_) +
                  ",\"owner\":\"Editor\",\"title\":\"Scene\",\"x\":0,\"y\":0,\"w\":800,\"h\":600,\"layer\":0,"
                  "\"onScreen\":true}]");
}

// Titles: escaped in the JSON; non-ASCII ones converted within 512 bytes (NUL included),
// longer ones empty; untitled windows and withheld names empty; ASCII taken as it is.
TEST_F(NativeWindowsTest, TitlesAndTheirLimits) {
    std::string fits, tooLong;
    while (fits.size() < 510) fits += "\xC3\xA9";  // 510 bytes of "é"
    fits += "a";                                    // 511
    tooLong = fits + "b";                           // 512: no room for the NUL
    // A 600-byte ASCII title is kept whole, so the 512-byte limit applies only to titles needing
    // conversion.
    std::string longAscii(600, 'x');
    // Three-byte sequences repeated to 600 bytes, past the limit, so this title reads as empty.
    std::string big;
    while (big.size() < 600) big += "\xE2\x82\xAC";

    // A width of 99.9 is truncated to 99.
    const cg::WindowID a = Add(editor_, fits, cg::RectMake(0, 0, 99.9, 50));
    // An x of -0.5 truncates toward zero and reads as 0.
    const cg::WindowID b = Add(editor_, tooLong, cg::RectMake(-0.5, 0, 100, 50));
    const cg::WindowID c = Add(editor_, big, cg::RectMake(0, 0, 100, 50));
    const cg::WindowID d = Add(editor_, longAscii, cg::RectMake(0, 0, 100, 50));
    const cg::WindowID e = Add(editor_, "", cg::RectMake(0, 0, 100, 50));
    const cg::WindowID f = Add(editor_, "say \"hi\"\\\n\x01", cg::RectMake(0, 0, 100, 50));

    const auto list = EnumerateNativeWindows(editor_);
    // All six share layer 0, so they come back in the reverse of the order they were added.
    ASSERT_EQ(Ids(list), (std::vector<uint32_t>{f, e, d, c, b, a}));
    EXPECT_EQ(list[5].title, fits);
    EXPECT_EQ(list[5].w, 99);
    EXPECT_EQ(list[4].title, "");
    EXPECT_EQ(list[4].x, 0);
    EXPECT_EQ(list[3].title, "");
    EXPECT_EQ(list[2].title, longAscii);
    EXPECT_EQ(list[1].title, "");
    EXPECT_EQ(list[0].title, "say \"hi\"\\\n\x01");
    const std::string json = NativeWindowInfoListToJson({list[0]});
    EXPECT_NE(json.find(R"("title":"say \"hi\"\\\n\u0001")"), std::string::npos) << json;

    desktop::Faults faults;
    faults.windowNamesWithheld = true;
    desktop::SetFaults(faults);
    // Withholding names empties only titles; owner names are still read.
    for (const auto& w : EnumerateNativeWindows(editor_)) {
        EXPECT_EQ(w.title, "");
        EXPECT_EQ(w.owner, "Editor");
    }
}

TEST_F(NativeWindowsTest, NoWindowListGivesAnEmptyList) {
    Add(editor_, "Scene", cg::RectMake(0, 0, 800, 600));
    desktop::Faults faults;
    faults.windowListUnavailable = true;
    desktop::SetFaults(faults);
    // With no window list the result is empty rather than an error, and serializes as "[]".
    EXPECT_TRUE(EnumerateNativeWindows(0).empty());
    EXPECT_EQ(NativeWindowInfoListToJson(EnumerateNativeWindows(0)), "[]");
}

// Entries with keys missing or of the wrong kind, as the window server may hand them out.
TEST(NativeWindowReader, MissingKeysTakeTheirDefaults) {
    // Owns one mutable dictionary for the scope of a block. Set releases each value after storing
    // it, so every value created inline in a Set chain is released exactly once here.
    struct Entry {
        cf::MutableDictionaryRef dict = cf::DictionaryCreateMutable();
        ~Entry() { cf::Release(dict); }
        Entry& Set(const char* key, cf::TypeRef value) {
            cf::DictionarySetValue(dict, key, value);
            cf::Release(value);
            return *this;
        }
    };
    // Fills all seven keys. The shared false constant is retained first because Set releases
    // whatever it is given.
    const auto full = [](Entry& e) -> Entry& {
        return e.Set(cg::kWindowNumber, cf::NumberCreateSInt64(77))
            .Set(cg::kWindowOwnerPID, cf::NumberCreateSInt32(501))
            .Set(cg::kWindowLayer, cf::NumberCreateSInt32(3))
            .Set(cg::kWindowOwnerName, cf::StringCreateWithUTF8("Owner"))
            .Set(cg::kWindowName, cf::StringCreateWithUTF8("Title"))
            .Set(cg::kWindowBounds, cg::RectCreateDictionaryRepresentation(cg::RectMake(1.9, -2.9, 30.5, 40)))
            .Set(cg::kWindowIsOnscreen, cf::Retain(cf::kBooleanFalse));
    };

    {
        Entry e;
        full(e);
        NativeWindowInfo w;
        // A filter of 0 accepts a window of any process.
        ASSERT_TRUE(ReadNativeWindowInfo(e.dict, 0, w));
        EXPECT_EQ(w.id, 77u);
        EXPECT_EQ(w.pid, 501);
        EXPECT_EQ(w.layer, 3);
        EXPECT_EQ(w.owner, "Owner");
        EXPECT_EQ(w.title, "Title");
        // Fractional bounds truncate toward zero: 1.9 gives 1, -2.9 gives -2, 30.5 gives 30.
        EXPECT_EQ(w.x, 1);
        EXPECT_EQ(w.y, -2);
        EXPECT_EQ(w.w, 30);
        EXPECT_EQ(w.h, 40);
        EXPECT_FALSE(w.onScreen);
        NativeWindowInfo filtered;
        EXPECT_TRUE(ReadNativeWindowInfo(e.dict, 501, filtered));
        // A non-zero filter accepts only the window whose owner pid equals it.
        EXPECT_FALSE(ReadNativeWindowInfo(e.dict, 502, filtered));
    }
    {
        // Only a window number: everything else at its default, on screen.
        Entry e;
        e.Set(cg::kWindowNumber, cf::NumberCreateSInt32(5));
        NativeWindowInfo w;
        ASSERT_TRUE(ReadNativeWindowInfo(e.dict, 0, w));
        EXPECT_EQ(w.id, 5u);
        EXPECT_EQ(w.pid, 0);
        EXPECT_EQ(w.layer, 0);
        EXPECT_EQ(w.owner, "");
        EXPECT_EQ(w.title, "");
        EXPECT_EQ(w.x, 0);
        EXPECT_EQ(w.w, 0);
        EXPECT_TRUE(w.onScreen);
        // Without an owner pid the window reads as pid 0, which matches no non-zero filter.
        EXPECT_FALSE(ReadNativeWindowInfo(e.dict, 501, w)) << "no owner: not of process 501";
    }
    {
        // Values of the wrong kind read as absent; bounds missing a member read as none.
        Entry e;
        // A pid given as text, an owner as a number and an on-screen flag as a number all fall
        // back to their defaults.
        e.Set(cg::kWindowNumber, cf::NumberCreateSInt32(6))
            .Set(cg::kWindowOwnerPID, cf::StringCreateWithUTF8("501"))
            .Set(cg::kWindowOwnerName, cf::NumberCreateSInt32(1))
            .Set(cg::kWindowIsOnscreen, cf::NumberCreateSInt32(0));
        // Bounds holding only X are ignored as a whole, so x stays 0 rather than 10.
        cf::MutableDictionaryRef partial = cf::DictionaryCreateMutable();
        cf::NumberRef x = cf::NumberCreateFloat64(10);
        cf::DictionarySetValue(partial, "X", x);
        cf::Release(x);
        e.Set(cg::kWindowBounds, partial);
        NativeWindowInfo w;
        ASSERT_TRUE(ReadNativeWindowInfo(e.dict, 0, w));
        EXPECT_EQ(w.pid, 0);
        EXPECT_EQ(w.owner, "");
        EXPECT_EQ(w.x, 0);
        EXPECT_TRUE(w.onScreen);
    }
    {
        // No window number, or number 0: left out.
        Entry none, zero;
        none.Set(cg::kWindowOwnerPID, cf::NumberCreateSInt32(501));
        zero.Set(cg::kWindowNumber, cf::NumberCreateSInt32(0));
        NativeWindowInfo w;
        EXPECT_FALSE(ReadNativeWindowInfo(none.dict, 0, w));
        EXPECT_FALSE(ReadNativeWindowInfo(zero.dict, 0, w));
        // A null dictionary is refused the same way as an entry with no usable window number.
        EXPECT_FALSE(ReadNativeWindowInfo(nullptr, 0, w));
    }
}

}  // namespace
