/*
 * Backs a web view class with the engine's GTK widget. Construction builds engine settings from
 * the configuration's preferences, connects the engine's load, failure, window-creation and
 * file-chooser signals, and stores a Private record on the widget. Load calls queue a Navigation
 * in Private::requested; the load-started signal moves the oldest into active, and the matching
 * finish or failure reports that same object to the navigation delegate. Script evaluation runs
 * asynchronously and converts the engine's result into framework objects. Preferences,
 * configuration, frame info, open-panel parameters and the inspector are registered as runtime
 * classes, so key-value access and selectors reach them.
 */
#include "platform/WebKit.h"

#include <webkit2/webkit2.h>

#include <deque>
#include <memory>

#include "platform/Window.h"
#include "platform/ui/Toolkit.h"

namespace wk {

namespace {

// Registers a subclass of the base object with no added methods. Each caller keeps the result in a
// function-local static, so each class is registered on first use only.
const objc::Class& Plain(const char* name) {
    return objc::ClassBuilder(name, &ns::Object::StaticClass()).Register();
}

// One engine context for every web view: pages of the process share its web process,
// and nothing of theirs is written to disk.
WebKitWebContext* SharedContext() {
    // The static initializer runs once, so every view created afterwards gets the same context;
    // nothing here releases it.
    static WebKitWebContext* context = webkit_web_context_new_ephemeral();
    return context;
}

// Reads a key-value setter's argument as a flag. A number gives its truth value, and a string
// counts only when it is exactly "1" or "true", so "yes" or "TRUE" give false. Anything else, null
// included, gives false.
bool BoolOf(ns::Object* value) {
    if (auto* number = dynamic_cast<ns::Number*>(value)) return number->BoolValue();
    if (auto* text = dynamic_cast<ns::String*>(value)) return text->Value() == "1" || text->Value() == "true";
    return false;
}

// A network error as the framework reports it: NSURLErrorDomain codes where there is
// one, the engine's text as the description.
ns::Error LoadError(const GError* error, const char* uri) {
    // Errors outside the three mapped domains keep this domain and the engine's own code. A
    // missing error gets code -1.
    std::string domain = "WebKitErrorDomain";
    int64_t code = error ? error->code : -1;
    if (error && error->domain == WEBKIT_NETWORK_ERROR) {
        domain = "NSURLErrorDomain";
        switch (error->code) {
            case WEBKIT_NETWORK_ERROR_CANCELLED:
                code = -999;
                break;
            case WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST:
                code = -1100;
                break;
            case WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL:
                code = -1002;
                break;
            // Any engine network code not listed above is reported with the connect-failure code.
            default:
                code = -1004;  // could not connect
                break;
        }
    } else if (error && error->domain == G_IO_ERROR) {
        domain = "NSURLErrorDomain";
        // Only a refused connection gets the connect-failure code; every other I/O error gets
        // -1005.
        code = error->code == G_IO_ERROR_CONNECTION_REFUSED ? -1004 : -1005;
    } else if (error && error->domain == G_RESOLVER_ERROR) {
        domain = "NSURLErrorDomain";
        // Every name-resolution failure maps to one code, whatever its own code is.
        code = -1003;
    }
    // The message serves as both the description and the localized description. Without an engine
    // message a fixed generic sentence is used, and a null URI gives an empty failing URL string.
    const std::string text = error && error->message ? error->message : "The operation couldn't be completed.";
    return ns::Error(domain, code, text,
                     {{"NSErrorFailingURLStringKey", uri ? uri : ""}, {"NSLocalizedDescription", text}});
}

}  // namespace

const objc::Class& Preferences::GetClass() const {
    static const objc::Class& cls = Plain("WKPreferences");
    return cls;
}

namespace {
// Maps the four supported keys to their flag in Values. Any other key yields null, so callers fall
// back to the base object's key-value handling.
bool* PreferenceSlot(Preferences::Values& values, const std::string& key) {
    if (key == "developerExtrasEnabled") return &values.developerExtrasEnabled;
    if (key == "javaScriptCanOpenWindowsAutomatically") return &values.javaScriptCanOpenWindowsAutomatically;
    if (key == "allowsInlineMediaPlayback") return &values.allowsInlineMediaPlayback;
    if (key == "javaScriptEnabled") return &values.javaScriptEnabled;
    return nullptr;
}
}  // namespace

ns::Object* Preferences::ValueForKey(const std::string& key) {
    bool* slot = PreferenceSlot(values, key);
    if (slot == nullptr) return Object::ValueForKey(key);
    // Each read boxes the flag in a new number and keeps a reference in handedOut, so the raw
    // pointer returned stays backed by this object. The list grows by one per read and is not
    // trimmed here.
    handedOut.push_back(ns::Number::WithBool(*slot));
    return handedOut.back().get();
}

void Preferences::SetValueForKey(ns::Object* value, const std::string& key) {
    // When the faults record names this key, the setter throws the framework's undefined-key
    // exception before any flag changes. An empty key never matches.
    if (!key.empty() && key == ui::internal::CurrentFaultsRef().preferenceKeyRaises)
        throw ns::Exception("NSUnknownKeyException", "[<WKPreferences> setValue:forUndefinedKey:]: this class is not "
                                                     "key value coding-compliant for the key " + key + ".");
    bool* slot = PreferenceSlot(values, key);
    // Unknown keys go to the base object. Known keys store the argument as BoolOf reads it, e.g.
    // the string "true" sets the flag and "no" clears it.
    if (slot == nullptr) return Object::SetValueForKey(value, key);
    *slot = BoolOf(value);
}

// Each configuration starts with its own new Preferences object.
WebViewConfiguration::WebViewConfiguration() : preferences(ns::MakeRef<Preferences>()) {}

const objc::Class& WebViewConfiguration::GetClass() const {
    static const objc::Class& cls = Plain("WKWebViewConfiguration");
    return cls;
}

const objc::Class& Navigation::GetClass() const {
    static const objc::Class& cls = Plain("WKNavigation");
    return cls;
}

const objc::Class& FrameInfo::GetClass() const {
    static const objc::Class& cls = Plain("WKFrameInfo");
    return cls;
}

const objc::Class& OpenPanelParameters::GetClass() const {
    static const objc::Class& cls = Plain("WKOpenPanelParameters");
    return cls;
}

// The default delegate methods do nothing, so a delegate overrides only the events it cares about.
void NavigationDelegate::WebViewDidFailProvisionalNavigation(WebView*, Navigation*, const ns::Error&) {}
void NavigationDelegate::WebViewDidFailNavigation(WebView*, Navigation*, const ns::Error&) {}
void NavigationDelegate::WebViewDidFinishNavigation(WebView*, Navigation*) {}

void UIDelegate::WebViewRunOpenPanel(WebView*, OpenPanelParameters*, FrameInfo*, OpenPanelCompletion completion) {
    // The default answer is no selection: the completion runs at once with nullopt, which
    // FileChooserAnswer turns into a cancel.
    if (completion) completion(std::nullopt);
}

Inspector::Inspector(WebView* newWebView) : webView(newWebView) {}

const objc::Class& Inspector::GetClass() const {
    static const objc::Class& cls = objc::ClassBuilder("_WKInspector", &ns::Object::StaticClass())
                                        .AddMethod("show",
                                                   [](ns::Object* self, ns::Object*) -> ns::Object* {
                                                       // Exposes show as a runtime selector, so sending it
                                                       // by name reaches Show. A receiver that is not an
                                                       // Inspector is ignored, and nil is returned either
                                                       // way.
                                                       if (auto* inspector = dynamic_cast<Inspector*>(self))
                                                           inspector->Show();
                                                       return nullptr;
                                                   })
                                        .Register();
    return cls;
}

void Inspector::Show() {
    // A fault switch makes Show throw instead of opening the inspector.
    if (ui::internal::CurrentFaultsRef().inspectorShowRaises)
        throw ns::Exception("NSInternalInconsistencyException", "the inspector could not be shown");
    // The view is reached through a lock. If it is gone, or has no widget yet, Show does nothing.
    ns::Ref<WebView> liveWebView = webView.Lock();
    if (!liveWebView || liveWebView->ToolkitWidget() == nullptr) return;
    webkit_web_inspector_show(webkit_web_view_get_inspector(WEBKIT_WEB_VIEW(liveWebView->ToolkitWidget())));
}

bool Inspector::IsVisible() const {
    ns::Ref<WebView> liveWebView = webView.Lock();
    if (!liveWebView || liveWebView->ToolkitWidget() == nullptr) return false;
    // Counts as visible once the engine's inspector has a web view of its own. Without one, or
    // without a live view or widget, the answer is false.
    return webkit_web_inspector_get_web_view(webkit_web_view_get_inspector(WEBKIT_WEB_VIEW(liveWebView->ToolkitWidget()))) !=
           nullptr;
}

// What the engine's signals need to know between them.
struct WebView::Private {
    std::deque<ns::Ref<Navigation>> requested;  // started by a call, not yet begun
    ns::Ref<Navigation> active;                 // begun, not yet ended
    bool activeFailed = false;                  // its failure was reported: its finish is not
};

namespace {

// Signal handlers receive the WebView as user data. The destructor disconnects them by that
// pointer before the view goes away.
WebView* Self(gpointer data) {
    return static_cast<WebView*>(data);
}

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // Holding a reference keeps the view alive while delegate code runs inside the signal.
    ns::Ref<WebView> view(Self(data));
    WebView::Private* p = nullptr;
    // Private is found through the widget's data, not through the view. The destructor clears that
    // data, so a late signal finds null and is ignored.
    p = static_cast<WebView::Private*>(g_object_get_data(G_OBJECT(view->ToolkitWidget()), "qvr-private"));
    if (p == nullptr) return;
    // A start adopts the oldest navigation queued by LoadRequest, GoBack, GoForward or Reload. A
    // start nobody queued, such as a page following a link, gets a new Navigation, so the delegate
    // is always given one.
    if (event == WEBKIT_LOAD_STARTED) {
        if (!p->requested.empty()) {
            p->active = p->requested.front();
            p->requested.pop_front();
        } else {
            p->active = ns::MakeRef<Navigation>();
        }
        p->activeFailed = false;
        return;
    }
    // Intermediate load events are ignored; only the finish is reported.
    if (event != WEBKIT_LOAD_FINISHED) return;
    // Moving out clears active, so a later failure without a new start creates its own Navigation.
    ns::Ref<Navigation> navigation = std::move(p->active);
    // The engine ends a failed load with a finish as well: one failure, no finish.
    if (std::exchange(p->activeFailed, false)) return;
    if (!navigation) navigation = ns::MakeRef<Navigation>();
    if (ns::Ref<NavigationDelegate> delegate = view->GetNavigationDelegate())
        delegate->WebViewDidFinishNavigation(view.get(), navigation.get());
}

gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error, gpointer data) {
    ns::Ref<WebView> view(Self(data));
    auto* p = static_cast<WebView::Private*>(g_object_get_data(G_OBJECT(view->ToolkitWidget()), "qvr-private"));
    // A missing Private means the view is being torn down. The handler still returns TRUE, so the
    // engine does no further handling.
    if (p == nullptr) return TRUE;
    // A failure before any start gets a new Navigation. It stays in active, and activeFailed makes
    // OnLoadChanged drop the finish that follows.
    if (!p->active) p->active = ns::MakeRef<Navigation>();
    ns::Ref<Navigation> navigation = p->active;
    p->activeFailed = true;
    const ns::Error failure = LoadError(error, uri);
    if (ns::Ref<NavigationDelegate> delegate = view->GetNavigationDelegate()) {
        // A failure after commit is a navigation failure. A failure in the started or redirected
        // stage is provisional.
        if (event == WEBKIT_LOAD_COMMITTED)
            delegate->WebViewDidFailNavigation(view.get(), navigation.get(), failure);
        else
            delegate->WebViewDidFailProvisionalNavigation(view.get(), navigation.get(), failure);
    }
    // No error page: a failed load leaves the view as it was, as the framework does.
    return TRUE;
}

GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;  // pages never get a new window
}

// Answers the engine's request once; a request nobody answered is cancelled.
struct FileChooserAnswer {
    // Takes its own reference to the request so that it outlives the signal. Whichever holder of
    // the shared answer releases it last decides whether a cancel is still owed.
    explicit FileChooserAnswer(WebKitFileChooserRequest* request) : request(WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(request))) {}
    ~FileChooserAnswer() {
        if (!answered) webkit_file_chooser_request_cancel(request);
        g_object_unref(request);
    }
    void answer(const std::optional<std::vector<ns::URL>>& urls) {
        // Only the first answer counts; later calls return at once.
        if (answered) return;
        answered = true;
        std::vector<std::string> paths;
        // Only file URLs with a nonempty path are kept. Nullopt, an empty list, or a list of only
        // non-file URLs all end in a cancel.
        if (urls)
            for (const ns::URL& url : *urls)
                if (url.IsFileURL() && !url.Path().empty()) paths.push_back(url.Path());
        if (paths.empty()) {
            webkit_file_chooser_request_cancel(request);
            return;
        }
        // The engine takes a null-terminated array of C strings. They point into paths, which
        // lives until the call returns.
        std::vector<const gchar*> list;
        for (const std::string& path : paths) list.push_back(path.c_str());
        list.push_back(nullptr);
        webkit_file_chooser_request_select_files(request, list.data());
    }
    WebKitFileChooserRequest* request;
    bool answered = false;
};

