#pragma once

#include "rtc/Common.h"

namespace rtc {

// One unit travelling through a media handler chain or a channel: an RTP or RTCP packet,
// a media frame before packetizing, or a data-channel message.
struct Message : binary {
    enum Type { Binary, String, Control, Reset };

    explicit Message(size_t size, Type type = Binary) : binary(size), type(type) {}
    template <typename Iterator>
    Message(Iterator begin, Iterator end, Type type = Binary) : binary(begin, end), type(type) {}
    Message(binary&& data, Type type = Binary) : binary(std::move(data)), type(type) {}

    Type type;
    unsigned int stream = 0;  // SCTP stream id for data channels
    // RTP only: the bytes are the SRTP packet as it went on the wire, protected in place by
    // the transport, which sets this under its own lock; such a packet is sent again as it
    // is (a retransmission is the very packet sent before).
    bool wireReady = false;
};

using message_ptr = shared_ptr<Message>;
using message_vector = std::vector<message_ptr>;
using message_callback = std::function<void(message_ptr message)>;

inline message_ptr make_message(size_t size, Message::Type type = Message::Binary,
                                unsigned int stream = 0) {
    auto message = std::make_shared<Message>(size, type);
    message->stream = stream;
    return message;
}

inline message_ptr make_message(binary&& data, Message::Type type = Message::Binary,
                                unsigned int stream = 0) {
    auto message = std::make_shared<Message>(std::move(data), type);
    message->stream = stream;
    return message;
}

}  // namespace rtc
