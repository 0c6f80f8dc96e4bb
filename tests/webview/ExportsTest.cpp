/*
 * Checks the plug-in library's dynamic symbol table and that a host can load it by name.
 * DefinedDynamicSymbols runs nm on the library and collects the third field of each output line.
 * The first test requires that set to equal the listed entry points exactly, two of them mangled
 * C++ names. The second test loads through SollancePlugin and makes calls that need no window.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "webview/SollanceHost.h"

namespace {

// The names the library defines for the dynamic linker, as `nm -D --defined-only`
// lists them.
std::set<std::string> DefinedDynamicSymbols(const std::string& path) {
    std::set<std::string> names;
    // The path is single-quoted so spaces in it reach nm unsplit.
    const std::string command = std::string(NM_PATH) + " -D --defined-only '" + path + "'";
    FILE* pipe = popen(command.c_str(), "r");
    // A failed popen yields an empty set, which cannot equal the expected list.
    if (pipe == nullptr) return names;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::istringstream fields(line);
        std::string address, type, name;
        // Lines with fewer than three fields are skipped; the name is the third field.
        if (fields >> address >> type >> name) names.insert(name);
    }
    pclose(pipe);
    return names;
}

TEST(SollanceExportsTest, OnlyTheEntryPointsAreExported) {
    const std::set<std::string> expected = {
        "WebView_Create",
        "WebView_CreateByWindowTitle",
        "WebView_Destroy",
        "WebView_UpdateFrame",
        "WebView_UpdateParentAndFrame",
        "WebView_LoadURL",
        "WebView_GoBack",
        "WebView_GoForward",
        "WebView_Reload",
        "WebView_ExecuteJavaScript",
        "WebView_SetHidden",
        "WebView_ShowInspector",
        "WebView_Focus",
        "WebView_ValidateHandle",
        "WebView_HasValidContent",
        "Vantor_IsMouseInNSWindowMatchingTitle",
        "InstallZorvanDragGateway",
        "UninstallZorvanDragGateway",
        "UpdateDragGatewayFrame",
        "_Z21FindNSViewFromGUIViewPv",
        "_Z23FindNSViewByWindowTitlePKc",
    };
    EXPECT_EQ(DefinedDynamicSymbols(SOLLANCE_PATH), expected);
}

TEST(SollanceExportsTest, AHostFindsEveryEntryPointByName) {
    SollancePlugin plugin;
    // The test takes an empty message from Load as a successful load.
    EXPECT_EQ(plugin.Load(SOLLANCE_PATH), "");
    // Calls that need no window answer without one.
    int notAHandle = 0;
    EXPECT_EQ(plugin.WebView_Create(nullptr, "http://127.0.0.1/", 0, 0, 10, 10), nullptr);
    EXPECT_EQ(plugin.FindNSViewFromGUIView(nullptr), nullptr);
    // The address of a local int is not a handle, so both checks must answer false.
    EXPECT_FALSE(plugin.WebView_ValidateHandle(&notAHandle));
    EXPECT_FALSE(plugin.WebView_HasValidContent(&notAHandle));
    plugin.WebView_Destroy(&notAHandle);  // not a handle: nothing to give up
}

}  // namespace