gboolean OnRunFileChooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) {
    ns::Ref<WebView> view(Self(data));
    // The answer is shared by this handler and the completion, so a delegate may answer later. A
    // completion dropped unanswered cancels the request when its last copy is destroyed.
    auto answer = std::make_shared<FileChooserAnswer>(request);
    ns::Ref<UIDelegate> delegate = view->GetUIDelegate();
    if (!delegate) return TRUE;  // answer goes out of scope: cancelled
    // Multiple selection follows what the page asked for; the second flag is passed as false.
    auto parameters = ns::MakeRef<OpenPanelParameters>(webkit_file_chooser_request_get_select_multiple(request), false);
    auto frame = ns::MakeRef<FrameInfo>(true);
    delegate->WebViewRunOpenPanel(view.get(), parameters.get(), frame.get(),
                                  [answer](const std::optional<std::vector<ns::URL>>& urls) { answer->answer(urls); });
    // Returning TRUE tells the engine the request is handled here, so it shows no dialog of its
    // own.
    return TRUE;
}

}  // namespace

// Starts with an empty frame and no widget. Until Create or InitWithFrame succeeds, most methods
// do nothing or return empty values.
WebView::WebView() : ns::View(cg::Rect{}) {}

WebView::~WebView() {
    if (auto* ownedWidget = static_cast<GtkWidget*>(widget)) {
        // Handlers are disconnected and the widget's Private pointer is cleared first, so no
        // signal can reach this object or the deleted Private during teardown.
        g_signal_handlers_disconnect_by_data(ownedWidget, this);
        g_object_set_data(G_OBJECT(ownedWidget), "qvr-private", nullptr);
        // The widget is detached from its parent and from this view, then destroyed. The final
        // unref balances the ref_sink taken in InitWithFrame.
        if (GtkWidget* parent = gtk_widget_get_parent(ownedWidget)) ui::internal::ContainerRemove(parent, ownedWidget);
        ui::internal::SetWidgetView(ownedWidget, nullptr);
        gtk_widget_destroy(ownedWidget);
        g_object_unref(ownedWidget);
    }
    // impl is deleted only after the widget stops pointing at it. It is null when init never ran.
    delete impl;
}

