/*
 * Models drag and drop between framework views. A pasteboard holds items, each a list of
 * type/string pairs, and a drag session carries one pasteboard inside a dragging info object. Each
 * MoveTo finds the topmost visible view under the point that registered a type present on the
 * pasteboard, sends it entered, updated or exited messages, and keeps the operation it answered.
 * Drop or Cancel ends the session with the closing messages; until then a 50 ms timer sends
 * periodic updates to views that want them. Messages go only to views that respond to their
 * selectors.
 */
#include <algorithm>

#include "platform/Pasteboard.h"
#include "platform/RunLoop.h"
#include "platform/UiControl.h"
#include "platform/ui/Toolkit.h"

namespace ns {

const PasteboardType kPasteboardTypeFileURL = "public.file-url";
const PasteboardType kPasteboardTypeURL = "public.url";
const PasteboardType kPasteboardTypeString = "public.utf8-plain-text";
const PasteboardType kFilenamesPboardType = "NSFilenamesPboardType";

PasteboardItem PasteboardItem::FileURL(const std::string& path) {
    // The path becomes an absolute file URL string, so an item made here answers StringForType
    // only for the file-URL type.
    return WithString(kPasteboardTypeFileURL, URL::FileURLWithPath(path).AbsoluteString());
}

PasteboardItem PasteboardItem::WithString(const PasteboardType& type, const std::string& value) {
    PasteboardItem item;
    item.values.emplace_back(type, value);
    return item;
}

// Returns the first value stored under the type, so an item holding the same type twice never
// yields the later value.
std::optional<std::string> PasteboardItem::StringForType(const PasteboardType& type) const {
    for (const auto& [t, value] : values)
        if (t == type) return value;
    return std::nullopt;
}

// Union of all items' types in first-seen order; each type appears once however many items carry
// it.
std::vector<PasteboardType> Pasteboard::Types() const {
    std::vector<PasteboardType> types;
    for (const PasteboardItem& item : items)
        for (const auto& [type, value] : item.values)
            if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
    return types;
}

// The caller's order decides: for types {string, file-url} on a pasteboard holding both, the
// string type is returned. Null when none match or the array is empty.
std::optional<PasteboardType> Pasteboard::AvailableTypeFromArray(const std::vector<PasteboardType>& types) const {
    const std::vector<PasteboardType> mine = Types();
    for (const PasteboardType& type : types)
        if (std::find(mine.begin(), mine.end(), type) != mine.end()) return type;
    return std::nullopt;
}

// Scans items in order and returns the first item's value for the type, so later items with that
// type are not reachable here.
std::optional<std::string> Pasteboard::StringForType(const PasteboardType& type) const {
    for (const PasteboardItem& item : items)
        if (auto value = item.StringForType(type)) return value;
    return std::nullopt;
}

const objc::Class& Pasteboard::GetClass() const {
    // The function-local static registers the class once, on the first call.
    static const objc::Class& cls = objc::ClassBuilder("NSPasteboard", &Object::StaticClass()).Register();
    return cls;
}

DraggingInfo::DraggingInfo(Ref<Pasteboard> newPasteboard, DragOperation newSourceMask, int64_t newSequenceNumber)
    : pasteboard(std::move(newPasteboard)), sourceMask(newSourceMask), sequenceNumber(newSequenceNumber) {}

Window* DraggingInfo::DraggingDestinationWindow() const {
    // The window is held weakly, so this gives null once the window is gone.
    return window.Lock().get();
}

void DraggingInfo::MoveTo(Window* newWindow, cg::Point newLocation) {
    window = newWindow;
    location = newLocation;
}

const objc::Class& DraggingInfo::GetClass() const {
    static const objc::Class& cls = objc::ClassBuilder("NSDraggingInfo", &Object::StaticClass()).Register();
    return cls;
}

}  // namespace ns

namespace ui {

namespace {

// Incremented before use, so the first session gets sequence number 1.
int64_t g_lastDragSequence = 0;

// True when any registered type of the view is among the drag's types.
bool Accepts(const ns::View* view, const std::vector<ns::PasteboardType>& types) {
    for (const ns::PasteboardType& type : view->RegisteredDraggedTypes())
        if (std::find(types.begin(), types.end(), type) != types.end()) return true;
    return false;
}

// The topmost visible view at the point that takes a type of the drag; the views'
// own hit tests (which may let clicks through) play no part.
ns::View* DestinationAt(ns::View* view, cg::Point inSuperview, const std::vector<ns::PasteboardType>& types) {
    // A hidden view hides its whole subtree; the point is tested against the frame in the
    // superview's coordinates.
    if (view == nullptr || view->IsHidden() || !ns::PointInRect(inSuperview, view->Frame())) return nullptr;
    // Moves the point into the view's own coordinates for its subviews: (30,40) in a view framed
    // at origin (10,10) becomes (20,30).
    const cg::Point local{inSuperview.x - view->Frame().origin.x, inSuperview.y - view->Frame().origin.y};
    std::vector<ns::Ref<ns::View>> subviews;
    // A view whose subviews cannot be read is treated as a leaf.
    try {
        subviews = view->Subviews();
    } catch (const ns::Exception&) {
    }
    // Walks subviews from last to first, so a later sibling wins; the view itself is the
    // destination only when no subview under the point accepts.
    for (auto it = subviews.rbegin(); it != subviews.rend(); ++it)
        if (ns::View* found = DestinationAt(it->get(), local, types)) return found;
    return Accepts(view, types) ? view : nullptr;
}

bool Answers(const ns::View* view, const char* selector) {
    return view != nullptr && view->RespondsToSelector(objc::Selector(selector));
}

}  // namespace

// Per-session state kept behind a pointer so the timer callback can hold its address; periodic is
// the toolkit source id, 0 when none.
struct DragSession::State {
    ns::Ref<ns::DraggingInfo> info;
    ns::Weak<ns::View> destination;
    ns::DragOperation operation = ns::kDragOperationNone;
    bool tracking = false;
    bool over = false;
    guint periodic = 0;

