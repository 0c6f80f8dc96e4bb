#pragma once

#include <atomic>
#include <mutex>

#include "rtc/Description.h"
#include "rtc/MediaHandler.h"
#include "rtc/impl/Callback.h"
#include "rtc/impl/DtlsSrtpTransport.h"

namespace rtc::impl {

class Track : public std::enable_shared_from_this<Track> {
public:
    explicit Track(Description::Media description);

    string mid() const { return mMid; }
    Description::Media description() const;

    bool isOpen() const { return mOpen; }
    bool isClosed() const { return mClosed; }

    // Any thread: through the chain, then to the transport.
    bool send(message_ptr message);
    // Loop thread: RTCP from the peer, for the chain to read.
    void incoming(message_ptr rtcp);

    void setMediaHandler(shared_ptr<MediaHandler> handler);
    shared_ptr<MediaHandler> getMediaHandler() const;

    // By the peer connection. open() is true when the track was not open before.
    bool open(shared_ptr<DtlsSrtpTransport> transport);
    // The connection ended: true when the track was not closed before.
    bool markClosed();
    // The user closed it: no more handlers.
    void close();

    Callback<> openCallback;
    Callback<> closedCallback;
    Callback<string> errorCallback;

private:
    void sendToTransport(const shared_ptr<DtlsSrtpTransport>& transport, const message_ptr& message);

    const string mMid;
    mutable std::mutex mMutex;
    Description::Media mDescription;            // guarded by mMutex
    shared_ptr<MediaHandler> mHandler;          // guarded by mMutex
    std::weak_ptr<DtlsSrtpTransport> mTransport;  // guarded by mMutex
    std::mutex mSendMutex;                      // one outgoing chain run at a time
    std::atomic<bool> mOpen{false};
    std::atomic<bool> mClosed{false};
};

}  // namespace rtc::impl