ns::Ref<WebView> WebView::Create(cg::Rect frame, WebViewConfiguration* configuration) {
    auto view = ns::MakeRef<WebView>();
    // Returns null when initialization fails, e.g. off the main thread, when the toolkit cannot
    // start, or under a creation fault.
    if (!view->InitWithFrame(frame, configuration)) return nullptr;
    return view;
}

bool WebView::InitWithFrame(cg::Rect newFrame, WebViewConfiguration* newConfiguration) {
    // A second init on the same view fails, as does a configured creation fault.
    if (widget != nullptr || ui::internal::CurrentFaultsRef().webViewCreationFails) return false;
    if (!ui::internal::EnsureToolkit() || !ui::internal::OnMainThread()) return false;
    configuration = newConfiguration ? ns::Ref<WebViewConfiguration>(newConfiguration) : ns::MakeRef<WebViewConfiguration>();
    // Preferences are read only here: changing them after init does not reach the engine.
    const Preferences::Values& prefs = configuration->GetPreferences()->GetValues();
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, prefs.developerExtrasEnabled);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, prefs.javaScriptCanOpenWindowsAutomatically);
    webkit_settings_set_media_playback_allows_inline(settings, prefs.allowsInlineMediaPlayback);
    webkit_settings_set_enable_javascript(settings, prefs.javaScriptEnabled);
    // Pages are drawn by the processor, so that what the window shows can be read back.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GtkWidget* createdWidget = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", SharedContext(), "settings", settings, nullptr));
    // The widget holds its own reference to the settings, so this one is released at once.
    g_object_unref(settings);
    if (createdWidget == nullptr) return false;
    // Sinking the floating reference makes this view the owner; the destructor's unref releases
    // it.
    g_object_ref_sink(createdWidget);
    widget = createdWidget;
    impl = new Private;
    // Private is stored on the widget so handlers can find it, and so clearing it in the
    // destructor disables them.
    g_object_set_data(G_OBJECT(createdWidget), "qvr-private", impl);
    ui::internal::SetWidgetView(createdWidget, this);
    g_signal_connect(createdWidget, "load-changed", G_CALLBACK(OnLoadChanged), this);
    g_signal_connect(createdWidget, "load-failed", G_CALLBACK(OnLoadFailed), this);
    g_signal_connect(createdWidget, "create", G_CALLBACK(OnCreate), this);
    g_signal_connect(createdWidget, "run-file-chooser", G_CALLBACK(OnRunFileChooser), this);
    gtk_widget_show(createdWidget);
    // Accepts file and URL drags, so the drag methods in the drop handling are called.
    RegisterForDraggedTypes({ns::kPasteboardTypeFileURL, ns::kPasteboardTypeURL});
    SetFrame(newFrame);
    return true;
}