    // Replaces the stored operation with the destination's answer; a destination that is gone or
    // does not answer draggingUpdated: keeps the previous operation.
    void sendUpdate() {
        ns::Ref<ns::View> view = destination.Lock();
        if (view && Answers(view.get(), "draggingUpdated:")) operation = view->DraggingUpdated(info.get());
    }

    // Ends a session and may run again harmlessly: removes the timer, leaves the tracking run loop
    // mode entered by the first MoveTo, and marks the session over so later calls return at once.
    void finish() {
        if (periodic) g_source_remove(periodic);
        periodic = 0;
        if (tracking) internal::PopRunLoopMode();
        tracking = false;
        over = true;
        destination = nullptr;
    }
};

DragSession::DragSession(std::vector<ns::PasteboardItem> items, ns::DragOperation sourceMask) : state(new State) {
    internal::RequireToolkit();
    // Each session gets its own pasteboard built from the items and a fresh sequence number.
    state->info = ns::MakeRef<ns::DraggingInfo>(ns::MakeRef<ns::Pasteboard>(std::move(items)), sourceMask,
                                                 ++g_lastDragSequence);
}

DragSession::~DragSession() {
    // Cancelling removes the timer, whose callback holds a raw pointer to this state, before the
    // state is freed.
    if (!state->over) Cancel();
    delete state;
}

ns::DragOperation DragSession::MoveTo(ns::Window* window, cg::Point pointInWindow) {
    State& s = *state;
    if (s.over) return ns::kDragOperationNone;
    // Only the first move enters tracking mode and starts the timer; the timer reads the
    // destination at each tick, so it follows later destination changes.
    if (!s.tracking) {
        internal::PushRunLoopMode(ns::kEventTrackingRunLoopMode);
        s.tracking = true;
        s.periodic = g_timeout_add(
            50,
            [](gpointer data) -> gboolean {
                auto* dragState = static_cast<State*>(data);
                ns::Ref<ns::View> view = dragState->destination.Lock();
                if (view && view->WantsPeriodicDraggingUpdates()) dragState->sendUpdate();
                return G_SOURCE_CONTINUE;
            },
            &s);
    }
    s.info->MoveTo(window, pointInWindow);
    const std::vector<ns::PasteboardType> types = s.info->DraggingPasteboard()->Types();
    // With no window or content view the drag is over nothing, which counts as leaving the current
    // destination.
    ns::Ref<ns::View> target = window && window->ContentView()
                                   ? ns::Ref<ns::View>(DestinationAt(window->ContentView(), pointInWindow, types))
                                   : nullptr;
    ns::Ref<ns::View> current = s.destination.Lock();
    // Staying over the same view sends an update; staying over nothing returns none.
    if (target == current) {
        if (target) s.sendUpdate();
        return target ? s.operation : ns::kDragOperationNone;
    }
    // Exit goes to the old view before the new one is entered, and the operation is reset so a new
    // view that ignores draggingEntered: accepts nothing.
    if (current && Answers(current.get(), "draggingExited:")) current->DraggingExited(s.info.get());
    s.destination = target.get();
    s.operation = ns::kDragOperationNone;
    if (target && Answers(target.get(), "draggingEntered:")) s.operation = target->DraggingEntered(s.info.get());
    return s.operation;
}

bool DragSession::Drop() {
    State& s = *state;
    if (s.over) return false;
    ns::Ref<ns::View> target = s.destination.Lock();
    // Local references keep the view and info alive while their callbacks run.
    ns::Ref<ns::DraggingInfo> info = s.info;
    bool performed = false;
    // The drop is offered only when the last answer was not none; otherwise the destination just
    // sees an exit. A view that does not answer prepareForDragOperation: counts as prepared, and
    // conclude follows only a performed drop.
    if (target && s.operation != ns::kDragOperationNone) {
        const bool prepared = !Answers(target.get(), "prepareForDragOperation:") || target->PrepareForDragOperation(info.get());
        if (prepared && Answers(target.get(), "performDragOperation:")) performed = target->PerformDragOperation(info.get());
        if (performed && Answers(target.get(), "concludeDragOperation:")) target->ConcludeDragOperation(info.get());
    } else if (target && Answers(target.get(), "draggingExited:")) {
        target->DraggingExited(info.get());
    }
    // Ended goes to the destination in both branches.
    if (target && Answers(target.get(), "draggingEnded:")) target->DraggingEnded(info.get());
    s.finish();
    return performed;
}

void DragSession::Cancel() {
    State& s = *state;
    if (s.over) return;
    ns::Ref<ns::View> target = s.destination.Lock();
    // Cancel sends exit then end, never a perform.
    if (target && Answers(target.get(), "draggingExited:")) target->DraggingExited(s.info.get());
    if (target && Answers(target.get(), "draggingEnded:")) target->DraggingEnded(s.info.get());
    s.finish();
}

ns::View* DragSession::Destination() const {
    // Null when the destination view has gone or the session has ended.
    return state->destination.Lock().get();
}

ns::DraggingInfo* DragSession::Info() const {
    return state->info.get();
}

}  // namespace ui
