/*
 * Builds the window server's window list from the simulated desktop model.
 * WindowListCopyWindowInfo picks window snapshots by the option bits, and DescribeWindow turns
 * each one into a dictionary keyed by the exported names. The two Rect functions convert bounds to
 * and from the X/Y/Width/Height dictionary that sits under kWindowBounds. Desktop faults read at
 * the start of each call can make the list unavailable or withhold window names. Values created
 * here are stored through SetOwned, so this code keeps no reference of its own to them.
 */
#include "platform/WindowServer.h"

#include "platform/internal/DesktopModel.h"
#include "platform/internal/Object.h"

namespace cg {

using cf::internal::Ref;

const char* const kWindowNumber = "WindowNumber";
const char* const kWindowOwnerPID = "WindowOwnerPID";
const char* const kWindowOwnerName = "WindowOwnerName";
const char* const kWindowName = "WindowName";
const char* const kWindowBounds = "WindowBounds";
const char* const kWindowLayer = "WindowLayer";
const char* const kWindowIsOnscreen = "WindowIsOnscreen";

namespace {

// Takes a value fresh from a Create call and releases the reference that call returned right after
// storing it. Pass only values the caller owns, never constants.
void SetOwned(cf::MutableDictionaryRef dict, const char* key, cf::TypeRef value) {
    cf::DictionarySetValue(dict, key, value);
    cf::Release(value);
}

cf::DictionaryRef DescribeWindow(const desktop::internal::WindowSnapshot& w, bool withName) {
    cf::MutableDictionaryRef dict = cf::DictionaryCreateMutable();
    SetOwned(dict, kWindowNumber, cf::NumberCreateSInt64(int64_t(w.id)));
    SetOwned(dict, kWindowOwnerPID, cf::NumberCreateSInt32(w.spec.pid));
    SetOwned(dict, kWindowOwnerName, cf::StringCreateWithUTF8(w.ownerName.c_str()));
    // Windows without a title have no name at all.
    if (withName && !w.spec.title.empty())
        SetOwned(dict, kWindowName, cf::StringCreateWithUTF8(w.spec.title.c_str()));
    SetOwned(dict, kWindowBounds, RectCreateDictionaryRepresentation(w.spec.bounds));
    SetOwned(dict, kWindowLayer, cf::NumberCreateSInt32(w.spec.layer));
    // The boolean constants are not created here, so they go in without SetOwned and are not
    // released.
    cf::DictionarySetValue(dict, kWindowIsOnscreen, w.spec.onScreen ? cf::kBooleanTrue : cf::kBooleanFalse);
    return dict;
}

}  // namespace

cf::ArrayRef WindowListCopyWindowInfo(WindowListOption options, WindowID relativeToWindow) {
    // Read once, so the availability check and the name withholding below see the same faults.
    const desktop::Faults faults = desktop::CurrentFaults();
    if (faults.windowListUnavailable) return nullptr;
    // kKnown is 1 | 8 | 16 = 25. Options 2 has a bit outside it and gets null, while 0 (all
    // windows) passes.
    constexpr WindowListOption kKnown =
        kWindowListOptionOnScreenOnly | kWindowListOptionIncludingWindow | kWindowListExcludeDesktopElements;
    if ((options & ~kKnown) != 0) return nullptr;

    std::vector<desktop::internal::WindowSnapshot> chosen;
    // With IncludingWindow only relativeToWindow is looked at, and OnScreenOnly and
    // ExcludeDesktopElements are ignored. An unknown id gives an empty array, not null.
    if (options & kWindowListOptionIncludingWindow) {
        if (auto w = desktop::internal::FindWindow(relativeToWindow)) chosen.push_back(std::move(*w));
    } else {
        for (auto& w : desktop::internal::SnapshotWindows()) {
            if ((options & kWindowListOptionOnScreenOnly) && !w.spec.onScreen) continue;
            if ((options & kWindowListExcludeDesktopElements) && w.spec.desktopElement) continue;
            chosen.push_back(std::move(w));
        }
    }
    std::vector<cf::TypeRef> dicts;
    for (const auto& w : chosen) dicts.push_back(DescribeWindow(w, !faults.windowNamesWithheld));
    // The array is built from the dictionaries, and then this function's references to them are
    // dropped. The returned array is the caller's to release.
    cf::ArrayRef list = cf::ArrayCreate(dicts.data(), dicts.size());
    for (cf::TypeRef dict : dicts) cf::Release(dict);
    return list;
}

cf::DictionaryRef RectCreateDictionaryRepresentation(Rect rect) {
    cf::MutableDictionaryRef dict = cf::DictionaryCreateMutable();
    SetOwned(dict, "X", cf::NumberCreateFloat64(rect.origin.x));
    SetOwned(dict, "Y", cf::NumberCreateFloat64(rect.origin.y));
    SetOwned(dict, "Width", cf::NumberCreateFloat64(rect.size.width));
    SetOwned(dict, "Height", cf::NumberCreateFloat64(rect.size.height));
    return dict;
}

bool RectMakeWithDictionaryRepresentation(cf::DictionaryRef dict, Rect* rect) {
    if (dict == nullptr || rect == nullptr) return false;
    double values[4];
    const char* keys[4] = {"X", "Y", "Width", "Height"};
    // A missing key, or a value that AsNumber does not give as a number, returns false before
    // *rect is written, so rect keeps its old value.
    for (int i = 0; i < 4; ++i) {
        cf::NumberRef number = cf::AsNumber(cf::DictionaryGetValue(dict, keys[i]));
        if (number == nullptr) return false;
        cf::NumberGetValue(number, cf::NumberType::Float64, &values[i]);
    }
    *rect = RectMake(values[0], values[1], values[2], values[3]);
    return true;
}

}  // namespace cg
