/*
 * A web view subclass that accepts file drops, pastes on Command-V while it holds the key capture,
 * and keeps the run loop's default mode turning during a drag. Its private methods are registered
 * with the runtime by name, which is how the keep-alive timer reaches its tick. Key and mouse
 * monitors are installed when the view enters a window and removed when it leaves or is taken out
 * of its superview. Mouse-down events set the capture flag, and the key monitor reads it. The drag
 * timer starts on drag entry and stops on exit, end, drop or removal.
 */
#include "webview/DragSupportWebView.h"

#include <algorithm>
#include <cctype>

#include "platform/OpenPanel.h"
#include "webview/Log.h"
#include "webview/Values.h"
#include "webview/WebViewNavigationDelegate.h"

namespace sollance {

namespace {

// Built once on first use; every paste request shares the same selector.
const objc::Selector& PasteAction() {
    static const objc::Selector paste("paste:");
    return paste;
}

// Messages of the class that may be sent by name (the keep-alive timer sends its tick
// so); what they answer is dropped.
template <class Fn>
objc::Imp Method(Fn fn) {
    // A receiver that is not a DragSupportWebView is ignored, so the message does nothing and
    // answers null.
    return [fn](ns::Object* self, ns::Object* argument) -> ns::Object* {
        if (auto* view = dynamic_cast<DragSupportWebView*>(self)) fn(view, argument);
        return nullptr;
    };
}

}  // namespace

// The class is built and registered once, in a function-local static. Names ending in a colon take
// the message's argument; the others ignore it.
const objc::Class& DragSupportWebView::StaticClass() {
    static const objc::Class& cls =
        objc::ClassBuilder("DragSupportWebView", &wk::WebView::StaticClass())
            .AddMethod("focusForEditingCommands",
                       Method([](DragSupportWebView* v, ns::Object*) { v->FocusForEditingCommands(); }))
            .AddMethod("registerForFileURLDragTypes",
                       Method([](DragSupportWebView* v, ns::Object*) { v->RegisterForFileURLDragTypes(); }))
            .AddMethod("updateCommandKeyCaptureForMouseEvent:",
                       Method([](DragSupportWebView* v, ns::Object* e) {
                           // An argument that is not an event leaves the capture flag untouched.
                           if (auto* event = dynamic_cast<ns::Event*>(e)) v->UpdateCommandKeyCaptureForMouseEvent(event);
                       }))
            .AddMethod("installKeyEventMonitorIfNeeded",
                       Method([](DragSupportWebView* v, ns::Object*) { v->InstallKeyEventMonitorIfNeeded(); }))
            .AddMethod("installMouseEventMonitorIfNeeded",
                       Method([](DragSupportWebView* v, ns::Object*) { v->InstallMouseEventMonitorIfNeeded(); }))
            .AddMethod("removeKeyEventMonitor",
                       Method([](DragSupportWebView* v, ns::Object*) { v->RemoveKeyEventMonitor(); }))
            .AddMethod("removeMouseEventMonitor",
                       Method([](DragSupportWebView* v, ns::Object*) { v->RemoveMouseEventMonitor(); }))
            .AddMethod("showInspector:", Method([](DragSupportWebView* v, ns::Object* s) { v->ShowInspector(s); }))
            .AddMethod("startDragKeepAliveTimer",
                       Method([](DragSupportWebView* v, ns::Object*) { v->StartDragKeepAliveTimer(); }))
            .AddMethod("stopDragKeepAliveTimer",
                       Method([](DragSupportWebView* v, ns::Object*) { v->StopDragKeepAliveTimer(); }))
            .AddMethod("dragKeepAliveTick:", Method([](DragSupportWebView* v, ns::Object* t) {
                           // A non-timer argument arrives as null, which the tick does not use.
                           v->DragKeepAliveTick(dynamic_cast<ns::Timer*>(t));
                       }))
            .Register();
    return cls;
}

// Every instance reports the one registered class.
const objc::Class& DragSupportWebView::GetClass() const {
    return StaticClass();
}

DragSupportWebView::~DragSupportWebView() {
    // Reached only once no monitor handler and no timer holds the view; a view released
    // without leaving its window still takes its monitors along.
    if (keyEventMonitor) ns::Event::RemoveMonitor(keyEventMonitor.get());
    if (mouseEventMonitor) ns::Event::RemoveMonitor(mouseEventMonitor.get());
    // Lets the navigation delegate forget this view before it goes.
    if (navDelegate) navDelegate->Forget(this);
}

// Registration follows a successful base init, so every initialized view accepts file drops; a
// failed base init returns false before registering.
bool DragSupportWebView::InitWithFrame(cg::Rect newFrame, wk::WebViewConfiguration* newConfiguration) {
    if (!wk::WebView::InitWithFrame(newFrame, newConfiguration)) return false;
    RegisterForFileURLDragTypes();
    return true;
}

// Adds to the already registered types instead of replacing them and skips any type already
// present, so a second call leaves the list unchanged.
void DragSupportWebView::RegisterForFileURLDragTypes() {
    std::vector<ns::PasteboardType> types = RegisteredDraggedTypes();
    for (const ns::PasteboardType& type : {ns::kPasteboardTypeFileURL, ns::kFilenamesPboardType, ns::kPasteboardTypeURL})
        if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
    RegisterForDraggedTypes(types);
}

void DragSupportWebView::SetNavDelegate(WebViewNavigationDelegate* delegate) {
    navDelegate = delegate;
}

// Capture is enabled only if the view really became first responder: a window that refuses it
// yields false. With no window, it returns false and leaves the flag as it was.
bool DragSupportWebView::FocusForEditingCommands() {
    ns::Ref<ns::Window> hostWindow(GetWindow());
    if (!hostWindow) return false;
    ns::Application* application = ns::Application::Shared();
    if (!application->IsActive()) application->ActivateIgnoringOtherApps(true);
    hostWindow->MakeKeyAndOrderFront(nullptr);
    if (hostWindow->FirstResponder() != this) hostWindow->MakeFirstResponder(this);
    commandKeyCaptureEnabled = hostWindow->FirstResponder() == this;
    return commandKeyCaptureEnabled;
}

void DragSupportWebView::ViewDidMoveToSuperview() {
    wk::WebView::ViewDidMoveToSuperview();
    Log(kSollance + "viewDidMoveToSuperview called, superview: " + Describe(Superview()));
}

// The monitors follow window membership, so no monitor runs for a view that is outside any window.
void DragSupportWebView::ViewDidMoveToWindow() {
    wk::WebView::ViewDidMoveToWindow();
    if (GetWindow() != nullptr) {
        InstallKeyEventMonitorIfNeeded();
        InstallMouseEventMonitorIfNeeded();
    } else {
        RemoveKeyEventMonitor();
        RemoveMouseEventMonitor();
    }
}

// Focus is taken before the base handler runs, so a later paste goes to this view.
void DragSupportWebView::MouseDown(ns::Event* event) {
    FocusForEditingCommands();
    wk::WebView::MouseDown(event);
}

void DragSupportWebView::RightMouseDown(ns::Event* event) {
    FocusForEditingCommands();
    wk::WebView::RightMouseDown(event);
}

// Tries the responder chain first, with this view as sender, then performs the action directly if
// the view answers it; false means neither path handled it.
bool DragSupportWebView::SendEditingAction(objc::Selector action) {
    FocusForEditingCommands();
    if (ns::Application::Shared()->SendAction(action, nullptr, this)) return true;
    if (RespondsToSelector(action)) return TryToPerform(action, nullptr);
    return false;
}

bool DragSupportWebView::IsSupportedCommandKeyEvent(const ns::Event* event) {
    if (event == nullptr || event->Type() != ns::EventType::KeyDown) return false;
    // Command alone among the device-independent modifiers, none locked either; the
    // low 16 bits only tell which of the left and right keys is down.
    const uint64_t flags = event->ModifierFlags() & 0xffffffffu;
    if ((flags & ns::kEventModifierFlagCommand) == 0 || (flags & 0xffef0000u) != 0) return false;
    // Lowercasing lets "V" and "v" both match; an empty string or one of more than one character
    // fails.
    std::string characters = event->CharactersIgnoringModifiers();
    std::transform(characters.begin(), characters.end(), characters.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return characters == "v";
}

// Converting from a nil view reads the point as window coordinates. A hidden or detached view
// contains no point.
bool DragSupportWebView::ContainsWindowPoint(cg::Point pointInWindow) const {
    if (GetWindow() == nullptr || IsHidden() || Superview() == nullptr) return false;
    return ns::PointInRect(ConvertPointFromView(pointInWindow, nullptr), Bounds());
}

// Clicks in other windows leave the flag as it is. A click inside this view turns capture on, and
// a click elsewhere in the same window turns it off.
void DragSupportWebView::UpdateCommandKeyCaptureForMouseEvent(ns::Event* event) {
    ns::Window* hostWindow = GetWindow();
    if (hostWindow == nullptr || event == nullptr || event->WindowNumber() != hostWindow->WindowNumber()) return;
    commandKeyCaptureEnabled = ContainsWindowPoint(event->LocationInWindow());
}

// Answering null swallows the event, and answering the event passes it on unchanged. Events from
// other windows, events while capture is off, and pastes that went unhandled all pass through.
ns::Event* DragSupportWebView::HandleLocalKeyEvent(ns::Event* event) {
    ns::Window* hostWindow = GetWindow();
    if (hostWindow == nullptr || event == nullptr || event->WindowNumber() != hostWindow->WindowNumber()) return event;
    if (!commandKeyCaptureEnabled || !IsSupportedCommandKeyEvent(event)) return event;
    return SendEditingAction(PasteAction()) ? nullptr : event;
}

void DragSupportWebView::InstallKeyEventMonitorIfNeeded() {
    if (keyEventMonitor) return;
    // The handler holds the view weakly: the monitor never keeps a view alive.
    ns::Weak<DragSupportWebView> weak(this);
    // The stored handle makes a second install a no-op and is what removal needs.
    keyEventMonitor =
        ns::Event::AddLocalMonitorForEventsMatchingMask(ns::kEventMaskKeyDown, [weak](ns::Event* event) -> ns::Event* {
            ns::Ref<DragSupportWebView> view = weak.Lock();
            return view ? view->HandleLocalKeyEvent(event) : event;
        });
}

void DragSupportWebView::InstallMouseEventMonitorIfNeeded() {
    if (mouseEventMonitor) return;
    ns::Weak<DragSupportWebView> weak(this);
    constexpr ns::EventMask mask = ns::kEventMaskLeftMouseDown | ns::kEventMaskRightMouseDown |
                                   ns::kEventMaskOtherMouseDown;
    mouseEventMonitor = ns::Event::AddLocalMonitorForEventsMatchingMask(mask, [weak](ns::Event* event) -> ns::Event* {
        // The mouse monitor only watches: it always passes the event on.
        if (ns::Ref<DragSupportWebView> view = weak.Lock()) view->UpdateCommandKeyCaptureForMouseEvent(event);
        return event;
    });
}

void DragSupportWebView::RemoveKeyEventMonitor() {
    if (!keyEventMonitor) return;
    ns::Event::RemoveMonitor(keyEventMonitor.get());
    keyEventMonitor = nullptr;
}

void DragSupportWebView::RemoveMouseEventMonitor() {
    if (!mouseEventMonitor) return;
    ns::Event::RemoveMonitor(mouseEventMonitor.get());
    mouseEventMonitor = nullptr;
    // Capture is cleared together with the mouse monitor, so a view that returns to a window
    // starts without capture until a click or a focus sets it.
    commandKeyCaptureEnabled = false;
}

// "_inspector" is not one of this class's keys, so ValueForKey hands it to the base lookup. The
// found object is kept after showing it, and a runtime exception is logged instead of propagating.
void DragSupportWebView::ShowInspector(ns::Object*) {
    try {
        ns::Ref<ns::Object> found(ValueForKey("_inspector"));
        if (!found) {
            Log(kSollance + "Inspector not available");
            return;
        }
        found->PerformSelector(objc::Selector("show"));
        inspector = found;
        Log(kSollance + "Web Inspector opened");
    } catch (const ns::Exception& e) {
        Log(kSollance + "Failed to open inspector: " + e.Reason());
    }
}

// The panel runs modally and blocks until closed. Multiple selection is allowed only when the
// parameters ask for it. The handler gets the URLs, or nullopt on cancel; without a handler the
// result is dropped.
void DragSupportWebView::WebViewRunOpenPanel(wk::WebView*, wk::OpenPanelParameters* parameters, wk::FrameInfo*,
                                             OpenPanelCompletion completionHandler) {
    ns::Ref<ns::OpenPanel> panel = ns::OpenPanel::Create();
    panel->SetCanChooseFiles(true);
    panel->SetCanChooseDirectories(false);
    panel->SetResolvesAliases(true);
    panel->SetAllowsMultipleSelection(parameters != nullptr && parameters->AllowsMultipleSelection());
    const bool chosen = panel->RunModal() == ns::kModalResponseOK;
    if (!completionHandler) return;
    if (chosen)
        completionHandler(panel->URLs());
    else
        completionHandler(std::nullopt);
}

// Activates the app and starts the keep-alive timer before the base handler answers the drag.
ns::DragOperation DragSupportWebView::DraggingEntered(ns::DraggingInfo* sender) {
    ns::Application* application = ns::Application::Shared();
    if (!application->IsActive()) application->ActivateIgnoringOtherApps(true);
    StartDragKeepAliveTimer();
    return wk::WebView::DraggingEntered(sender);
}

// Exit, end and drop each stop the timer; stopping an absent timer does nothing, so overlapping
// calls are harmless.
void DragSupportWebView::DraggingExited(ns::DraggingInfo* sender) {
    StopDragKeepAliveTimer();
    wk::WebView::DraggingExited(sender);
}

void DragSupportWebView::DraggingEnded(ns::DraggingInfo* sender) {
    StopDragKeepAliveTimer();
    wk::WebView::DraggingEnded(sender);
}

bool DragSupportWebView::PerformDragOperation(ns::DraggingInfo* sender) {
    StopDragKeepAliveTimer();
    return wk::WebView::PerformDragOperation(sender);
}

// The guard keeps a drag that re-enters from starting a second timer. The repeating timer fires
// about 60 times a second and reaches the tick through the registered "dragKeepAliveTick:" name.
void DragSupportWebView::StartDragKeepAliveTimer() {
    if (dragKeepAliveTimer) return;
    dragKeepAliveTimer = ns::Timer::TimerWithTimeInterval(1.0 / 60.0, this, objc::Selector("dragKeepAliveTick:"),
                                                           nullptr, true);
    // Common modes: the drag's own event tracking runs the loop in another mode.
    ns::RunLoop::Current().AddTimer(dragKeepAliveTimer.get(), ns::kRunLoopCommonModes);
}

void DragSupportWebView::StopDragKeepAliveTimer() {
    // The timer may hold the last reference to this view.
    ns::Ref<DragSupportWebView> keep(this);
    // The member is cleared before Invalidate runs, so a call made during invalidation sees no
    // timer.
    ns::Ref<ns::Timer> timer = std::move(dragKeepAliveTimer);
    dragKeepAliveTimer = nullptr;
    if (timer) timer->Invalidate();
}

// Each tick lets the default mode run for at most a millisecond, so the drag's tracking stays
// responsive.
void DragSupportWebView::DragKeepAliveTick(ns::Timer*) {
    // Work queued for the default mode (the page's own, the host's) goes on while the
    // drag keeps the loop in its tracking mode.
    ns::RunLoop::Current().RunModeBeforeDate(ns::kDefaultRunLoopMode, ns::Date::WithTimeIntervalSinceNow(0.001));
}

// Monitors and timer go first, so a removed view holds neither, even if it stays alive afterwards.
void DragSupportWebView::RemoveFromSuperview() {
    RemoveKeyEventMonitor();
    RemoveMouseEventMonitor();
    StopDragKeepAliveTimer();
    wk::WebView::RemoveFromSuperview();
}

// Exposes the private members by key, with the capture flag boxed as a boolean. Any other key goes
// to the base lookup.
ns::Object* DragSupportWebView::ValueForKey(const std::string& key) {
    if (key == "inspector") return inspector.get();
    if (key == "navDelegate") return navDelegate.get();
    if (key == "dragKeepAliveTimer") return dragKeepAliveTimer.get();
    if (key == "keyEventMonitor") return keyEventMonitor.get();
    if (key == "mouseEventMonitor") return mouseEventMonitor.get();
    if (key == "commandKeyCaptureEnabled") return BoxedBool(commandKeyCaptureEnabled);
    return wk::WebView::ValueForKey(key);
}

}  // namespace sollance
