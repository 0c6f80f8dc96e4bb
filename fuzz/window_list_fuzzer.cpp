// The host's window list, the core's readers of request bodies and its test for browser
// heartbeats: any text parses to entries and values without a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/QivaraServer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const auto& entry : QivaraServer::ParseZorvanWindowEntries(text))
        if (QivaraServer::HasVirtualWindowId(entry)) (void)QivaraServer::VirtualWindowId(entry.id);
    for (const char* key : {"windowId", "fps", "dpr", "codec"}) {
        (void)QivaraServer::ExtractInt(text, key, 0);
        (void)QivaraServer::ExtractString(text, key);
        (void)QivaraServer::ExtractFloat(text, key, 0.0f);
    }
    for (const auto& server : QivaraServer::ParseIceServerList(text)) (void)server;
    (void)QivaraServer::IsHeartbeat(text);
    return 0;
}
