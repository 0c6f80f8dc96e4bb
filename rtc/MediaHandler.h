#pragma once

#include "rtc/Description.h"
#include "rtc/Message.h"

namespace rtc {

// One link of a track's chain. Outgoing messages pass the chain from its head to its
// last link, incoming ones (RTCP from the peer) the same way; `send` lets a link emit
// a message of its own (a sender report, a retransmission) straight to the transport.
class MediaHandler : public std::enable_shared_from_this<MediaHandler> {
public:
    virtual ~MediaHandler() = default;

    // The track's media description was set or changed.
    virtual void media(const Description::Media& desc);
    // Traffic from the peer.
    virtual void incoming(message_vector& messages, const message_callback& send);
    // Traffic to the peer.
    virtual void outgoing(message_vector& messages, const message_callback& send);
    // The local side wants a key frame; true when a link handled it.
    virtual bool requestKeyframe(const message_callback& send);
    // The local side wants the peer to keep to a bit rate; true when a link handled it.
    virtual bool requestBitrate(unsigned int bitrate, const message_callback& send);

    // Appends a handler at the end of this chain.
    void addToChain(shared_ptr<MediaHandler> handler);
    void setNext(shared_ptr<MediaHandler> handler);
    shared_ptr<MediaHandler> next();
    shared_ptr<const MediaHandler> next() const;
    shared_ptr<MediaHandler> last();

    // Run the operation on this link and then on every following one.
    void mediaChain(const Description::Media& desc);
    void incomingChain(message_vector& messages, const message_callback& send);
    void outgoingChain(message_vector& messages, const message_callback& send);
    bool requestKeyframeChain(const message_callback& send);
    bool requestBitrateChain(unsigned int bitrate, const message_callback& send);

private:
    shared_ptr<MediaHandler> mNext;
};

}  // namespace rtc
