/*
 * Runs a DTLS 1.2 session over an ICE transport with OpenSSL. Received datagrams are written into
 * a memory BIO, and outgoing records leave through a custom BIO whose write sends each record
 * through the ICE transport. All OpenSSL calls are made on the ICE loop thread. OpenSSL callbacks
 * reach the transport through a registry handle stored as SSL ex data and as BIO data, rather than
 * through a raw pointer. The constructor sets up the context, and start installs the receiver.
 * iceConnected, called when ICE connects or when the first DTLS record arrives, starts the
 * handshake and its deadline. continueHandshake and armTimer drive retransmissions, and the
 * postHandshake hook decides between Connected and Failed.
 */
#include "rtc/impl/DtlsTransport.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <mutex>

#include "rtc/impl/Registry.h"

namespace rtc::impl {

namespace {

// Keeps every datagram well inside common path MTUs, with room for IP and UDP headers.
constexpr long kMtu = 1200;

// One ex-data index serves the whole process; it is allocated on first use.
int sslIndex() {
    static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

Registry<DtlsTransport>& registry() { return Registry<DtlsTransport>::Instance(); }

int verifyCallback(int, X509_STORE_CTX* store) {
    // Self-signed certificates fail the chain check; the fingerprint decides (RFC 8827).
    if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
    // Depth 0 is the peer's own certificate, and only it is checked against the fingerprint. The
    // check fails when the registry no longer yields the transport.
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto transport = registry().get(SSL_get_ex_data(ssl, sslIndex()));
    return transport && transport->verifyPeer(X509_STORE_CTX_get_current_cert(store)) ? 1 : 0;
}

// Outgoing records leave one datagram per write, as OpenSSL's DTLS layer expects.
int bioWrite(BIO* bio, const char* data, int size) {
    // Returning -1 reports a failed write to OpenSSL when no transport is registered behind the
    // BIO.
    auto transport = registry().get(BIO_get_data(bio));
    return transport ? transport->writeDatagram(data, size) : -1;
}

// Flush has nothing to do because each write has already been sent. The MTU query is answered with
// kMtu, and every other control reports 0.
long bioCtrl(BIO*, int cmd, long, void*) {
    switch (cmd) {
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
        return kMtu;
    default:
        return 0;
    }
}

// The BIO is marked initialised so that OpenSSL will write to it; its data stays null until
// enterRegistry sets the handle.
int bioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    BIO_set_data(bio, nullptr);
    return 1;
}

// One method table is shared by every transport and is never freed.
BIO_METHOD* writeMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ice datagram");
        BIO_meth_set_write(m, bioWrite);
        BIO_meth_set_ctrl(m, bioCtrl);
        BIO_meth_set_create(m, bioCreate);
        return m;
    }();
    return method;
}

}  // namespace

