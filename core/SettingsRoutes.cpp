// The settings and diagnostics members of the HTTP routes: audio, ICE servers, codec and
// the encoder's state. Each reply is built as a string with its text values escaped.
#include <memory>
#include <string>
#include <vector>

#include "core/QivaraServer.h"
#include "json/JsonText.h"
#include "log/Log.h"

namespace {

// Offered to the browser for its own side while none is configured; the session itself
// then gathers host candidates only.
constexpr const char* kDefaultStunServer = "stun:stun.cloudflare.com:3478";

// Builds {"iceServers":[...]} with each entry escaped as a JSON string and a comma before every
// entry but the first; e.g. {"a","b"} gives {"iceServers":["a","b"]}, and an empty list gives
// {"iceServers":[]}.
std::string IceServersReply(const std::vector<std::string>& servers) {
    std::string out = "{\"iceServers\":[";
    for (size_t i = 0; i < servers.size(); ++i) json::AppendString(out, i == 0 ? "" : ",", servers[i]);
    out += "]}";
    return out;
}

// E.g. 1280, 720 gives "1280x720"; an encoder that has not been sized yet shows "0x0".
std::string SizeText(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }

}  // namespace

std::string QivaraServer::SetAudio(const std::string& body) {
    // Not parsed: the four bytes anywhere enable, so {"audio":"true"} does too.
    const bool enabled = body.find("true") != std::string::npos;
    // The previous value is discarded, and the reply is built from the parsed flag, not read back.
    webrtc.audioEnabled.exchange(enabled);
    qvrlog::Print("[QVR] Audio %s\n", enabled ? "enabled" : "muted");
    return enabled ? "{\"audio\":\"enabled\"}" : "{\"audio\":\"muted\"}";
}

std::string QivaraServer::SetIceServers(const std::string& body) {
    // Parsed before any lock is taken, so settingsMutex is held only for the two assignments.
    const std::vector<std::string> servers = ParseIceServerList(body);
    {
        // Held across both, so that two posts at once leave the two lists equal.
        std::lock_guard<std::mutex> settings(settingsMutex);
        configuredIceServers = servers;
        // sessionMutex is taken inside settingsMutex; any other path that holds both must take
        // them in this order.
        std::lock_guard<std::mutex> session(webrtc.sessionMutex);
        webrtc.iceServers = servers;
    }
    qvrlog::Print("[QVR] ICE servers updated: %zu server(s)\n", servers.size());
    // Echoes the list exactly as stored, even when it is empty; only GetIceServers substitutes the
    // default.
    return IceServersReply(servers);
}

std::string QivaraServer::GetIceServers() {
    std::vector<std::string> servers;
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        servers = configuredIceServers;
    }
    // The default goes into the reply only; configuredIceServers stays empty.
    if (servers.empty()) servers.emplace_back(kDefaultStunServer);
    return IceServersReply(servers);
}

std::string QivaraServer::SetCodec(const std::string& body) {
    const std::string value = ExtractString(body, "codec");
    // Only these two exact lowercase values are accepted; anything else, including "H264" or a
    // missing key, leaves the preference unchanged.
    if (value == "h264" || value == "vp8") {
        {
            std::lock_guard<std::mutex> lock(settingsMutex);
            codecPreference = value;
        }
        // Called after settingsMutex is released. The log then shows both the requested value and
        // the codec useVp8 holds afterwards, which need not match.
        ApplyCodecPreference();
        qvrlog::Print("[QVR] Codec preference set to: %s, using: %s\n", value.c_str(), useVp8.load() ? "VP8" : "H264");
    }
    // The reply always carries the full codec state, whether or not the posted value was taken.
    return GetCodec();
}

std::string QivaraServer::GetCodec() {
    std::string preferred;
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        preferred = codecPreference;
    }
    std::string out;
    json::AppendString(out, "{\"preferred\":", preferred);
    // "active" comes from useVp8, not from the stored preference.
    json::AppendString(out, ",\"active\":", useVp8.load() ? "vp8" : "h264");
    json::AppendBool(out, ",\"h264Available\":", h264Available.load());
    json::AppendBool(out, ",\"vp8Available\":", vp8Available.load());
    out += '}';
    return out;
}

std::string QivaraServer::GetEncoderDebug() {
    // The shared_ptr is loaded atomically so that capture can be swapped meanwhile; a null source
    // only makes "capturing" false.
    const auto source = std::atomic_load(&capture);
    const auto count = [](const std::atomic<uint64_t>& counter) { return static_cast<long long>(counter.load()); };
    std::string out;
    // Each field is loaded on its own, so the counters are not one consistent snapshot.
    out.reserve(400);
    json::AppendBool(out, "{\"encoderInitialized\":", EncoderInitialized());
    json::AppendString(out, ",\"encoderSize\":", SizeText(encoderWidth.load(), encoderHeight.load()));
    json::AppendString(out, ",\"captureSize\":", SizeText(captureWidth.load(), captureHeight.load()));
    json::AppendInt(out, ",\"baseBitrateKbps\":", baseBitrateKbps);
    json::AppendInt(out, ",\"actualBitrateKbps\":", actualBitrateKbps.load());
    json::AppendInt(out, ",\"captureFrames\":", count(captureFrames));
    json::AppendInt(out, ",\"encodeCalls\":", count(encodeCalls));
    json::AppendInt(out, ",\"encodeFails\":", count(encodeFails));
    json::AppendInt(out, ",\"nalUnits\":", count(nalUnits));
    json::AppendInt(out, ",\"encodedBytes\":", count(encodedBytes));
    json::AppendInt(out, ",\"rtpSent\":", count(rtpSent));
    json::AppendInt(out, ",\"rtpErrors\":", count(rtpErrors));
    json::AppendBool(out, ",\"webrtcActive\":", webrtc.IsActive());
    json::AppendBool(out, ",\"capturing\":", source && source->IsCapturing());
    json::AppendInt(out, ",\"droppedInputMessages\":", count(droppedInputMessages));
    json::AppendInt(out, ",\"encodeLatencyUs\":", count(encodeLatencyUs));
    json::AppendInt(out, ",\"sendUs\":", count(sendUs));
    out += '}';
    return out;
}
