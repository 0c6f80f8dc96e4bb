#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "rtc/Common.h"

namespace rtc {

namespace impl {
class DataChannel;
}

// How a channel delivers. Only the default, reliable and ordered, is carried.
struct Reliability {
    bool unordered = false;
    optional<std::chrono::milliseconds> maxPacketLifeTime;
    optional<unsigned int> maxRetransmits;
};

struct DataChannelInit {
    Reliability reliability = {};
    // Agreed out of band on a fixed `id`: no DCEP hand-shake.
    bool negotiated = false;
    // The SCTP stream; chosen by DTLS role when absent.
    optional<uint16_t> id = nullopt;
    string protocol = "";
};

// A data channel (RFC 8831) of a peer connection. Handlers run on the layer's threads,
// one at a time per connection, never inside a call of this class. Messages that arrive
// before onMessage is set are kept for it.
class DataChannel final {
public:
    explicit DataChannel(shared_ptr<impl::DataChannel> impl);
    ~DataChannel();

    // The SCTP stream id, once the DTLS role has decided it.
    optional<uint16_t> stream() const;
    optional<uint16_t> id() const { return stream(); }
    string label() const;
    string protocol() const;

    bool isOpen() const;
    bool isClosed() const;
    // The largest message send() takes, from the peer's a=max-message-size.
    size_t maxMessageSize() const;

    // Text goes as a string message, bytes as a binary one; empty ones too. True when
    // the message went to SCTP at once, false when it waits behind others. Throws
    // rtc::Error when the channel is not open or the message is larger than
    // maxMessageSize().
    bool send(message_variant data);
    bool send(const byte* data, size_t size);

    // Resets our outgoing stream. Returns without waiting for a running handler; no
    // handler of this channel starts after it returns.
    void close();

    // Once, when the channel opens; a channel that opened before any handler was set (one
    // created on a running connection) reports it to the next handler set.
    void onOpen(std::function<void()> callback);
    // The peer closed the channel, or the connection ended.
    void onClosed(std::function<void()> callback);
    void onError(std::function<void(string error)> callback);
    void onMessage(std::function<void(message_variant data)> callback);

private:
    shared_ptr<impl::DataChannel> mImpl;
};

}  // namespace rtc