DtlsTransport::DtlsTransport(shared_ptr<IceTransport> lower, shared_ptr<Certificate> certificate,
                             string fingerprintAlgorithm, string fingerprint, bool isClient,
                             StateCallback stateCallback, std::chrono::milliseconds handshakeTimeout)
    : mLower(std::move(lower)),
      mCertificate(std::move(certificate)),
      mFingerprintAlgorithm(std::move(fingerprintAlgorithm)),
      mFingerprint(std::move(fingerprint)),
      mIsClient(isClient),
      mHandshakeTimeout(handshakeTimeout),
      mStateCallback(std::move(stateCallback)) {
    mCtx = SSL_CTX_new(DTLS_method());
    if (!mCtx) throw Error("DTLS context creation failed");
    bool ok = SSL_CTX_set_min_proto_version(mCtx, DTLS1_2_VERSION) &&
              SSL_CTX_set_max_proto_version(mCtx, DTLS1_2_VERSION) &&
              SSL_CTX_use_certificate(mCtx, mCertificate->x509()) &&
              SSL_CTX_use_PrivateKey(mCtx, mCertificate->key()) && SSL_CTX_check_private_key(mCtx) &&
              SSL_CTX_set_cipher_list(mCtx, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                                            "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
                                            "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-SHA:"
                                            "ECDHE-RSA-AES128-SHA") &&
              // Returns 0 on success. AES-GCM (RFC 7714) first, as it is the
              // cheaper one; AES-CM with HMAC-SHA1-80 is what every peer has (RFC 5764 4.1.2).
              SSL_CTX_set_tlsext_use_srtp(mCtx, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80") == 0;
    // A throwing constructor runs no destructor, so the context is freed here.
    if (!ok) {
        SSL_CTX_free(mCtx);
        throw Error("DTLS context set-up failed");
    }
    // The peer must present a certificate, and verifyCallback alone decides whether it is
    // accepted.
    SSL_CTX_set_verify(mCtx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verifyCallback);
    SSL_CTX_set_read_ahead(mCtx, 1);

    mSsl = SSL_new(mCtx);
    mInBio = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(writeMethod());
    // After a partial failure everything that was created is freed before the exception is thrown.
    if (!mSsl || !mInBio || !out) {
        BIO_free(mInBio);
        BIO_free(out);
        SSL_free(mSsl);
        SSL_CTX_free(mCtx);
        throw Error("DTLS session creation failed");
    }
    // A negative EOF value makes reads from an empty memory BIO retryable, so SSL_read and
    // SSL_do_handshake report WANT_READ instead of end of stream.
    BIO_set_mem_eof_return(mInBio, -1);
    // The SSL object takes ownership of both BIOs and frees them in SSL_free.
    SSL_set_bio(mSsl, mInBio, out);
    // With MTU queries off, the record size is bounded by the fixed kMtu.
    SSL_set_options(mSsl, SSL_OP_NO_QUERY_MTU);
    SSL_set_mtu(mSsl, kMtu);
    if (mIsClient)
        SSL_set_connect_state(mSsl);
    else
        SSL_set_accept_state(mSsl);
}

// Scheduled tasks are dropped and the handle is unregistered and cleared from the write BIO before
// the SSL object is freed.
DtlsTransport::~DtlsTransport() {
    mTimer.reset();
    mDeadline.reset();
    if (mId) registry().remove(mId);
    BIO_set_data(SSL_get_wbio(mSsl), nullptr);
    SSL_free(mSsl);
    SSL_CTX_free(mCtx);
}

// The receiver is installed on the loop thread and captures only a weak pointer, so the ICE
// transport does not keep this transport alive. If ICE is already connected, the handshake starts
// at once.
void DtlsTransport::start() {
    std::weak_ptr<DtlsTransport> weak = shared_from_this();
    mLower->loop().post([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->mLower->setReceiver([weak](binary packet) {
            if (auto self = weak.lock()) self->incoming(std::move(packet));
        });
        if (self->mLower->state() == IceTransport::State::Connected) self->iceConnected();
    });
}

// Registration comes first, because the handshake makes OpenSSL call back. The guard makes
// repeated calls harmless. The deadline fails a handshake that is still in Connecting after
// mHandshakeTimeout, and only the client sends the first flight.
void DtlsTransport::iceConnected() {
    enterRegistry();
    if (mHandshakeStarted || state() != State::New) return;
    mHandshakeStarted = true;
    changeState(State::Connecting);
    std::weak_ptr<DtlsTransport> weak = shared_from_this();
    mDeadline = mLower->loop().schedule(mHandshakeTimeout, [weak] {
        if (auto self = weak.lock(); self && self->state() == State::Connecting) {
            self->mTimer.reset();
            self->changeState(State::Failed);
        }
    });
    if (mIsClient) continueHandshake();
}

// A strong reference is captured so the clean-up runs even after the last other owner is gone. The
// state is set directly, without the state callback, and Failed is kept.
void DtlsTransport::stop() {
    auto self = shared_from_this();
    mLower->loop().post([self] {
        self->mTimer.reset();
        self->mDeadline.reset();
        self->mLower->setReceiver(nullptr);
        if (self->state() == State::Connected) SSL_shutdown(self->mSsl);  // close_notify, best effort
        std::lock_guard lock(self->mStateMutex);
        if (self->mState != State::Failed) self->mState = State::Disconnected;
    });
}

// The data is posted to the loop thread because every SSL call happens there; it is dropped unless
// the session is Connected and the data is non-empty.
void DtlsTransport::sendApplicationData(binary data) {
    std::weak_ptr<DtlsTransport> weak = shared_from_this();
    mLower->loop().post([weak, data = std::move(data)] {
        auto self = weak.lock();
        if (!self || self->state() != State::Connected || data.empty()) return;
        // A record that cannot go counts as lost; SCTP retransmits it.
        if (SSL_write(self->mSsl, data.data(), static_cast<int>(data.size())) <= 0) ERR_clear_error();
    });
}

// OpenSSL calls back only from inside our calls on the loop thread, the first of which
// starts the handshake here; until then it finds no transport behind its user data.
void DtlsTransport::enterRegistry() {
    // Registered at most once; the handle is then written into both the SSL object and the write
    // BIO.
    if (mId) return;
    mId = registry().add(weak_from_this());
    void* handle = Registry<DtlsTransport>::handle(mId);
    SSL_set_ex_data(mSsl, sslIndex(), handle);
    BIO_set_data(SSL_get_wbio(mSsl), handle);
}

DtlsTransport::State DtlsTransport::state() const {
    std::lock_guard lock(mStateMutex);
    return mState;
}

// The callback runs outside the lock, and only when the state actually changes.
void DtlsTransport::changeState(State state) {
    {
        std::lock_guard lock(mStateMutex);
        if (mState == state) return;
        mState = state;
    }
    if (mStateCallback) mStateCallback(state);
}

bool DtlsTransport::verifyPeer(X509* certificate) {
    // An empty expected fingerprint rejects every peer.
    return !mFingerprint.empty() && Certificate::Fingerprint(certificate, mFingerprintAlgorithm) == mFingerprint;
}

int DtlsTransport::writeDatagram(const char* data, int size) {
    mLower->send(reinterpret_cast<const byte*>(data), static_cast<size_t>(size));
    // The full size is reported as written so that OpenSSL never sees a short write.
    return size;  // a lost datagram is the retransmission timer's business
}

// This layer handles only DTLS records; every other packet is ignored.
void DtlsTransport::incoming(binary packet) {
    if (!packet.empty() && std::to_integer<int>(packet[0]) >= 20 && std::to_integer<int>(packet[0]) <= 63)
        handleRecords(packet.data(), packet.size());
}

// After Failed or Disconnected, records are dropped unread.
void DtlsTransport::handleRecords(const byte* data, size_t size) {
    State current = state();
    if (current == State::Failed || current == State::Disconnected) return;
    // A server sees the ClientHello possibly before libnice reports the pair connected.
    if (!mHandshakeStarted) iceConnected();
    // The datagram is queued in the memory BIO for the handshake or SSL_read that follows.
    BIO_write(mInBio, data, static_cast<int>(size));
    if (state() == State::Connecting) {
        continueHandshake();
        // Records that followed the last handshake message in this datagram.
        if (state() != State::Connected) return;
    }
    readApplicationData();
}

void DtlsTransport::readApplicationData() {
    // The buffer holds one maximum-size plaintext record. The loop drains every record that is
    // buffered and stops at WANT_READ or on an error.
    unsigned char buffer[SSL3_RT_MAX_PLAIN_LENGTH];
    for (;;) {
        int read = SSL_read(mSsl, buffer, sizeof buffer);
        if (read > 0) {
            if (mDataCallback) {
                auto* begin = reinterpret_cast<const byte*>(buffer);
                mDataCallback(binary(begin, begin + read));
            }
            continue;
        }
        int error = SSL_get_error(mSsl, read);
        if (error == SSL_ERROR_ZERO_RETURN) {
            mTimer.reset();
            changeState(State::Disconnected);  // the peer sent close_notify
        } else if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            ERR_clear_error();
        }
        break;
    }
}

