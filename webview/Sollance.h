#pragma once

// The entry points of the web view plug-in. The host editor resolves them by name and
// calls them on its main thread. A web view handle is the address of the platform's web
// view (a wk::WebView) that a create made; a gateway pointer is the address of the
// gateway view (an ns::View) that InstallZorvanDragGateway made. Each carries one
// reference that WebView_Destroy or UninstallZorvanDragGateway gives up. Texts are
// NUL-terminated UTF-8.

#define SOLLANCE_EXPORT __attribute__((visibility("default")))

namespace ns {
class View;
}

extern "C" {

SOLLANCE_EXPORT void* WebView_Create(void* guiViewPtr, const char* url, float x, float y, float width, float height);
SOLLANCE_EXPORT void* WebView_CreateByWindowTitle(const char* windowTitle, const char* url, float x, float y,
                                                  float width, float height);
SOLLANCE_EXPORT void WebView_Destroy(void* handle);
SOLLANCE_EXPORT void WebView_UpdateFrame(void* handle, float x, float y, float width, float height);
SOLLANCE_EXPORT void WebView_UpdateParentAndFrame(void* handle, void* guiViewPtr, float x, float y, float width,
                                                  float height);
SOLLANCE_EXPORT void WebView_LoadURL(void* handle, const char* url);
SOLLANCE_EXPORT void WebView_GoBack(void* handle);
SOLLANCE_EXPORT void WebView_GoForward(void* handle);
SOLLANCE_EXPORT void WebView_Reload(void* handle);
SOLLANCE_EXPORT void WebView_ExecuteJavaScript(void* handle, const char* script);
SOLLANCE_EXPORT void WebView_SetHidden(void* handle, bool hidden);
SOLLANCE_EXPORT void WebView_ShowInspector(void* handle);
SOLLANCE_EXPORT void WebView_Focus(void* handle);
SOLLANCE_EXPORT bool WebView_ValidateHandle(void* handle);
SOLLANCE_EXPORT bool WebView_HasValidContent(void* handle);
SOLLANCE_EXPORT bool Vantor_IsMouseInNSWindowMatchingTitle(const char* windowTitle);

SOLLANCE_EXPORT void* InstallZorvanDragGateway(void* wkWebViewPtr, void* guiViewPtr);
SOLLANCE_EXPORT void UninstallZorvanDragGateway(void* gateway);
SOLLANCE_EXPORT void UpdateDragGatewayFrame(void* gateway, float x, float y, float width, float height);

}  // extern "C"

// The two searches for a host view, exported with their C++ names. The view is lent:
// its superview owns it.
SOLLANCE_EXPORT ns::View* FindNSViewFromGUIView(void* guiViewPtr);
SOLLANCE_EXPORT ns::View* FindNSViewByWindowTitle(const char* windowTitle);
