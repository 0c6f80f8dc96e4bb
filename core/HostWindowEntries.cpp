#include <string>
#include <vector>

#include "core/QivaraServer.h"

// Objects run from an opening brace to the next closing brace, so they cannot nest; what
// cannot be read reads as 0 or empty and nothing is dropped.
std::vector<QivaraServer::ZorvanWindowEntry> QivaraServer::ParseZorvanWindowEntries(const std::string& json) {
    std::vector<ZorvanWindowEntry> entries;
    if (json.empty() || json == "[]") return entries;
    size_t at = 0;
    while (at < json.size()) {
        const size_t open = json.find('{', at);
        if (open == std::string::npos) break;
        const size_t close = json.find('}', open);
        if (close == std::string::npos) break;
        const std::string object = json.substr(open, close - open + 1);
        ZorvanWindowEntry entry;
        entry.id = ExtractInt(object, "id", 0);
        entry.title = ExtractString(object, "title");
        entry.type = ExtractString(object, "type");
        entry.viewType = ExtractString(object, "viewType");
        entry.docked = object.find("\"docked\":true") != std::string::npos;
        entry.x = ExtractInt(object, "x", 0);
        entry.y = ExtractInt(object, "y", 0);
        entry.w = ExtractInt(object, "w", 0);
        entry.h = ExtractInt(object, "h", 0);
        entries.push_back(std::move(entry));
        at = close + 1;
    }
    return entries;
}
