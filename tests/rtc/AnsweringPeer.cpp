#include "tests/rtc/AnsweringPeer.h"

namespace rtctest {

using rtc::impl::DtlsSrtpTransport;
using rtc::impl::IceTransport;

AnsweringPeer::~AnsweringPeer() {
    if (mDtls) mDtls->stop();
}

std::string AnsweringPeer::answer(const rtc::Description& offer) {
    auto weakDtls = std::make_shared<LockedRef<DtlsSrtpTransport>>();
    IceTransport::Handlers handlers;
    handlers.state = [weakDtls](IceTransport::State state) {
        if (state != IceTransport::State::Connected) return;
        if (auto dtls = weakDtls->get()) dtls->iceConnected();
    };
    mIce = IceTransport::Create(mToken, rtc::Configuration{}, std::move(handlers), false);
    mIce->gather();
    mIce->setRemoteCredentials(*offer.iceUfrag(), *offer.icePwd());
    for (const auto& candidate : offer.candidates()) mIce->addRemoteCandidate(candidate.candidate());

    auto fingerprint = *offer.fingerprint();
    mDtls = std::make_shared<DtlsSrtpTransport>(
        mIce, mCertificate, fingerprint.algorithm, fingerprint.value, mOptions.setup == "active",
        [](rtc::impl::DtlsTransport::State) {}, [](rtc::message_ptr) {});
    if (mOptions.recordRtp)
        mDtls->onRtp([this](rtc::message_ptr packet) {
            std::lock_guard lock(mMutex);
            mRtp.push_back(*packet);
        });
    weakDtls->set(mDtls);
    mDtls->start();

    std::string announced = mCertificate->fingerprint();
    if (mOptions.wrongFingerprint) announced = rtc::impl::Certificate().fingerprint();

    std::string sdp = "v=0\r\no=- 42 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
    std::string bundle;
    for (int i = 0; i < offer.mediaCount(); ++i)
        bundle += " " + std::visit([](auto* e) { return e->mid(); }, offer.media(i));
    sdp += "a=group:BUNDLE" + bundle + "\r\n";
    for (int i = 0; i < offer.mediaCount(); ++i) {
        auto* media = std::get<const rtc::Description::Media*>(offer.media(i));
        const auto& map = media->rtpMaps().front();
        sdp += "m=" + media->type() + " 9 UDP/TLS/RTP/SAVPF " + std::to_string(map.payloadType) + "\r\n";
        sdp += "c=IN IP4 0.0.0.0\r\na=mid:" + media->mid() + "\r\na=recvonly\r\na=rtcp-mux\r\n";
        sdp += "a=rtpmap:" + std::to_string(map.payloadType) + " " + map.format + "/" +
               std::to_string(map.clockRate) + (map.encParams.empty() ? "" : "/" + map.encParams) + "\r\n";
        sdp += "a=ice-ufrag:" + mIce->localUfrag() + "\r\na=ice-pwd:" + mIce->localPwd() + "\r\n";
        sdp += "a=fingerprint:sha-256 " + announced + "\r\na=setup:" + mOptions.setup + "\r\n";
        if (i == 0 && mOptions.candidatesInAnswer)
            for (const auto& candidate : mIce->localCandidates()) sdp += candidate + "\r\n";
    }
    return sdp;
}

std::vector<std::string> AnsweringPeer::candidates() const { return mIce->localCandidates(); }

bool AnsweringPeer::sendRtcp(rtc::binary packet) {
    return mDtls->sendMedia(rtc::make_message(std::move(packet), rtc::Message::Control));
}

bool AnsweringPeer::sendRaw(const rtc::binary& packet) { return mIce->send(packet.data(), packet.size()); }

std::vector<rtc::binary> AnsweringPeer::receivedRtp() const {
    std::lock_guard lock(mMutex);
    return mRtp;
}

rtc::impl::DtlsTransport::State AnsweringPeer::dtlsState() const {
    return mDtls ? mDtls->state() : rtc::impl::DtlsTransport::State::New;
}

void AnsweringPeer::closeDtls() { mDtls->stop(); }

}  // namespace rtctest