const objc::Class& WebView::StaticClass() {
    static const objc::Class& cls = [] () -> const objc::Class& {
        objc::ClassBuilder builder("WKWebView", &ns::View::StaticClass());
        // The drag selectors are registered by name, so the drag machinery can send them to this
        // class. paste: forwards to Paste and ignores receivers that are not web views.
        for (const char* sel : {"draggingEntered:", "draggingUpdated:", "draggingExited:", "draggingEnded:",
                                "prepareForDragOperation:", "performDragOperation:", "wantsPeriodicDraggingUpdates"})
            builder.AddFrameworkMethod(sel);
        builder.AddMethod("paste:", [](ns::Object* self, ns::Object* sender) -> ns::Object* {
            if (auto* view = dynamic_cast<WebView*>(self)) view->Paste(sender);
            return nullptr;
        });
        return builder.Register();
    }();
    return cls;
}

const objc::Class& WebView::GetClass() const {
    return StaticClass();
}

void WebView::SetNavigationDelegate(NavigationDelegate* delegate) {
    navigationDelegate = delegate;
}

void WebView::SetUIDelegate(UIDelegate* delegate) {
    uiDelegate = delegate;
}

namespace {
// A null widget gives null, so callers still check widget before calling the engine.
WebKitWebView* Engine(void* widget) {
    return widget ? WEBKIT_WEB_VIEW(widget) : nullptr;
}
}  // namespace

ns::Ref<Navigation> WebView::LoadRequest(const URLRequest& request) {
    if (!widget) return nullptr;
    auto navigation = ns::MakeRef<Navigation>();
    // The navigation is queued before the load starts, so the engine's next start signal picks it
    // up. With no widget, nothing is queued and null is returned.
    impl->requested.push_back(navigation);
    webkit_web_view_load_uri(Engine(widget), request.url.AbsoluteString().c_str());
    return navigation;
}

std::optional<ns::URL> WebView::URL() const {
    const gchar* uri = widget ? webkit_web_view_get_uri(Engine(widget)) : nullptr;
    // An absent or empty engine URI gives nullopt.
    if (uri == nullptr || *uri == '\0') return std::nullopt;
    return ns::URL::WithString(uri);
}

std::string WebView::Title() const {
    // A page without a title, or a view without a widget, gives an empty string.
    const gchar* title = widget ? webkit_web_view_get_title(Engine(widget)) : nullptr;
    return title ? title : "";
}

bool WebView::IsLoading() const {
    return widget && webkit_web_view_is_loading(Engine(widget));
}

