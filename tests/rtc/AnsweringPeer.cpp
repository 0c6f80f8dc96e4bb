/*
 * Acts as a test-side answering WebRTC peer built directly on the library's internal transports.
 * answer() stacks ICE, DTLS-SRTP and, only when the offer has a data section, SCTP, then writes
 * the SDP answer by hand. Callbacks reach the transports through LockedRef holders filled after
 * construction, or through weak pointers, so a callback that fires before wiring or after teardown
 * does nothing. Incoming data events and RTP packets go into an inbox shared under a mutex; the
 * accessors copy it out and waitData blocks on its condition variable. answer() must run before
 * any other method that uses mIce, mDtls or mSctp.
 */
#include "tests/rtc/AnsweringPeer.h"

#include "rtc/impl/Dcep.h"

namespace rtctest {

using rtc::impl::DtlsSrtpTransport;
using rtc::impl::IceTransport;

// SCTP is stopped first and DTLS second, the reverse of the order in which they are layered.
AnsweringPeer::~AnsweringPeer() {
    if (mSctp) mSctp->stop();
    if (mDtls) mDtls->stop();
}

std::string AnsweringPeer::answer(const rtc::Description& offer) {
    // Created empty because the ICE handler needs a DTLS transport that does not exist yet; it is
    // filled further down, and an ICE Connected that comes earlier is dropped.
    auto weakDtls = std::make_shared<LockedRef<DtlsSrtpTransport>>();
    IceTransport::Handlers handlers;
    handlers.state = [weakDtls](IceTransport::State state) {
        if (state != IceTransport::State::Connected) return;
        if (auto dtls = weakDtls->get()) dtls->iceConnected();
    };
    mIce = IceTransport::Create(mToken, rtc::Configuration{}, std::move(handlers), false);
    mIce->gather();
    // The offer must carry ICE credentials and, further down, a fingerprint; both are dereferenced
    // without a check.
    mIce->setRemoteCredentials(*offer.iceUfrag(), *offer.icePwd());
    for (const auto& candidate : offer.candidates()) mIce->addRemoteCandidate(candidate.candidate());

    const bool data = offer.application() != nullptr;
    if (data) {
        auto weakSctp = std::make_shared<LockedRef<rtc::impl::SctpTransport>>();
        rtc::impl::SctpTransport::Config config;
        // The offer's announced limit is used when present, otherwise the library default.
        config.remoteMaxMessageSize =
            offer.application()->maxMessageSize().value_or(rtc::impl::SctpTransport::kDefaultRemoteMaxMessageSize);
        mSctp = std::make_shared<rtc::impl::SctpTransport>(
            config,
            [weakDtls](const rtc::byte* bytes, size_t size) {
                if (auto dtls = weakDtls->get()) dtls->sendApplicationData(rtc::binary(bytes, bytes + size));
            },
            [inbox = mInbox, echo = mOptions.echoData, weakSctp](rtc::message_ptr message) {
                auto sctp = weakSctp->get();
                // Any control message that decodes as a DCEP Open is acknowledged on the same
                // stream, which opens the channel from the offerer's side.
                if (message->type == rtc::Message::Control &&
                    rtc::impl::dcep::messageType(*message) == rtc::impl::dcep::Open && sctp)
                    sctp->send(rtc::make_message(rtc::impl::dcep::encodeAck(), rtc::Message::Control,
                                                 message->stream));
                // Only String and Binary messages are echoed, as copies on the same stream; every
                // message, control messages included, is still recorded below.
                if (echo && sctp &&
                    (message->type == rtc::Message::String || message->type == rtc::Message::Binary))
                    sctp->send(std::make_shared<rtc::Message>(*message));
                std::lock_guard lock(inbox->mutex);
                inbox->dataEvents.push_back({message->type, message->stream, *message});
                inbox->dataCv.notify_all();
            },
            [](rtc::impl::SctpTransport::State) {});
        // Set only after construction, so the handler can reach the transport it belongs to.
        weakSctp->set(mSctp);
    }

    auto fingerprint = *offer.fingerprint();
    // Holds null when the offer has no data section, so the DTLS callbacks below do nothing.
    std::weak_ptr<rtc::impl::SctpTransport> sctp = mSctp;
    mDtls = std::make_shared<DtlsSrtpTransport>(
        mIce, mCertificate, fingerprint.algorithm, fingerprint.value, mOptions.setup == "active",
        [sctp](rtc::impl::DtlsTransport::State state) {
            // SCTP starts only once DTLS reports Connected.
            if (auto transport = sctp.lock(); transport && state == rtc::impl::DtlsTransport::State::Connected)
                transport->start();
        },
        [](rtc::message_ptr) {});
    mDtls->onApplicationData([sctp](rtc::binary packet) {
        if (auto transport = sctp.lock()) transport->incoming(packet.data(), packet.size());
    });
    if (mOptions.recordRtp)
        mDtls->onRtp([inbox = mInbox](rtc::message_ptr packet) {
            std::lock_guard lock(inbox->mutex);
            inbox->rtp.push_back(*packet);
        });
    weakDtls->set(mDtls);
    mDtls->start();

    std::string announced = mCertificate->fingerprint();
    // Announces the fingerprint of a freshly generated certificate rather than the one DTLS
    // actually uses.
    if (mOptions.wrongFingerprint) announced = rtc::impl::Certificate().fingerprint();

    std::string sdp = "v=0\r\no=- 42 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
    std::string bundle;
    // BUNDLE lists every mid in the offer's order.
    for (int i = 0; i < offer.mediaCount(); ++i)
        bundle += " " + std::visit([](auto* e) { return e->mid(); }, offer.media(i));
    sdp += "a=group:BUNDLE" + bundle + "\r\n";
    for (int i = 0; i < offer.mediaCount(); ++i) {
        auto entry = offer.media(i);
        if (auto* app = std::get_if<const rtc::Description::Application*>(&entry)) {
            sdp += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:" +
                   (*app)->mid() + "\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
        } else {
            auto* media = std::get<const rtc::Description::Media*>(entry);
            // Answers each media section receive-only with the first payload mapping the offer
            // lists.
            const auto& map = media->rtpMaps().front();
            sdp += "m=" + media->type() + " 9 UDP/TLS/RTP/SAVPF " + std::to_string(map.payloadType) + "\r\n";
            sdp += "c=IN IP4 0.0.0.0\r\na=mid:" + media->mid() + "\r\na=recvonly\r\na=rtcp-mux\r\n";
            sdp += "a=rtpmap:" + std::to_string(map.payloadType) + " " + map.format + "/" +
                   std::to_string(map.clockRate) + (map.encParams.empty() ? "" : "/" + map.encParams) + "\r\n";
        }
        // Every section repeats the same ICE credentials, fingerprint and setup role.
        sdp += "a=ice-ufrag:" + mIce->localUfrag() + "\r\na=ice-pwd:" + mIce->localPwd() + "\r\n";
        sdp += "a=fingerprint:sha-256 " + announced + "\r\na=setup:" + mOptions.setup + "\r\n";
        // Candidates appear only in the first section, and only when the option is set; otherwise
        // callers fetch them with candidates().
        if (i == 0 && mOptions.candidatesInAnswer)
            for (const auto& candidate : mIce->localCandidates()) sdp += candidate + "\r\n";
    }
    return sdp;
}

std::vector<std::string> AnsweringPeer::candidates() const { return mIce->localCandidates(); }

bool AnsweringPeer::sendRtcp(rtc::binary packet) {
    // The packet goes out as a Control message over DTLS-SRTP.
    return mDtls->sendMedia(rtc::make_message(std::move(packet), rtc::Message::Control));
}

// Writes straight to ICE, skipping DTLS.
bool AnsweringPeer::sendRaw(const rtc::binary& packet) { return mIce->send(packet.data(), packet.size()); }

std::vector<rtc::binary> AnsweringPeer::receivedRtp() const {
    std::lock_guard lock(mInbox->mutex);
    return mInbox->rtp;
}

// Reports New until answer() has created the transport.
rtc::impl::DtlsTransport::State AnsweringPeer::dtlsState() const {
    return mDtls ? mDtls->state() : rtc::impl::DtlsTransport::State::New;
}

void AnsweringPeer::closeDtls() { mDtls->stop(); }

bool AnsweringPeer::sctpConnected() const {
    // Also false when the offer had no data section.
    return mSctp && mSctp->state() == rtc::impl::SctpTransport::State::Connected;
}

void AnsweringPeer::openChannel(uint16_t stream, const std::string& label) {
    rtc::impl::dcep::OpenRequest request;
    request.label = label;
    // Only the label is set; the other request fields keep their defaults.
    mSctp->send(rtc::make_message(rtc::impl::dcep::encodeOpen(request), rtc::Message::Control, stream));
}

void AnsweringPeer::sendData(uint16_t stream, rtc::Message::Type type, rtc::binary data) {
    // No DCEP step happens here; the stream is expected to be open already.
    mSctp->send(rtc::make_message(std::move(data), type, stream));
}

void AnsweringPeer::sendText(uint16_t stream, const std::string& text) {
    const auto* bytes = reinterpret_cast<const rtc::byte*>(text.data());
    sendData(stream, rtc::Message::String, rtc::binary(bytes, bytes + text.size()));
}

void AnsweringPeer::closeChannel(uint16_t stream) { mSctp->closeStream(stream); }

std::vector<AnsweringPeer::DataEvent> AnsweringPeer::dataEvents() const {
    std::lock_guard lock(mInbox->mutex);
    return mInbox->dataEvents;
}

bool AnsweringPeer::waitData(std::chrono::milliseconds timeout,
                             const std::function<bool(const std::vector<DataEvent>&)>& pred) {
    std::unique_lock lock(mInbox->mutex);
    // The predicate runs under the lock and is rechecked on each notify from the SCTP handler; at
    // timeout its last result is returned.
    return mInbox->dataCv.wait_for(lock, timeout, [&] { return pred(mInbox->dataEvents); });
}

}  // namespace rtctest
