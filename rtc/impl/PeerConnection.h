#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "rtc/PeerConnection.h"
#include "rtc/DataChannel.h"
#include "rtc/impl/SctpTransport.h"
#include "rtc/impl/Callback.h"
#include "rtc/impl/Certificate.h"
#include "rtc/impl/DtlsSrtpTransport.h"
#include "rtc/impl/IceTransport.h"
#include "rtc/impl/Init.h"
#include "rtc/impl/DataChannel.h"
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
    shared_ptr<DataChannel> createDataChannel(string label, DataChannelInit init);
    // What a channel may send before the association exists.
    size_t maxMessageSize() const;

    Callback<Candidate> localCandidateCallback;
    Callback<State> stateCallback;
    Callback<shared_ptr<rtc::DataChannel>> dataChannelCallback;

    // For tests: the media transport once the answer is applied.
    shared_ptr<DtlsSrtpTransport> dtlsSrtpTransport() const;

private:
    // Loop thread.
    void onLocalCandidate(string sdp);
    void onGatheringDone();
    void onIceState(IceTransport::State state);
    void onDtlsState(DtlsTransport::State state);
    void onRtcp(message_ptr rtcp);
    // The association's threads.
    void onSctpState(SctpTransport::State state);
    void onSctpMessage(message_ptr message);
    void onDcep(const shared_ptr<SctpTransport>& sctp, message_ptr message);

    void changeState(State state);
    void openTracks();
    void closeTracks();
    void openChannels();
    void closeChannels();
    bool transportsUp() const;
    shared_ptr<SctpTransport> sctpTransport() const;
    shared_ptr<DataChannel> findChannel(uint16_t stream) const;
    // Caller holds mMutex. The stream ids of our side (RFC 8832 section 6).
    optional<uint16_t> allocateStreamLocked() const;
    void prepareDataLocked(const Description& answer, const shared_ptr<DtlsSrtpTransport>& dtls);  // caller holds mMutex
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
    shared_ptr<SctpTransport> mSctp;               // guarded by mMutex: when both sides have data channels
    std::map<uint16_t, shared_ptr<DataChannel>> mChannels;  // guarded by mMutex: by stream, while in use
    std::vector<shared_ptr<DataChannel>> mUnassigned;       // guarded by mMutex: waiting for the DTLS role
    optional<bool> mDtlsClient;                    // guarded by mMutex: known once the answer is applied
    bool mOfferedData = false;                     // guarded by mMutex: the offer has an application section

    std::atomic<State> mState{State::New};
    std::atomic<bool> mClosed{false};
};

}  // namespace rtc::impl
