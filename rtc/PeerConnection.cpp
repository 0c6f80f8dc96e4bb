/*
 * Forwards each public call of the peer connection to a shared implementation object, which holds
 * all the state while this class only owns the pointer. Handler registrations go into the
 * implementation's callback holders, and the Track and DataChannel objects handed to the caller
 * are built around what the implementation returns. Destroying this object closes the
 * implementation.
 */
#include "rtc/PeerConnection.h"

#include <ostream>

#include "rtc/DataChannel.h"
#include "rtc/Track.h"
#include "rtc/impl/PeerConnection.h"

namespace rtc {

PeerConnection::PeerConnection() : PeerConnection(Configuration{}) {}
PeerConnection::PeerConnection(Configuration config)
    : mImpl(std::make_shared<impl::PeerConnection>(std::move(config))) {}
// Closing on destruction, under close()'s rule, means no handler starts after this object is gone.
PeerConnection::~PeerConnection() { mImpl->close(); }

void PeerConnection::close() { mImpl->close(); }
PeerConnection::State PeerConnection::state() const { return mImpl->state(); }
optional<Description> PeerConnection::localDescription() const { return mImpl->localDescription(); }
optional<Description> PeerConnection::remoteDescription() const { return mImpl->remoteDescription(); }
void PeerConnection::setLocalDescription(Description::Type type) { mImpl->setLocalDescription(type); }
void PeerConnection::setRemoteDescription(Description description) {
    mImpl->setRemoteDescription(std::move(description));
}
void PeerConnection::addRemoteCandidate(Candidate candidate) { mImpl->addRemoteCandidate(std::move(candidate)); }
shared_ptr<Track> PeerConnection::addTrack(Description::Media description) {
    return std::make_shared<Track>(mImpl->addTrack(std::move(description)));
}
shared_ptr<DataChannel> PeerConnection::createDataChannel(string label, DataChannelInit init) {
    return std::make_shared<DataChannel>(mImpl->createDataChannel(std::move(label), std::move(init)));
}

void PeerConnection::onLocalCandidate(std::function<void(Candidate)> callback) {
    mImpl->localCandidateCallback.set(std::move(callback));
}
void PeerConnection::onStateChange(std::function<void(State)> callback) {
    mImpl->stateCallback.set(std::move(callback));
}
void PeerConnection::onDataChannel(std::function<void(shared_ptr<DataChannel>)> callback) {
    mImpl->dataChannelCallback.set(std::move(callback));
}

std::ostream& operator<<(std::ostream& out, PeerConnection::State state) {
    // Indexed by the enum's integer values 0 to 5, so the order must match State; any other value,
    // such as a cast 6, prints unknown.
    static const char* names[] = {"new", "connecting", "connected", "disconnected", "failed", "closed"};
    auto index = static_cast<int>(state);
    return out << (index >= 0 && index < 6 ? names[index] : "unknown");
}

}  // namespace rtc
