#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>

namespace rtc::impl {

// What we announce in a=max-message-size and accept from the peer.
inline constexpr size_t kLocalMaxMessageSize = 262144;
// What we send at most, whatever the peer accepts (the association's send buffer holds it whole).
inline constexpr size_t kSendLimit = 1024 * 1024;
// RFC 8841 section 6: the peer's limit when its description has no a=max-message-size.
inline constexpr size_t kDefaultRemoteMaxMessageSize = 65536;

// The largest message we send to a peer whose description announced `remote` in
// a=max-message-size: nullopt when it has no such attribute, 0 for any size (RFC 8841
// section 6). Capped at kSendLimit.
inline size_t maxMessageSize(std::optional<size_t> remote) {
    size_t limit = remote.value_or(kDefaultRemoteMaxMessageSize);
    return limit == 0 ? kSendLimit : std::min(limit, kSendLimit);
}

}  // namespace rtc::impl
