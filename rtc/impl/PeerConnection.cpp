/*
 * Drives a peer connection that only makes offers. setLocalDescription creates the ICE transport
 * on first use and builds the offer from the tracks and, once data channels exist, an application
 * section. setRemoteDescription checks the answer, builds the DTLS-SRTP transport with the role
 * the answer implies, prepares the data side and passes on candidates held back until then. ICE
 * and DTLS events reach the connection through weak-pointer handlers, open tracks, start the
 * association and advance the state. Shared members sit under mMutex: methods copy the transports
 * out under the lock and call them after releasing it, and user callbacks run later on the
 * processor.
 */
#include "rtc/impl/PeerConnection.h"

#include <algorithm>

#include "rtc/impl/MessageSize.h"

namespace rtc::impl {

namespace {

// Candidates held back until the answer arrives; a peer has no reason to send more.
constexpr size_t kMaxEarlyCandidates = 256;

// Checks the length first, so compare never gets a position past the end; for "host.local" and
// ".local" it compares the last 6 characters.
bool endsWith(const string& text, const string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Members are built in declaration order, so the token exists before the processor takes its
// runtime's pool; each connection gets its own certificate, whose fingerprint goes into the offer.
PeerConnection::PeerConnection(Configuration config)
    : mConfig(std::move(config)),
      mToken(Init::Instance().token()),
      mProcessor(std::make_shared<Processor>(mToken->runtime().pool)),
      mCertificate(std::make_shared<Certificate>()) {}

// close() runs once whatever the caller did before, since mClosed guards it.
PeerConnection::~PeerConnection() { close(); }

// Tasks are dropped once close() has begun, so no new user callback is queued after it.
void PeerConnection::enqueue(std::function<void()> task) {
    if (mClosed) return;
    mProcessor->enqueue(std::move(task));
}

// Returns a copy taken under the lock, because loop-thread handlers add candidates to mLocal while
// callers read it.
optional<Description> PeerConnection::localDescription() const {
    std::lock_guard lock(mMutex);
    return mLocal;
}

optional<Description> PeerConnection::remoteDescription() const {
    std::lock_guard lock(mMutex);
    return mRemote;
}

shared_ptr<DtlsSrtpTransport> PeerConnection::dtlsSrtpTransport() const {
    std::lock_guard lock(mMutex);
    return mDtls;
}

// A track added after an offer shows only in an offer made by a later setLocalDescription call.
// Mids must be unique and non-empty because offers and openTracks match sections to tracks by mid.
shared_ptr<Track> PeerConnection::addTrack(Description::Media description) {
    if (mClosed) throw Error("Peer connection is closed");
    if (description.mid().empty()) throw Error("A track needs a media id");
    std::lock_guard lock(mMutex);
    if (mRemote) throw Error("Tracks cannot be added once the answer is applied");
    for (const auto& track : mTracks)
        if (track->mid() == description.mid()) throw Error("Media id \"" + description.mid() + "\" is already used");
    auto track = std::make_shared<Track>(std::move(description));
    mTracks.push_back(track);
    return track;
}

// May run again until the answer arrives: each call rebuilds the offer but reuses the ICE
// transport, and so its credentials and candidates.
void PeerConnection::setLocalDescription(Description::Type type) {
    if (type != Description::Type::Unspec && type != Description::Type::Offer)
        throw Error("This peer connection only makes offers");
    if (mClosed) throw Error("Peer connection is closed");

    shared_ptr<IceTransport> ice;
    optional<string> dataMid;
    {
        std::lock_guard lock(mMutex);
        if (mRemote) throw Error("The offer was already answered");
        ice = mIce;
        // Once set it stays set, so later offers keep the application section and
        // createDataChannel keeps accepting channels.
        mOfferedData = mOfferedData || !mChannels.empty() || !mUnassigned.empty();
        if (mOfferedData) {
            dataMid = "data";
            // Picks a data mid no track uses: "data", then "data1", "data2" and so on; a track
            // with mid "data" makes it "data1".
            for (int n = 1; std::any_of(mTracks.begin(), mTracks.end(), [&](auto& t) { return t->mid() == dataMid; });
                 ++n)
                dataMid = "data" + std::to_string(n);
        }
        // RFC 8843 section 7.1.1: the first section of the bundle carries the transport.
        mBundleMid = !mTracks.empty() ? mTracks.front()->mid() : dataMid.value_or("0");
    }
    // Built outside the lock. The handlers hold weak pointers, so the transport does not keep the
    // connection alive, and they do nothing once it is gone.
    if (!ice) {
        std::weak_ptr<PeerConnection> weak = shared_from_this();
        IceTransport::Handlers handlers;
        handlers.candidate = [weak](string sdp) {
            if (auto self = weak.lock()) self->onLocalCandidate(std::move(sdp));
        };
        handlers.state = [weak](IceTransport::State state) {
            if (auto self = weak.lock()) self->onIceState(state);
        };
        handlers.gatheringDone = [weak] {
            if (auto self = weak.lock()) self->onGatheringDone();
        };
        ice = IceTransport::Create(mToken, mConfig, std::move(handlers));
        ice->gather();
    }
    // Candidates gathered so far go into the offer here; later ones reach it through
    // onLocalCandidate.
    std::vector<string> known = ice->localCandidates();

    std::lock_guard lock(mMutex);
    mIce = ice;
    // The offer is actpass, leaving the DTLS role to the answerer.
    Description offer(string(), Description::Type::Offer, Description::Role::ActPass);
    offer.setIceAttributes(ice->localUfrag(), ice->localPwd());
    offer.setIceOptions({"trickle"});
    offer.setFingerprint({"sha-256", mCertificate->fingerprint()});
    for (const auto& track : mTracks) {
        // Any type other than "audio" becomes a video section.
        Description::Media media = track->description();
        if (media.type() == "audio") {
            Description::Audio audio(media.mid());
            // Copies the track's media fields into the base part of the Audio section, so addMedia
            // still receives the audio type.
            static_cast<Description::Media&>(audio) = media;
            offer.addMedia(std::move(audio));
        } else {
            Description::Video video(media.mid());
            static_cast<Description::Media&>(video) = media;
            offer.addMedia(std::move(video));
        }
    }
    // The application section uses the default SCTP port and the size we accept ourselves.
    if (dataMid) {
        Description::Application app(*dataMid);
        app.setSctpPort(SctpTransport::kDefaultPort);
        app.setMaxMessageSize(kLocalMaxMessageSize);
        offer.addMedia(std::move(app));
    }
    // Each candidate belongs to the bundle mid; one that fails to parse is left out, and the rest
    // are kept.
    for (const auto& sdp : known) {
        try {
            offer.addCandidate(Candidate(sdp, mBundleMid));
        } catch (const Error&) {
        }
    }
    mLocal = std::move(offer);
}

// Checks run in order and the first failure throws, leaving the connection unchanged.
void PeerConnection::validateAnswer(const Description& answer) const {
    if (answer.type() == Description::Type::Offer)
        throw Error("The remote description is an offer; this peer connection only makes offers");
    if (!mLocal) throw Error("There is no local offer to answer");
    if (mRemote) throw Error("The offer was already answered");
    if (!answer.iceUfrag() || answer.iceUfrag()->empty() || !answer.icePwd() || answer.icePwd()->empty())
        throw Error("The answer has no ICE credentials (a=ice-ufrag and a=ice-pwd)");
    auto fingerprint = answer.fingerprint();
    if (!fingerprint || fingerprint->value.empty())
        throw Error("The answer has no DTLS fingerprint (a=fingerprint)");
    // Our own certificate is fingerprinted with the peer's algorithm; an empty result means the
    // algorithm is unknown here.
    if (Certificate::Fingerprint(mCertificate->x509(), fingerprint->algorithm).empty())
        throw Error("The answer's fingerprint algorithm \"" + fingerprint->algorithm + "\" is not supported");
    // RFC 8842 section 5.3: the answerer picks a role; actpass is for offers only.
    if (answer.role() == Description::Role::ActPass)
        throw Error("The answer must choose a DTLS role (a=setup:active or a=setup:passive), not actpass");
    // At least one of the answer's sections must share a mid with the offer; an offer with no
    // sections skips this check.
    bool known = false;
    for (int i = 0; i < answer.mediaCount(); ++i) {
        auto entry = answer.media(i);
        string mid = std::visit([](auto* e) { return e->mid(); }, entry);
        if (mLocal->hasMid(mid)) known = true;
    }
    if (mLocal->mediaCount() > 0 && !known) throw Error("The answer has none of the offer's media ids");
}

void PeerConnection::setRemoteDescription(Description description) {
    if (mClosed) throw Error("Peer connection is closed");
    // The description receives the Answer type hint before it is validated.
    description.hintType(Description::Type::Answer);

    shared_ptr<IceTransport> ice;
    std::vector<Candidate> candidates;
    shared_ptr<DtlsSrtpTransport> dtls;
    {
        std::lock_guard lock(mMutex);
        validateAnswer(description);
        ice = mIce;
        auto fingerprint = *description.fingerprint();
        std::weak_ptr<PeerConnection> weak = shared_from_this();
        // The answerer's role decides ours: an active answerer makes us the DTLS server.
        bool isClient = description.role() == Description::Role::Passive;
        // Built under the lock along with the rest of the answer's state.
        dtls = std::make_shared<DtlsSrtpTransport>(
            ice, mCertificate, fingerprint.algorithm, fingerprint.value, isClient,
            [weak](DtlsTransport::State state) {
                if (auto self = weak.lock()) self->onDtlsState(state);
            },
            [weak](message_ptr rtcp) {
                if (auto self = weak.lock()) self->onRtcp(std::move(rtcp));
            });
        // SRTP is demanded only when tracks were offered; a data-only connection runs plain DTLS.
        dtls->setSrtpRequired(!mTracks.empty());
        dtls->onApplicationData([weak](binary data) {
            auto self = weak.lock();
            if (!self) return;
            // Held while the association runs: it must not go inside its own call.
            if (auto sctp = self->sctpTransport()) sctp->incoming(data.data(), data.size());
        });
        // Every piece of the answer's state is set within one lock, so other threads see the
        // answer, DTLS and the association together or not at all.
        mDtlsClient = isClient;
        prepareDataLocked(description, dtls);
        ice->setRemoteCredentials(*description.iceUfrag(), *description.icePwd());
        candidates = description.candidates();
        // Candidates held back before the answer go after the answer's own.
        candidates.insert(candidates.end(), mEarlyCandidates.begin(), mEarlyCandidates.end());
        mEarlyCandidates.clear();
        mRemote = std::move(description);
        mDtls = dtls;
    }
    // Runs outside the lock. Candidates go in after the ICE credentials were set above, and
    // mRemote is now set, so addRemoteCandidate hands them straight to ICE.
    dtls->start();
    changeState(State::Connecting);
    for (auto& candidate : candidates) addRemoteCandidate(std::move(candidate));
}

void PeerConnection::addRemoteCandidate(Candidate candidate) {
    if (mClosed) return;
    // Browsers hide host addresses behind mDNS names, which do not resolve here.
    if (endsWith(candidate.address(), ".local")) return;
    shared_ptr<IceTransport> ice;
    {
        std::lock_guard lock(mMutex);
        // Before the answer the candidate waits; past kMaxEarlyCandidates further ones are dropped
        // without error.
        if (!mRemote) {
            if (mEarlyCandidates.size() < kMaxEarlyCandidates) mEarlyCandidates.push_back(std::move(candidate));
            return;
        }
        ice = mIce;
    }
    // mIce is null once close() has moved it out.
    if (ice) ice->addRemoteCandidate(candidate.candidate());
}

void PeerConnection::close() {
    // exchange lets only the first caller proceed. The callbacks are reset and the processor
    // stopped before anything else, so user code sees no events from the teardown.
    if (mClosed.exchange(true)) return;
    localCandidateCallback.reset();
    stateCallback.reset();
    dataChannelCallback.reset();
    mProcessor->stop();
    mState = State::Closed;
    shared_ptr<IceTransport> ice;
    shared_ptr<DtlsSrtpTransport> dtls;
    shared_ptr<SctpTransport> sctp;
    std::vector<shared_ptr<Track>> tracks;
    std::map<uint16_t, shared_ptr<DataChannel>> channels;
    std::vector<shared_ptr<DataChannel>> unassigned;
    {
        std::lock_guard lock(mMutex);
        ice = std::move(mIce);
        dtls = std::move(mDtls);
        sctp = std::move(mSctp);
        // Copied, not moved: mTracks keeps the tracks after close.
        tracks = mTracks;
        channels.swap(mChannels);
        unassigned.swap(mUnassigned);
    }
    for (auto& track : tracks) track->close();
    for (auto& [stream, channel] : channels) channel->closeQuietly();
    for (auto& channel : unassigned) channel->closeQuietly();
    // Its ABORT is queued for DTLS before the close_notify.
    if (sctp) sctp->stop();
    if (dtls) dtls->stop();  // close_notify goes out from the loop thread
}

// The compare-exchange loop retries if another thread changed the state meanwhile; only the
// winning thread queues the callback, so each change is reported once. For example, Failed
// followed by an ICE Connected event is ignored.
void PeerConnection::changeState(State state) {
    State previous = mState.load();
    do {
        if (previous == state || previous == State::Closed) return;
        // Failure is final but for a close.
        if (previous == State::Failed && state != State::Closed) return;
    } while (!mState.compare_exchange_weak(previous, state));
    enqueue([self = shared_from_this(), state] { self->stateCallback.call(state); });
}

// Parses with the bundle mid and drops what fails to parse. A duplicate is not added to the offer
// again, but the callback still fires for every parsed candidate.
void PeerConnection::onLocalCandidate(string sdp) {
    if (mClosed) return;
    optional<Candidate> candidate;
    {
        std::lock_guard lock(mMutex);
        try {
            candidate.emplace(sdp, mBundleMid);
        } catch (const Error&) {
            return;
        }
        if (mLocal) {
            auto known = mLocal->candidates();
            if (std::find(known.begin(), known.end(), *candidate) == known.end()) mLocal->addCandidate(*candidate);
        }
    }
    enqueue([self = shared_from_this(), candidate = *candidate] { self->localCandidateCallback.call(candidate); });
}

// Marks the offer's candidate list as complete, when there is an offer.
void PeerConnection::onGatheringDone() {
    if (mClosed) return;
    {
        std::lock_guard lock(mMutex);
        if (mLocal) mLocal->endCandidates();
    }
}

// Connected acts only once the answer has made a DTLS transport; the connection becomes Connected
// only when transportsUp also holds. Disconnected is reported only from Connected.
void PeerConnection::onIceState(IceTransport::State state) {
    if (mClosed) return;
    shared_ptr<DtlsSrtpTransport> dtls = dtlsSrtpTransport();
    switch (state) {
    case IceTransport::State::Connected:
        if (dtls) {
            dtls->iceConnected();
            if (transportsUp()) changeState(State::Connected);
        }
        break;
    case IceTransport::State::Disconnected:
        if (mState == State::Connected) changeState(State::Disconnected);
        break;
    case IceTransport::State::Failed:
        closeTracks();
        closeChannels();
        changeState(State::Failed);
        break;
    default:
        break;
    }
}

// With no association, DTLS up means Connected; otherwise the connection waits for onSctpState. A
// start that throws fails the connection.
void PeerConnection::onDtlsState(DtlsTransport::State state) {
    if (mClosed) return;
    switch (state) {
    case DtlsTransport::State::Connected: {
        openTracks();
        auto sctp = sctpTransport();
        if (!sctp) {
            closeChannels();  // the answer declined them, if there were any
            changeState(State::Connected);
            break;
        }
        // RFC 8261: the association runs over DTLS; connected once it is up.
        try {
            sctp->start();
        } catch (const std::exception&) {
            closeChannels();
            changeState(State::Failed);
        }
        break;
    }
    case DtlsTransport::State::Failed:
        closeTracks();
        closeChannels();
        changeState(State::Failed);
        break;
    case DtlsTransport::State::Disconnected:
        // The peer ended DTLS with close_notify: the connection is over.
        closeTracks();
        closeChannels();
        changeState(State::Closed);
        break;
    default:
        break;
    }
}

// A track opens only if the answer has a section with its mid that is not removed, and its open
// callback fires only when track->open returns true.
void PeerConnection::openTracks() {
    std::vector<shared_ptr<Track>> tracks;
    shared_ptr<DtlsSrtpTransport> dtls;
    optional<Description> remote;
    {
        std::lock_guard lock(mMutex);
        tracks = mTracks;
        dtls = mDtls;
        remote = mRemote;
    }
    if (!dtls || !remote) return;
    for (const auto& track : tracks) {
        bool accepted = false;
        for (int i = 0; i < remote->mediaCount(); ++i) {
            auto entry = remote->media(i);
            bool match = std::visit([&](auto* e) { return e->mid() == track->mid() && !e->isRemoved(); }, entry);
            accepted = accepted || match;
        }
        if (accepted && track->open(dtls)) enqueue([track] { track->openCallback.call(); });
    }
}

// The closed callback is queued only for tracks whose markClosed returns true.
void PeerConnection::closeTracks() {
    std::vector<shared_ptr<Track>> tracks;
    {
        std::lock_guard lock(mMutex);
        tracks = mTracks;
    }
    for (const auto& track : tracks)
        if (track->markClosed()) enqueue([track] { track->closedCallback.call(); });
}

// Each open track gets its own copy. A throwing track becomes an error callback on that track, and
// the other tracks still receive the packet.
void PeerConnection::onRtcp(message_ptr rtcp) {
    std::vector<shared_ptr<Track>> tracks;
    {
        std::lock_guard lock(mMutex);
        tracks = mTracks;
    }
    for (const auto& track : tracks) {
        if (!track->isOpen()) continue;
        try {
            // Each chain gets its own copy: handlers may change what they are given.
            track->incoming(std::make_shared<Message>(*rtcp));
        } catch (const std::exception& e) {
            enqueue([track, text = string(e.what())] { track->errorCallback.call(text); });
        }
    }
}

// DTLS must be connected and, when an association exists, so must it: with data accepted, DTLS
// alone is not enough.
bool PeerConnection::transportsUp() const {
    shared_ptr<DtlsSrtpTransport> dtls;
    shared_ptr<SctpTransport> sctp;
    {
        std::lock_guard lock(mMutex);
        dtls = mDtls;
        sctp = mSctp;
    }
    return dtls && dtls->state() == DtlsTransport::State::Connected &&
           (!sctp || sctp->state() == SctpTransport::State::Connected);
}

}  // namespace rtc::impl
