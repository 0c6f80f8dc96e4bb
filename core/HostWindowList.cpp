// The host's window list, its merge with the OS window list, and virtual windows.
#include <string>
#include <vector>

#include "core/QivaraServer.h"
#include "json/JsonText.h"
#include "log/Log.h"
#include "media/NativeWindows.h"
#include "media/WindowListJson.h"

namespace {

// Native windows narrower or shorter than this many pixels are left out of the merged list.
constexpr int32_t kMinWindowSide = 50;

// Matches when either title contains the other; an empty title on either side is refused first,
// since finding an empty string always succeeds.
bool TitlesMatch(const std::string& entryTitle, const std::string& windowTitle) {
    if (entryTitle.empty() || windowTitle.empty()) return false;
    return windowTitle.find(entryTitle) != std::string::npos || entryTitle.find(windowTitle) != std::string::npos;
}

// The first undocked entry whose title matches decides alone.
void Annotate(NativeWindowInfo& window, const std::vector<QivaraServer::ZorvanWindowEntry>& entries) {
    // Docked entries are skipped here; they are added as virtual windows instead.
    for (const auto& entry : entries) {
        if (entry.docked || !TitlesMatch(entry.title, window.title)) continue;
        if (!entry.viewType.empty()) window.viewType = entry.viewType;
        if (!entry.type.empty()) window.typeName = entry.type;
        return;
    }
}

// Both coordinate sets of the window take the entry's rectangle, and it is marked on screen and
// docked.
NativeWindowInfo VirtualWindow(const QivaraServer::ZorvanWindowEntry& entry) {
    NativeWindowInfo window;
    window.id = QivaraServer::VirtualWindowId(entry.id);
    window.title = entry.title;
    window.x = window.sx = entry.x;
    window.y = window.sy = entry.y;
    window.w = window.sw = entry.w;
    window.h = window.sh = entry.h;
    window.onScreen = true;
    window.viewType = entry.viewType;
    window.typeName = entry.type;
    window.docked = true;
    return window;
}

}  // namespace

// Only null is refused; the text is stored as given, and the parse here serves only the log, since
// each reader parses the stored text again.
bool QivaraServer::UpdateWindowList(const char* json) {
    if (json == nullptr) return false;
    std::lock_guard<std::mutex> lock(windowListMutex);
    hostWindowListJson = json;
    const auto entries = ParseZorvanWindowEntries(hostWindowListJson);
    qvrlog::Print("[QVR] UpdateWindowList: %zu entries\n", entries.size());
    for (const auto& e : entries)
        qvrlog::Print("  id=%d title='%s' type='%s' viewType='%s' docked=%d (%d,%d %dx%d)\n", e.id, e.title.c_str(),
                      e.type.c_str(), e.viewType.c_str(), e.docked ? 1 : 0, e.x, e.y, e.w, e.h);
    return true;
}

std::string QivaraServer::BuildMergedWindowListJson() {
    std::vector<NativeWindowInfo> kept;
    // Enumerated before the list lock is taken; only layer 0 windows of at least 50 by 50 are
    // kept, so a 40 by 600 window is dropped.
    for (auto& window : EnumerateNativeWindows(zorvanPid.load()))
        if (window.w >= kMinWindowSide && window.h >= kMinWindowSide && window.layer == 0)
            kept.push_back(std::move(window));

    std::lock_guard<std::mutex> lock(windowListMutex);
    // The host's own text, in which a title may carry bytes that are not UTF-8.
    if (kept.empty()) return hostWindowListJson.empty() ? std::string("[]") : json::WellFormed(hostWindowListJson);
    const auto entries = ParseZorvanWindowEntries(hostWindowListJson);
    for (auto& window : kept) Annotate(window, entries);
    // Docked entries with a view type, a positive size and a virtual id are appended after the
    // native windows.
    for (const auto& entry : entries)
        if (entry.docked && !entry.viewType.empty() && entry.w > 0 && entry.h > 0 && HasVirtualWindowId(entry))
            kept.push_back(VirtualWindow(entry));
    return NativeWindowInfoListToJson(kept);
}

// The first entry whose virtual id matches and whose size is positive fills the region; with no
// such entry the default region comes back.
ICaptureSource::CaptureRegion QivaraServer::FindRegionForVirtualWindow(uint32_t virtualId) {
    ICaptureSource::CaptureRegion region;
    std::lock_guard<std::mutex> lock(windowListMutex);
    for (const auto& entry : ParseZorvanWindowEntries(hostWindowListJson)) {
        if (!HasVirtualWindowId(entry) || VirtualWindowId(entry.id) != virtualId || entry.w <= 0 || entry.h <= 0)
            continue;
        region.x = entry.x;
        region.y = entry.y;
        region.width = entry.w;
        region.height = entry.h;
        qvrlog::Print("[QVR] Region for vid=0x%x: (%d,%d %dx%d)\n", virtualId, region.x, region.y, region.width,
                      region.height);
        break;
    }
    return region;
}
