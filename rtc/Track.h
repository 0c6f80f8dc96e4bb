#pragma once

#include <functional>

#include "rtc/Common.h"
#include "rtc/Description.h"
#include "rtc/MediaHandler.h"

namespace rtc {

namespace impl {
class Track;
}

// One media section of a peer connection. What is sent passes the media handler chain
// and leaves as SRTP (RTP) or SRTCP (control messages).
class Track final {
public:
    explicit Track(shared_ptr<impl::Track> impl);
    ~Track();

    string mid() const;
    Description::Direction direction() const;
    Description::Media description() const;

    // Open once DTLS-SRTP is ready and the answer accepted the section.
    bool isOpen() const;
    bool isClosed() const;
    // False when the track is not open (the message is dropped); throws rtc::Error when closed.
    bool send(message_variant data);
    bool send(const byte* data, size_t size);
    // Closes the track; no handler of it starts after this returns.
    void close();

    void setMediaHandler(shared_ptr<MediaHandler> handler);
    shared_ptr<MediaHandler> getMediaHandler();

    void onOpen(std::function<void()> callback);
    void onClosed(std::function<void()> callback);
    void onError(std::function<void(string error)> callback);

private:
    shared_ptr<impl::Track> mImpl;
};

}  // namespace rtc
