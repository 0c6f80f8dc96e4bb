/*
 * Checks that a DTLS-SRTP handshake against a peer that receives but never replies ends in Failed
 * within its configured bound, in both the client and the server role. SilentPeerLink builds two
 * connected ICE transports on loopback and passes near's Connected state to whatever DtlsTransport
 * is later stored in its shared reference, so the test stores the transport there before calling
 * start(). The test records each state change under a mutex, times how long the failure took and
 * reads the count of datagrams the far side saw.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "rtc/impl/DtlsSrtpTransport.h"
#include "tests/rtc/AnsweringPeer.h"
#include "tests/support/PrivateNetwork.h"

namespace {

using namespace std::chrono_literals;
using rtc::impl::DtlsTransport;
using rtc::impl::IceTransport;

// Two ICE agents on loopback wired to each other; only `near` speaks DTLS, the far one
// receives and stays silent.
struct SilentPeerLink {
    rtc::impl::init_token token = rtc::impl::Init::Instance().token();
    std::shared_ptr<rtctest::LockedRef<DtlsTransport>> dtlsRef =
        std::make_shared<rtctest::LockedRef<DtlsTransport>>();
    std::shared_ptr<IceTransport> near;
    std::shared_ptr<IceTransport> far;
    std::shared_ptr<std::atomic<int>> farDatagrams = std::make_shared<std::atomic<int>>(0);

    SilentPeerLink() {
        IceTransport::Handlers handlers;
        // The handler captures the shared reference, not a transport, because the DTLS transport
        // is created after ICE. A Connected state that comes while the reference is still empty is
        // ignored.
        handlers.state = [ref = dtlsRef](IceTransport::State state) {
            if (state != IceTransport::State::Connected) return;
            if (auto dtls = ref->get()) dtls->iceConnected();
        };
        near = IceTransport::Create(token, {}, std::move(handlers), true);
        far = IceTransport::Create(token, {}, {}, false);
        near->gather();
        far->gather();
        near->setRemoteCredentials(far->localUfrag(), far->localPwd());
        far->setRemoteCredentials(near->localUfrag(), near->localPwd());
        for (const auto& c : far->localCandidates()) near->addRemoteCandidate(c);
        for (const auto& c : near->localCandidates()) far->addRemoteCandidate(c);
        std::promise<void> set;
        // The receiver is set on far's own event loop, and the promise makes the constructor wait,
        // at most 5 s, until that has run.
        far->loop().post([this, &set] {
            far->setReceiver([count = farDatagrams](rtc::binary) { ++*count; });
            set.set_value();
        });
        set.get_future().wait_for(5s);
    }
};

// Against a peer that never answers, the handshake retransmits on its timer (client) or
// waits (server), and fails at its bound either way.
TEST(DtlsTransport, HandshakeIsBoundedAndRetransmits) {
    REQUIRE_PRIVATE_NETWORK();
    // Each role gets a fresh link, so datagram counts and ICE state do not carry over from the
    // other pass.
    for (bool client : {true, false}) {
        SCOPED_TRACE(client ? "client" : "server");
        SilentPeerLink link;
        auto states = std::make_shared<std::vector<DtlsTransport::State>>();
        auto mutex = std::make_shared<std::mutex>();
        auto failed = std::make_shared<std::promise<void>>();
        // The last argument, 1500 ms, is the handshake bound the timing checks below measure:
        // failure may come no earlier than 1400 ms, which leaves 100 ms of slack for timer jitter,
        // and must come before 5 s.
        auto dtls = std::make_shared<rtc::impl::DtlsSrtpTransport>(
            link.near, std::make_shared<rtc::impl::Certificate>(), "sha-256", "00:11", client,
            [=](DtlsTransport::State state) {
                std::lock_guard lock(*mutex);
                states->push_back(state);
                if (state == DtlsTransport::State::Failed) failed->set_value();
            },
            [](rtc::message_ptr) {}, 1500ms);
        link.dtlsRef->set(dtls);
        dtls->start();
        auto begin = std::chrono::steady_clock::now();
        // The 10 s wait keeps the test from hanging if Failed never comes.
        ASSERT_EQ(failed->get_future().wait_for(10s), std::future_status::ready);
        auto took = std::chrono::steady_clock::now() - begin;
        EXPECT_GE(took, 1400ms);
        EXPECT_LT(took, 5s);
        {
            std::lock_guard lock(*mutex);
            EXPECT_EQ(*states, (std::vector<DtlsTransport::State>{DtlsTransport::State::Connecting,
                                                                    DtlsTransport::State::Failed}));
        }
        // The ClientHello and at least one retransmission after the first 1 s timer.
        if (client)
            EXPECT_GE(*link.farDatagrams, 2);
        else
            EXPECT_EQ(*link.farDatagrams, 0);
        // Once the transport has failed, sending media must be refused. The first byte 0x80 gives
        // the payload the look of an RTP version 2 packet.
        EXPECT_FALSE(dtls->sendMedia(rtc::make_message(rtc::binary(20, std::byte{0x80}))));
        dtls->stop();
    }
}

}  // namespace
