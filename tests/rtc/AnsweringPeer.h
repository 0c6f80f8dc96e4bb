#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/Description.h"
#include "rtc/impl/SctpTransport.h"
#include "rtc/impl/Certificate.h"
#include "rtc/impl/DtlsSrtpTransport.h"
#include "rtc/impl/IceTransport.h"
#include "rtc/impl/Init.h"

namespace rtctest {

// A weak reference that the test sets and a loop-thread handler reads.
template <typename T>
class LockedRef {
public:
    void set(const std::shared_ptr<T>& value) {
        std::lock_guard lock(mMutex);
        mRef = value;
    }
    std::shared_ptr<T> get() {
        std::lock_guard lock(mMutex);
        return mRef.lock();
    }

private:
    std::mutex mMutex;
    std::weak_ptr<T> mRef;
};

// A minimal answering peer made of the layer's own ICE (controlled) and DTLS-SRTP
// pieces: enough to connect to a PeerConnection in one process and see what it sends.
class AnsweringPeer {
public:
    struct Options {
        std::string setup = "active";  // our role as the answerer
        bool wrongFingerprint = false;  // announce another certificate's fingerprint
        bool candidatesInAnswer = true;
        bool recordRtp = true;  // keep what arrives for receivedRtp()
        bool echoData = true;  // send every data-channel message back on its stream
    };

    // What arrived on the association, in order: a message (String, Binary, Control) or
    // a Reset of a stream.
    struct DataEvent {
        rtc::Message::Type type;
        unsigned int stream;
        rtc::binary data;
    };

    explicit AnsweringPeer(Options options) : mOptions(options) {}
    ~AnsweringPeer();

    // Builds the answer SDP for `offer` and starts ICE and DTLS.
    std::string answer(const rtc::Description& offer);
    std::vector<std::string> candidates() const;

    bool sendRtcp(rtc::binary packet);
    // Straight onto the wire, past DTLS and SRTP.
    bool sendRaw(const rtc::binary& packet);
    std::vector<rtc::binary> receivedRtp() const;
    rtc::impl::DtlsTransport::State dtlsState() const;
    std::string srtpProfile() const { return mDtls ? mDtls->profile() : std::string(); }
    // Ends DTLS with close_notify, as a browser does when its connection closes.
    void closeDtls();

    // Data channels, when the offer has a data section. DCEP OPEN is answered with ACK.
    bool sctpConnected() const;
    void openChannel(uint16_t stream, const std::string& label);
    void sendData(uint16_t stream, rtc::Message::Type type, rtc::binary data);
    void sendText(uint16_t stream, const std::string& text);
    void closeChannel(uint16_t stream);
    std::vector<DataEvent> dataEvents() const;
    // Waits, bounded, until the events satisfy the predicate.
    bool waitData(std::chrono::milliseconds timeout, const std::function<bool(const std::vector<DataEvent>&)>& pred);

private:
    // What arrives, held by the transports' handlers as well as by the peer: the DTLS stop
    // is asynchronous, so packets may still be delivered after the peer is gone.
    struct Inbox {
        std::mutex mutex;
        std::condition_variable dataCv;
        std::vector<rtc::binary> rtp;         // guarded by mutex
        std::vector<DataEvent> dataEvents;    // guarded by mutex
    };

    Options mOptions;
    rtc::impl::init_token mToken = rtc::impl::Init::Instance().token();
    std::shared_ptr<rtc::impl::Certificate> mCertificate = std::make_shared<rtc::impl::Certificate>();
    std::shared_ptr<rtc::impl::IceTransport> mIce;
    std::shared_ptr<rtc::impl::DtlsSrtpTransport> mDtls;
    std::shared_ptr<rtc::impl::SctpTransport> mSctp;
    const std::shared_ptr<Inbox> mInbox = std::make_shared<Inbox>();
};

}  // namespace rtctest
