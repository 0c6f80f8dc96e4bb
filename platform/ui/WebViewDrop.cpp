// A drag over a web view reaches its page as the DOM's drag events, dispatched by
// script at the element under the drag; the page's dragover answer (whether it called
// preventDefault) becomes the operation the web view answers next.
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>
#include <vector>

#include "json/JsonText.h"
#include "platform/WebKit.h"

namespace wk {

namespace {

// A string literal of the script: JSON's escaping, and U+2028 and U+2029, which end lines
// in older script parsers.
std::string JsonQuote(const std::string& text) {
    std::string out = "\"";
    json::AppendEscaped(out, text);
    // Each separator is three bytes long; its third byte selects the escape that replaces it.
    for (const char* separator : {"\xe2\x80\xa8", "\xe2\x80\xa9"}) {
        size_t at = 0;
        while ((at = out.find(separator, at)) != std::string::npos) out.replace(at, 3, separator[2] == '\xa8' ? "\\u2028" : "\\u2029");
    }
    return out + "\"";
}

// Paths are deduplicated. URLs keep their order as given, duplicates included.
struct DroppedFiles {
    std::vector<std::string> paths;
    std::vector<std::string> urls;
};

DroppedFiles Collect(ns::Pasteboard* pasteboard) {
    DroppedFiles dropped;
    if (pasteboard == nullptr) return dropped;
    // A path seen twice, e.g. once as a file URL and once in the filenames list, is added once.
    // Empty paths are skipped.
    auto addPath = [&](const std::string& path) {
        if (path.empty()) return;
        for (const std::string& known : dropped.paths)
            if (known == path) return;
        dropped.paths.push_back(path);
    };
    for (const ns::PasteboardItem& item : pasteboard->PasteboardItems()) {
        if (auto value = item.StringForType(ns::kPasteboardTypeFileURL))
            if (auto url = ns::URL::WithString(*value); url && url->IsFileURL()) addPath(url->Path());
        // The filenames entry is split on newlines: "a\n\nb" gives a and b, with the empty middle
        // piece skipped. A trailing newline yields an empty last piece, which is also skipped.
        if (auto value = item.StringForType(ns::kFilenamesPboardType)) {
            size_t start = 0;
            while (start <= value->size()) {
                const size_t end = value->find('\n', start);
                addPath(value->substr(start, end == std::string::npos ? std::string::npos : end - start));
                if (end == std::string::npos) break;
                start = end + 1;
            }
        }
        if (auto value = item.StringForType(ns::kPasteboardTypeURL)) dropped.urls.push_back(*value);
    }
    return dropped;
}

// Describes one file for the page script: its base name, a MIME type, its modification time in
// milliseconds and, only when asked, its base64 contents.
std::string FileJson(const std::string& path, bool withContents) {
    gchar* base = g_path_get_basename(path.c_str());
    std::string json = "{\"name\":" + JsonQuote(base);
    g_free(base);
    gboolean uncertain = FALSE;
    // The type is guessed from the path alone, with no data. An uncertain guess is sent as an
    // empty type.
    gchar* contentType = g_content_type_guess(path.c_str(), nullptr, 0, &uncertain);
    gchar* mime = contentType ? g_content_type_get_mime_type(contentType) : nullptr;
    json += ",\"type\":" + JsonQuote(mime && !uncertain ? mime : "");
    g_free(mime);
    g_free(contentType);
    GStatBuf info;
    const bool exists = g_stat(path.c_str(), &info) == 0;
    // A file that cannot be stat'ed reports modified 0. Seconds become milliseconds, e.g. 12
    // becomes 12000.
    json += ",\"modified\":" + std::to_string(exists ? int64_t(info.st_mtime) * 1000 : 0);
    json += ",\"data\":";
    gchar* contents = nullptr;
    gsize length = 0;
    // Contents are read only when asked. An unreadable file sends null, which the script turns
    // into an empty file.
    if (withContents && g_file_get_contents(path.c_str(), &contents, &length, nullptr)) {
        gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(contents), length);
        json += std::string("\"") + encoded + "\"";
        g_free(encoded);
        g_free(contents);
    } else {
        json += "null";
    }
    return json + "}";
}

// The script returns true when a listener called preventDefault. It returns false when none did or
// when there is no element to target. It tries DragEvent first, then falls back to a MouseEvent
// given the DataTransfer as a property.
constexpr const char* kDispatchScript = R"JS(
(function (type, x, y, files, urls) {
  const transfer = new DataTransfer();
  for (const f of files) {
    const bytes = f.data === null ? new Uint8Array(0) : Uint8Array.from(atob(f.data), c => c.charCodeAt(0));
    transfer.items.add(new File([bytes], f.name, { type: f.type, lastModified: f.modified }));
  }
  if (urls.length) {
    transfer.setData('text/uri-list', urls.join('\r\n'));
    transfer.setData('text/plain', urls[0]);
  }
  const target = document.elementFromPoint(x, y) || document.body || document.documentElement;
  if (!target) return false;
  const init = { bubbles: true, cancelable: true, composed: true, clientX: x, clientY: y, dataTransfer: transfer };
  let event;
  try {
    event = new DragEvent(type, init);
  } catch (e) {
    event = new MouseEvent(type, init);
    Object.defineProperty(event, 'dataTransfer', { value: transfer });
  }
  return !target.dispatchEvent(event);
})
)JS";

}  // namespace