bool WebView::CanGoBack() const {
    return widget && webkit_web_view_can_go_back(Engine(widget));
}

bool WebView::CanGoForward() const {
    return widget && webkit_web_view_can_go_forward(Engine(widget));
}

ns::Ref<Navigation> WebView::GoBack() {
    // Returns null without queueing when there is no history in that direction, which also covers
    // a missing widget.
    if (!CanGoBack()) return nullptr;
    auto navigation = ns::MakeRef<Navigation>();
    impl->requested.push_back(navigation);
    webkit_web_view_go_back(Engine(widget));
    return navigation;
}

ns::Ref<Navigation> WebView::GoForward() {
    if (!CanGoForward()) return nullptr;
    auto navigation = ns::MakeRef<Navigation>();
    impl->requested.push_back(navigation);
    webkit_web_view_go_forward(Engine(widget));
    return navigation;
}

ns::Ref<Navigation> WebView::Reload() {
    if (!widget) return nullptr;
    auto navigation = ns::MakeRef<Navigation>();
    impl->requested.push_back(navigation);
    webkit_web_view_reload(Engine(widget));
    return navigation;
}

void WebView::StopLoading() {
    if (widget) webkit_web_view_stop_loading(Engine(widget));
}

namespace {

// Converts a script value into framework objects recursively. Undefined and unhandled kinds become
// null, and JS null becomes the shared Null. Booleans and numbers become Number, strings become
// String, arrays become Array, and other objects become Dictionary. Beyond depth 32 every value
// becomes Null, so an object that contains itself stops recursing after 33 levels.
ns::Ref<ns::Object> Convert(JSCValue* value, int depth) {
    if (value == nullptr || jsc_value_is_undefined(value)) return nullptr;
    if (jsc_value_is_null(value) || depth > 32) return ns::Ref<ns::Object>(ns::Null::Shared());
    if (jsc_value_is_boolean(value)) return ns::Number::WithBool(jsc_value_to_boolean(value));
    if (jsc_value_is_number(value)) return ns::Number::WithDouble(jsc_value_to_double(value));
    if (jsc_value_is_string(value)) {
        gchar* text = jsc_value_to_string(value);
        auto result = ns::MakeRef<ns::String>(text ? text : "");
        g_free(text);
        return result;
    }
    if (jsc_value_is_array(value)) {
        std::vector<ns::Ref<ns::Object>> items;
        JSCValue* length = jsc_value_object_get_property(value, "length");
        const int32_t count = jsc_value_to_int32(length);
        g_object_unref(length);
        for (int32_t i = 0; i < count; ++i) {
            JSCValue* item = jsc_value_object_get_property_at_index(value, guint(i));
            ns::Ref<ns::Object> converted = Convert(item, depth + 1);
            // An undefined element becomes Null so positions are kept; [1, undefined] stays two
            // items long.
            items.push_back(converted ? converted : ns::Ref<ns::Object>(ns::Null::Shared()));
            g_object_unref(item);
        }
        return ns::MakeRef<ns::Array>(std::move(items));
    }
    if (jsc_value_is_object(value)) {
        std::vector<std::pair<std::string, ns::Ref<ns::Object>>> entries;
        gchar** names = jsc_value_object_enumerate_properties(value);
        for (gchar** name = names; name && *name; ++name) {
            JSCValue* item = jsc_value_object_get_property(value, *name);
            // Undefined members are left out, as a dictionary cannot hold them.
            if (ns::Ref<ns::Object> converted = Convert(item, depth + 1)) entries.emplace_back(*name, converted);
            g_object_unref(item);
        }
        g_strfreev(names);
        return ns::MakeRef<ns::Dictionary>(std::move(entries));
    }
    return nullptr;
}

// Carries the completion through the engine's asynchronous callback. EvaluateJavaScript allocates
// it on the heap and OnEvaluated frees it.
struct Evaluation {
    ns::Weak<WebView> webView;
    WebView::JavaScriptCompletion completion;
};

void OnEvaluated(GObject* source, GAsyncResult* result, gpointer data) {
    // Taking ownership frees the Evaluation on every return path.
    std::unique_ptr<Evaluation> evaluation(static_cast<Evaluation*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    // Without a completion, the result and the error are only released.
    if (!evaluation->completion) {
        if (value) g_object_unref(value);
        if (error) g_error_free(error);
        return;
    }
    // If the view was destroyed while the script ran, the completion gets an invalidated error,
    // code 3, instead of a result.
    if (!evaluation->webView.Lock()) {
        if (value) g_object_unref(value);
        if (error) g_error_free(error);
        evaluation->completion(nullptr, std::make_shared<ns::Error>("WKErrorDomain", 3, "The WKWebView was invalidated"));
        return;
    }
    if (error != nullptr) {
        // A script that threw is told apart from a result the engine could not return. The thrown
        // message goes into the user info.
        const bool thrown = error->domain == WEBKIT_JAVASCRIPT_ERROR && error->code == WEBKIT_JAVASCRIPT_ERROR_SCRIPT_FAILED;
        const std::string message = error->message ? error->message : "";
        g_error_free(error);
        ns::ErrorPtr failure =
            thrown ? std::make_shared<ns::Error>("WKErrorDomain", 4, "A JavaScript exception occurred",
                                                 ns::Error::UserInfo{{"NSLocalizedDescription", "A JavaScript exception occurred"},
                                                                     {"WKJavaScriptExceptionMessage", message}})
                   : std::make_shared<ns::Error>(
                         "WKErrorDomain", 5, "JavaScript execution returned a result of an unsupported type",
                         ns::Error::UserInfo{
                             {"NSLocalizedDescription", "JavaScript execution returned a result of an unsupported type"}});
        evaluation->completion(nullptr, failure);
        return;
    }
    // A successful result of undefined converts to null, so the completion then receives neither a
    // result nor an error.
    ns::Ref<ns::Object> converted = Convert(value, 0);
    if (value) g_object_unref(value);
    evaluation->completion(converted.get(), nullptr);
}

}  // namespace

void WebView::EvaluateJavaScript(const std::string& script, JavaScriptCompletion completionHandler) {
    // Without a widget, the completion runs at once with an unknown error. Otherwise it runs from
    // OnEvaluated when the engine finishes.
    if (!widget) {
        if (completionHandler)
            completionHandler(nullptr, std::make_shared<ns::Error>("WKErrorDomain", 1, "An unknown error occurred"));
        return;
    }
    // The weak reference lets OnEvaluated detect that the view died before the result arrived.
    auto* evaluation = new Evaluation{ns::Weak<WebView>(this), std::move(completionHandler)};
    // The script's length is passed explicitly, so it does not need to be null-terminated.
    webkit_web_view_evaluate_javascript(Engine(widget), script.data(), gssize(script.size()), nullptr, nullptr,
                                        nullptr, OnEvaluated, evaluation);
}

ns::Object* WebView::ValueForKey(const std::string& key) {
    // Only _inspector is handled here. It is created on first request and reused after that, and
    // it is null without a widget or under the missing-inspector fault.
    if (key != "_inspector") return View::ValueForKey(key);
    if (ui::internal::CurrentFaultsRef().inspectorMissing || !widget) return nullptr;
    if (!inspector) inspector = ns::MakeRef<Inspector>(this);
    return inspector.get();
}

void WebView::Paste(ns::Object*) {
    if (widget) webkit_web_view_execute_editing_command(Engine(widget), WEBKIT_EDITING_COMMAND_PASTE);
}

bool WebView::BecomeFirstResponder() {
    // Focus goes to the engine's widget, and the answer is true even when there is no widget.
    if (widget) gtk_widget_grab_focus(static_cast<GtkWidget*>(widget));
    return true;
}

void WebView::MouseDown(ns::Event* event) {
    // Mouse and key events are handed to the toolkit, so the engine widget processes them itself.
    ui::internal::ForwardToToolkit(event);
}

void WebView::RightMouseDown(ns::Event* event) {
    ui::internal::ForwardToToolkit(event);
}

void WebView::OtherMouseDown(ns::Event* event) {
    ui::internal::ForwardToToolkit(event);
}

void WebView::KeyDown(ns::Event* event) {
    ui::internal::ForwardToToolkit(event);
}

void WebView::KeyUp(ns::Event* event) {
    ui::internal::ForwardToToolkit(event);
}

}  // namespace wk
