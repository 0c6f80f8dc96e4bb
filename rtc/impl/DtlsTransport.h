#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "rtc/Common.h"
#include "rtc/impl/Certificate.h"
#include "rtc/impl/IceTransport.h"
#include "rtc/impl/MainLoop.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;

namespace rtc::impl {

// DTLS 1.2 by OpenSSL over the ICE transport, which it owns. The peer's certificate
// must match the fingerprint of its description (RFC 8122 section 5). Everything but
// construction and stop() runs on the loop thread.
class DtlsTransport : public std::enable_shared_from_this<DtlsTransport> {
public:
    enum class State { New, Connecting, Connected, Disconnected, Failed };
    using StateCallback = std::function<void(State state)>;  // loop thread

    // Upper bound of the handshake once ICE has connected.
    static constexpr std::chrono::milliseconds kHandshakeTimeout{20000};

    DtlsTransport(shared_ptr<IceTransport> lower, shared_ptr<Certificate> certificate,
                  string fingerprintAlgorithm, string fingerprint, bool isClient, StateCallback stateCallback,
                  std::chrono::milliseconds handshakeTimeout = kHandshakeTimeout);
    virtual ~DtlsTransport();
    DtlsTransport(const DtlsTransport&) = delete;
    DtlsTransport& operator=(const DtlsTransport&) = delete;

    // Takes the packets of the ICE transport from now on (those held so far included).
    void start();
    // The ICE transport connected: the client begins the handshake (loop thread).
    void iceConnected();
    // Sends close_notify and stops the timers; any thread, returns at once.
    void stop();

    // Application data (RFC 8261: the SCTP packets). The callback is set before start()
    // and called on the loop thread; sending is from any thread, in order, and drops the
    // data unless the handshake is done.
    using DataCallback = std::function<void(binary data)>;
    void onApplicationData(DataCallback callback) { mDataCallback = std::move(callback); }
    void sendApplicationData(binary data);

    State state() const;
    bool isClient() const { return mIsClient; }

    // Entry points of the OpenSSL callbacks.
    bool verifyPeer(X509* certificate);
    int writeDatagram(const char* data, int size);

protected:
    // Loop thread. Called for every packet the ICE transport delivers.
    virtual void incoming(binary packet);
    // DTLS records of the packet (first byte 20..63).
    void handleRecords(const byte* data, size_t size);
    // After a handshake with a verified peer; false fails the transport.
    virtual bool postHandshake() { return true; }
    SSL* ssl() const { return mSsl; }
    IceTransport& lower() const { return *mLower; }
    void changeState(State state);

private:
    void enterRegistry();
    void continueHandshake();
    void readApplicationData();
    void armTimer();

    shared_ptr<IceTransport> mLower;
    shared_ptr<Certificate> mCertificate;
    const string mFingerprintAlgorithm;
    const string mFingerprint;
    const bool mIsClient;
    const std::chrono::milliseconds mHandshakeTimeout;
    StateCallback mStateCallback;
    DataCallback mDataCallback;

    uintptr_t mId = 0;  // loop thread: our id among the live transports, once the handshake starts
    SSL_CTX* mCtx = nullptr;
    SSL* mSsl = nullptr;   // loop thread
    BIO* mInBio = nullptr;  // owned by mSsl
    bool mHandshakeStarted = false;               // loop thread
    std::unique_ptr<MainLoop::Timer> mTimer;      // loop thread: retransmission
    std::unique_ptr<MainLoop::Timer> mDeadline;   // loop thread: handshake bound
    mutable std::mutex mStateMutex;
    State mState = State::New;  // guarded by mStateMutex
};

}  // namespace rtc::impl