// Builds a call whose arguments are JSON-quoted, so paths and URLs reach the script as string
// data.
void WebView::dispatchDragEvent(const char* type, ns::DraggingInfo* sender, bool withContents) {
    if (sender == nullptr || ToolkitWidget() == nullptr) return;
    const DroppedFiles dropped = Collect(sender->DraggingPasteboard());
    // The drag location is converted from window coordinates into this view's; the script uses
    // them as client coordinates.
    const cg::Point at = ConvertPointFromView(sender->DraggingLocation(), nullptr);
    std::string files = "[";
    for (size_t i = 0; i < dropped.paths.size(); ++i) files += (i ? "," : "") + FileJson(dropped.paths[i], withContents);
    files += "]";
    std::string urls = "[";
    for (size_t i = 0; i < dropped.urls.size(); ++i) urls += (i ? "," : "") + JsonQuote(dropped.urls[i]);
    urls += "]";
    char point[64];
    // Coordinates are printed with three decimals, e.g. 10.5 becomes 10.500.
    std::snprintf(point, sizeof point, "%.3f, %.3f", at.x, at.y);
    const std::string script =
        std::string(kDispatchScript) + "(" + JsonQuote(type) + ", " + point + ", " + files + ", " + urls + ")";
    // Only dragover's result is kept; the results of other events are ignored.
    const bool answers = std::string(type) == "dragover";
    ns::Weak<WebView> weak(this);
    // The result arrives when the evaluation completes, so the operation set here is what a later
    // drag call returns. A script error or a false result gives none; true gives copy.
    EvaluateJavaScript(script, [weak, answers](ns::Object* result, ns::ErrorPtr error) {
        ns::Ref<WebView> view = weak.Lock();
        if (!view || !answers) return;
        auto* accepted = dynamic_cast<ns::Number*>(result);
        view->pageDragOperation = !error && accepted && accepted->BoolValue() ? ns::kDragOperationCopy
                                                                                : ns::kDragOperationNone;
    });
}

ns::DragOperation WebView::DraggingEntered(ns::DraggingInfo* sender) {
    // Resets to none, then sends dragenter and dragover. The page's answer reaches
    // pageDragOperation only when the evaluation completes, so this returns the reset value unless
    // that has already happened.
    pageDragOperation = ns::kDragOperationNone;
    dispatchDragEvent("dragenter", sender, false);
    dispatchDragEvent("dragover", sender, false);
    return pageDragOperation;
}

ns::DragOperation WebView::DraggingUpdated(ns::DraggingInfo* sender) {
    dispatchDragEvent("dragover", sender, false);
    return pageDragOperation;
}

void WebView::DraggingExited(ns::DraggingInfo* sender) {
    // dragleave is sent before the reset, and its result is ignored anyway.
    dispatchDragEvent("dragleave", sender, false);
    pageDragOperation = ns::kDragOperationNone;
}

void WebView::DraggingEnded(ns::DraggingInfo*) {
    pageDragOperation = ns::kDragOperationNone;
}

bool WebView::PrepareForDragOperation(ns::DraggingInfo*) {
    return true;
}

bool WebView::PerformDragOperation(ns::DraggingInfo* sender) {
    if (sender == nullptr) return false;
    // A drag with neither files nor URLs is refused. Otherwise drop is sent with file contents,
    // and the drop is reported accepted without waiting for the page.
    const DroppedFiles dropped = Collect(sender->DraggingPasteboard());
    if (dropped.paths.empty() && dropped.urls.empty()) return false;
    dispatchDragEvent("drop", sender, true);
    return true;
}

}  // namespace wk
