// The two searches for the host's native view in which a web view (or a drag gateway's
// render view) is placed: by the address of the host's own view object, which the
// host's "GUI" views keep in their "m_View" instance variable (compared, never
// dereferenced), and by window title.
#include <vector>

#include "platform/Window.h"
#include "webview/ExportGuard.h"
#include "webview/Sollance.h"
#include "webview/Text.h"

namespace sollance {

namespace {

// Pre-order, depth first. A view that cannot be examined answers nothing and its
// parent goes on with the next sibling.
ns::View* SearchViewHierarchy(ns::View* view, void* guiViewPtr) {
    if (view == nullptr) return nullptr;
    try {
        if (view->ClassName().rfind("GUI", 0) == 0) {
            const objc::Ivar* ivar = objc::ClassGetInstanceVariable(&view->GetClass(), "m_View");
            if (ivar != nullptr && objc::ObjectGetIvar(view, ivar) == reinterpret_cast<uintptr_t>(guiViewPtr))
                // A match outside any window is passed over: another view may hold the same address.
                return view->GetWindow() != nullptr ? view : nullptr;
        }
        for (const ns::Ref<ns::View>& subview : view->Subviews())
            if (ns::View* found = SearchViewHierarchy(subview.get(), guiViewPtr)) return found;
    } catch (const ns::Exception&) {
    }
    return nullptr;
}

ns::View* FindByGuiView(void* guiViewPtr) {
    if (guiViewPtr == nullptr) return nullptr;
    // The editor's wide main window holds most of its views: every other window is
    // searched before it.
    std::vector<ns::Ref<ns::Window>> listA, listB;
    for (const ns::Ref<ns::Window>& window : ns::Application::Shared()->Windows()) {
        if (window->IsMainWindow() && window->Frame().size.width > 1000.0)
            listB.push_back(window);
        else
            listA.push_back(window);
    }
    for (const auto* list : {&listA, &listB})
        for (const ns::Ref<ns::Window>& window : *list)
            if (ns::View* content = window->ContentView())
                if (ns::View* found = SearchViewHierarchy(content, guiViewPtr)) return found;
    return nullptr;
}

// The render view of the window's tree, else the last view visited that has subviews.
ns::View* RenderViewOrFallback(ns::View* contentView) {
    std::vector<ns::Ref<ns::View>> stack{ns::Ref<ns::View>(contentView)};
    ns::Ref<ns::View> fallback(contentView);
    while (!stack.empty()) {
        ns::Ref<ns::View> view = std::move(stack.back());
        stack.pop_back();
        if (view->GetClass().Name().find("GUIRenderView") != std::string::npos) return view.get();
        std::vector<ns::Ref<ns::View>> subviews = view->Subviews();
        if (!subviews.empty()) fallback = view;
        for (ns::Ref<ns::View>& subview : subviews) stack.push_back(std::move(subview));
    }
    return fallback.get();
}

ns::View* FindByWindowTitle(const char* windowTitle) {
    const std::optional<std::string> title = StringFromUtf8(windowTitle);
    if (!title || title->empty()) {
        Log(kSollance + "ERROR - No window title provided");
        return nullptr;
    }
    for (const ns::Ref<ns::Window>& window : ns::Application::Shared()->Windows()) {
        if (window->Title() != *title) continue;
        // Only the first window of that title is searched.
        ns::View* content = window->ContentView();
        return content ? RenderViewOrFallback(content) : nullptr;
    }
    Log(kSollance + "\u274C ERROR - No window found with title: " + *title);
    return nullptr;
}

}  // namespace

}  // namespace sollance

ns::View* FindNSViewFromGUIView(void* guiViewPtr) {
    return sollance::Guarded(sollance::kSollance, "FindNSViewFromGUIView", static_cast<ns::View*>(nullptr),
                             [&] { return sollance::FindByGuiView(guiViewPtr); });
}

ns::View* FindNSViewByWindowTitle(const char* windowTitle) {
    return sollance::Guarded(sollance::kSollance, "FindNSViewByWindowTitle", static_cast<ns::View*>(nullptr),
                             [&] { return sollance::FindByWindowTitle(windowTitle); });
}