// A result of 1 ends the handshake: the timers are cancelled, and the outcome of postHandshake
// sets Connected or Failed. WANT_READ or WANT_WRITE means a flight is pending, so the
// retransmission timer is re-armed. Any other error fails the transport.
void DtlsTransport::continueHandshake() {
    int result = SSL_do_handshake(mSsl);
    if (result == 1) {
        mTimer.reset();
        mDeadline.reset();
        if (postHandshake())
            changeState(State::Connected);
        else
            changeState(State::Failed);
        return;
    }
    int error = SSL_get_error(mSsl, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        armTimer();
        return;
    }
    ERR_clear_error();
    mTimer.reset();
    mDeadline.reset();
    changeState(State::Failed);
}

// DTLSv1_get_timeout reports the time left until the next retransmission, or a value of 0 or less
// when none is pending. For example, 1 s plus 500000 µs gives a delay of 1500 ms. When the timer
// fires it retransmits through DTLSv1_handle_timeout and then re-arms; a negative result fails the
// transport.
void DtlsTransport::armTimer() {
    timeval tv{};
    if (DTLSv1_get_timeout(mSsl, &tv) <= 0) {
        mTimer.reset();
        return;
    }
    auto delay = std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    std::weak_ptr<DtlsTransport> weak = shared_from_this();
    mTimer = mLower->loop().schedule(delay, [weak] {
        auto self = weak.lock();
        if (!self || self->state() != State::Connecting) return;
        if (DTLSv1_handle_timeout(self->mSsl) < 0) {
            self->mDeadline.reset();
            self->changeState(State::Failed);
            return;
        }
        self->armTimer();
    });
}

}  // namespace rtc::impl
