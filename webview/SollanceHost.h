/*
 * Gives a host program a table of function pointers to the plug-in's entry points, each typed by
 * decltype from the declarations in Sollance.h, so a signature change there changes the pointer
 * type too. Load opens the library, fills every pointer by symbol name and reports all absent
 * names together rather than stopping at the first.
 */
#pragma once

#include <dlfcn.h>

#include <string>
#include <type_traits>

#include "webview/Sollance.h"

// The host's side of the plug-in: it is loaded as the editor loads it, and every entry
// point is found by its name.
struct SollancePlugin {
    decltype(&::WebView_Create) WebView_Create = nullptr;
    decltype(&::WebView_CreateByWindowTitle) WebView_CreateByWindowTitle = nullptr;
    decltype(&::WebView_Destroy) WebView_Destroy = nullptr;
    decltype(&::WebView_UpdateFrame) WebView_UpdateFrame = nullptr;
    decltype(&::WebView_UpdateParentAndFrame) WebView_UpdateParentAndFrame = nullptr;
    decltype(&::WebView_LoadURL) WebView_LoadURL = nullptr;
    decltype(&::WebView_GoBack) WebView_GoBack = nullptr;
    decltype(&::WebView_GoForward) WebView_GoForward = nullptr;
    decltype(&::WebView_Reload) WebView_Reload = nullptr;
    decltype(&::WebView_ExecuteJavaScript) WebView_ExecuteJavaScript = nullptr;
    decltype(&::WebView_SetHidden) WebView_SetHidden = nullptr;
    decltype(&::WebView_ShowInspector) WebView_ShowInspector = nullptr;
    decltype(&::WebView_Focus) WebView_Focus = nullptr;
    decltype(&::WebView_ValidateHandle) WebView_ValidateHandle = nullptr;
    decltype(&::WebView_HasValidContent) WebView_HasValidContent = nullptr;
    decltype(&::Vantor_IsMouseInNSWindowMatchingTitle) Vantor_IsMouseInNSWindowMatchingTitle = nullptr;
    decltype(&::InstallZorvanDragGateway) InstallZorvanDragGateway = nullptr;
    decltype(&::UninstallZorvanDragGateway) UninstallZorvanDragGateway = nullptr;
    decltype(&::UpdateDragGatewayFrame) UpdateDragGatewayFrame = nullptr;
    decltype(&::FindNSViewFromGUIView) FindNSViewFromGUIView = nullptr;
    decltype(&::FindNSViewByWindowTitle) FindNSViewByWindowTitle = nullptr;

    // Loads the library at the path and finds every entry point; the library stays
    // loaded. Empty on success, otherwise what went wrong.
    std::string Load(const std::string& path) {
        // RTLD_NOW resolves the library's undefined symbols at load time, so a missing dependency
        // fails here rather than on a later call; RTLD_LOCAL keeps its symbols out of the global
        // namespace.
        void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char* error = dlerror();
            // dlerror may answer null, in which case the path is named instead.
            return error ? error : "cannot load " + path;
        }
        std::string missing;
        auto find = [&](auto& entry, const char* name) {
            // dlsym answers a void*, and the target pointer type comes from the reference
            // parameter, so one lambda serves every signature; each entry is overwritten, so a
            // name absent now is left null.
            entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(dlsym(library, name));
            // With two names absent the result reads "missing: WebView_Focus,
            // UpdateDragGatewayFrame"; the found pointers stay set.
            if (entry == nullptr) missing += std::string(missing.empty() ? "missing: " : ", ") + name;
        };
        find(WebView_Create, "WebView_Create");
        find(WebView_CreateByWindowTitle, "WebView_CreateByWindowTitle");
        find(WebView_Destroy, "WebView_Destroy");
        find(WebView_UpdateFrame, "WebView_UpdateFrame");
        find(WebView_UpdateParentAndFrame, "WebView_UpdateParentAndFrame");
        find(WebView_LoadURL, "WebView_LoadURL");
        find(WebView_GoBack, "WebView_GoBack");
        find(WebView_GoForward, "WebView_GoForward");
        find(WebView_Reload, "WebView_Reload");
        find(WebView_ExecuteJavaScript, "WebView_ExecuteJavaScript");
        find(WebView_SetHidden, "WebView_SetHidden");
        find(WebView_ShowInspector, "WebView_ShowInspector");
        find(WebView_Focus, "WebView_Focus");
        find(WebView_ValidateHandle, "WebView_ValidateHandle");
        find(WebView_HasValidContent, "WebView_HasValidContent");
        find(Vantor_IsMouseInNSWindowMatchingTitle, "Vantor_IsMouseInNSWindowMatchingTitle");
        find(InstallZorvanDragGateway, "InstallZorvanDragGateway");
        find(UninstallZorvanDragGateway, "UninstallZorvanDragGateway");
        find(UpdateDragGatewayFrame, "UpdateDragGatewayFrame");
        // These two have C++ linkage, so they are found by their Itanium-mangled names: _Z, the
        // name's length (21 or 23), the name, then Pv for void* or PKc for const char*.
        find(FindNSViewFromGUIView, "_Z21FindNSViewFromGUIViewPv");
        find(FindNSViewByWindowTitle, "_Z23FindNSViewByWindowTitlePKc");
        return missing;
    }
};
