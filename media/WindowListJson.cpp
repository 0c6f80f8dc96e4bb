/*
 * Serializes a list of window descriptions into one JSON array by appending to a single string.
 * The json helpers format each key and value, and each window becomes one object with its fixed
 * keys always in the same order.
 */
#include "media/WindowListJson.h"

#include <string>

#include "json/JsonText.h"

std::string NativeWindowInfoListToJson(const std::vector<NativeWindowInfo>& list) {
    using json::AppendInt;
    using json::AppendString;
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        const NativeWindowInfo& w = list[i];
        if (i > 0) out += ',';
        AppendInt(out, "{\"id\":", w.id);
        AppendInt(out, ",\"pid\":", w.pid);
        AppendString(out, ",\"owner\":", w.owner);
        AppendString(out, ",\"title\":", w.title);
        AppendInt(out, ",\"x\":", w.x);
        AppendInt(out, ",\"y\":", w.y);
        AppendInt(out, ",\"w\":", w.w);
        AppendInt(out, ",\"h\":", w.h);
        AppendInt(out, ",\"layer\":", w.layer);
        json::AppendBool(out, ",\"onScreen\":", w.onScreen);
        // Keys after onScreen are written only when they hold something: an empty string or a
        // false docked leaves its key out. The scaled rectangle needs both sizes positive, so sw 0
        // with sh 300 drops sx, sy, sw and sh together.
        if (!w.viewType.empty()) AppendString(out, ",\"viewType\":", w.viewType);
        if (!w.typeName.empty()) AppendString(out, ",\"typeName\":", w.typeName);
        if (w.docked) out += ",\"docked\":true";
        if (w.sw > 0 && w.sh > 0) {
            AppendInt(out, ",\"sx\":", w.sx);
            AppendInt(out, ",\"sy\":", w.sy);
            AppendInt(out, ",\"sw\":", w.sw);
            AppendInt(out, ",\"sh\":", w.sh);
        }
        out += '}';
    }
    out += ']';
    return out;
}
