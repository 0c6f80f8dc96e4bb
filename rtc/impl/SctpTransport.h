#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "rtc/Common.h"
#include "rtc/Message.h"
#include "rtc/impl/MessageSize.h"

namespace rtc::impl {

class SctpAssociation;
class SctpLibrary;

// The SCTP association that carries the data channels (RFC 8831) over DTLS: usrsctp with
// AF_CONN addresses, one association per instance, driven by the layer below through
// `incoming` and the output function.
//
// Messages: String (PPID 51, or 56 when empty), Binary (53, or 57 when empty) and Control
// (DCEP, 50) go ordered and reliable on Message::stream. Incoming messages are
// reassembled whole up to kLocalMaxMessageSize; a stream that the peer resets arrives as a
// Reset message for that stream and is answered by resetting our outgoing side of it.
//
// Threads: the three functions are called from inside start(), incoming(), send(),
// closeStream() and stop() (the output function only, for the ABORT), whichever thread
// calls them, and from the process-wide SCTP timer thread. Calls of the receive and state
// functions never overlap and keep the order of events; none of our locks is held while
// any function runs, so a receive or state function may call send(), closeStream() or
// stop(), or destroy the transport. The output function must not call incoming(), and no
// method may be called while holding a lock that one of the functions takes.
//
// Life: once stop() has returned, no function is called again. stop() waits up to
// kStopWait for functions running on other threads to return (they may be blocked on a
// lock that the caller of stop() holds), and never for one running on its own thread.
class SctpTransport final {
public:
    // Connecting from start(); Connected once the association is up; Disconnected when an
    // association that was up ends (or after stop()); Failed when it never came up.
    enum class State { Disconnected, Connecting, Connected, Failed };

    using output_callback = std::function<void(const byte* data, size_t size)>;
    using state_callback = std::function<void(State state)>;

    static constexpr uint16_t kDefaultPort = 5000;
    static constexpr size_t kLocalMaxMessageSize = impl::kLocalMaxMessageSize;
    static constexpr size_t kSendLimit = impl::kSendLimit;
    static constexpr size_t kDefaultRemoteMaxMessageSize = impl::kDefaultRemoteMaxMessageSize;
    // Streams in each direction, as many as Chromium offers.
    static constexpr uint16_t kStreams = 1024;
    static constexpr auto kStopWait = std::chrono::milliseconds(500);

    struct Config {
        uint16_t localPort = kDefaultPort;
        uint16_t remotePort = kDefaultPort;
        // The peer's a=max-message-size: nullopt when its description has none, 0 for any
        // size (RFC 8841 section 6).
        std::optional<size_t> remoteMaxMessageSize;
    };

    SctpTransport(Config config, output_callback output, message_callback receive,
                  state_callback stateChange);
    ~SctpTransport();

    SctpTransport(const SctpTransport&) = delete;
    SctpTransport& operator=(const SctpTransport&) = delete;

    // Sends our INIT; both ends connect (RFC 8831 section 6.2). Throws on a usrsctp error.
    void start();
    // Aborts the association at once (SO_LINGER 0); queued messages are dropped.
    void stop();

    // One SCTP packet from the layer below. Packets given before start() are held until
    // then; malformed ones are dropped by the checksum and header checks.
    void incoming(const byte* data, size_t size);

    // Queues the message behind any earlier one and hands what it can to SCTP; true when
    // this message went at once, false when it waits for the association (not yet up, or
    // its send buffer full). Throws rtc::Error for a message larger than maxMessageSize(),
    // a stream out of range, a Reset message or a transport that is closed.
    bool send(message_ptr message);

    // Resets our outgoing side of the stream (RFC 8831 section 6.7, RFC 6525), after the
    // messages already sent on it.
    void closeStream(unsigned int stream);

    // The largest message send() takes: see impl::maxMessageSize().
    size_t maxMessageSize() const;
    State state() const;

    // Whether usrsctp is set up in this process: from the first transport until the last
    // one is gone.
    static bool libraryInitialized();

private:
    shared_ptr<SctpLibrary> mLibrary;          // a token: keeps usrsctp set up while this transport exists
    shared_ptr<SctpAssociation> mAssociation;  // shared with callbacks in flight
};

}  // namespace rtc::impl
