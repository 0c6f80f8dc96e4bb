#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "rtc/PeerConnection.h"
#include "rtc/impl/Callback.h"
#include "rtc/impl/Certificate.h"
#include "rtc/impl/DtlsSrtpTransport.h"
#include "rtc/impl/IceTransport.h"
#include "rtc/impl/Init.h"
#include "rtc/impl/Processor.h"
#include "rtc/impl/Track.h"

namespace rtc::impl {

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
public:
    using State = rtc::PeerConnection::State;

    explicit PeerConnection(Configuration config);
    ~PeerConnection();

    void close();
    State state() const { return mState; }
    optional<Description> localDescription() const;
    optional<Description> remoteDescription() const;
    void setLocalDescription(Description::Type type);
    void setRemoteDescription(Description description);
    void addRemoteCandidate(Candidate candidate);
    shared_ptr<Track> addTrack(Description::Media description);

    Callback<Candidate> localCandidateCallback;
    Callback<State> stateCallback;
    Callback<shared_ptr<DataChannel>> dataChannelCallback;  // kept for the data-channel layer

    // For tests: the media transport once the answer is applied.
    shared_ptr<DtlsSrtpTransport> dtlsSrtpTransport() const;

private:
    // Loop thread.
    void onLocalCandidate(string sdp);
    void onGatheringDone();
    void onIceState(IceTransport::State state);
    void onDtlsState(DtlsTransport::State state);
    void onRtcp(message_ptr rtcp);

    void changeState(State state);
    void openTracks();
    void closeTracks();
    void enqueue(std::function<void()> task);
    void validateAnswer(const Description& answer) const;  // caller holds mMutex

    const Configuration mConfig;
    init_token mToken;
    shared_ptr<Processor> mProcessor;
    shared_ptr<Certificate> mCertificate;

    mutable std::mutex mMutex;
    shared_ptr<IceTransport> mIce;                 // guarded by mMutex
    shared_ptr<DtlsSrtpTransport> mDtls;           // guarded by mMutex
    optional<Description> mLocal;                  // guarded by mMutex
    optional<Description> mRemote;                 // guarded by mMutex
    std::vector<shared_ptr<Track>> mTracks;        // guarded by mMutex
    std::vector<Candidate> mEarlyCandidates;       // guarded by mMutex: before the answer
    string mBundleMid = "0";                      // guarded by mMutex: the mid candidates belong to

    std::atomic<State> mState{State::New};
    std::atomic<bool> mClosed{false};
};

}  // namespace rtc::impl
