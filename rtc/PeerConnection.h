#pragma once

#include <functional>
#include <iosfwd>

#include "rtc/Candidate.h"
#include "rtc/Common.h"
#include "rtc/Configuration.h"
#include "rtc/DataChannel.h"
#include "rtc/Description.h"

namespace rtc {

class Track;

namespace impl {
class PeerConnection;
}

// A WebRTC peer connection that makes the offer and sends media. Handlers run on the
// layer's threads, one at a time per connection, never inside a call of this class.
class PeerConnection final {
public:
    enum class State : int { New = 0, Connecting = 1, Connected = 2, Disconnected = 3, Failed = 4, Closed = 5 };

    PeerConnection();
    explicit PeerConnection(Configuration config);
    ~PeerConnection();  // closes
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // Ends the connection. Returns without waiting for a running handler; no handler
    // starts after it returns.
    void close();

    State state() const;
    optional<Description> localDescription() const;
    optional<Description> remoteDescription() const;

    // Builds the offer from the tracks added so far (Unspec means Offer; this side never
    // answers). Gathering starts; candidates found later arrive through onLocalCandidate.
    void setLocalDescription(Description::Type type = Description::Type::Unspec);
    // Applies the answer. Throws rtc::Error on an unusable one and stays closable.
    void setRemoteDescription(Description description);
    // Unparsable or unresolvable candidates (mDNS ".local" names) are ignored.
    void addRemoteCandidate(Candidate candidate);
    shared_ptr<Track> addTrack(Description::Media description);
    // A channel created before setLocalDescription() puts the data section in the offer;
    // it opens once the association is up. Throws rtc::Error for settings not carried.
    shared_ptr<DataChannel> createDataChannel(string label, DataChannelInit init = {});

    void onLocalCandidate(std::function<void(Candidate candidate)> callback);
    void onStateChange(std::function<void(State state)> callback);
    // A channel the peer opened, before its open event and its messages; the connection
    // keeps it alive while the peer does not close it, whether the caller keeps it or not.
    void onDataChannel(std::function<void(shared_ptr<DataChannel> dataChannel)> callback);

private:
    shared_ptr<impl::PeerConnection> mImpl;
};

std::ostream& operator<<(std::ostream& out, PeerConnection::State state);

}  // namespace rtc
