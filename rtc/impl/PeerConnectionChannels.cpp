/*
 * Handles the connection's data channels. createDataChannel checks the options and registers a
 * channel under its stream id, or keeps it in mUnassigned until the answer fixes the DTLS role.
 * prepareDataLocked then gives those channels streams and creates the association when offer and
 * answer both keep an application section. Association events open, close and fail the channels,
 * and DCEP Open and Ack messages create channels the peer asked for or confirm ours.
 */
#include "rtc/impl/Dcep.h"
#include "rtc/impl/MessageSize.h"
#include "rtc/impl/PeerConnection.h"

// The peer connection's data channels: creation, stream ids, the association's events and
// DCEP (RFC 8832).

namespace rtc::impl {

// Label and protocol are capped at 65535 bytes because DCEP Open carries each length in 16 bits.
shared_ptr<DataChannel> PeerConnection::createDataChannel(string label, DataChannelInit init) {
    if (mClosed) throw Error("Peer connection is closed");
    const Reliability& reliability = init.reliability;
    if (reliability.unordered || reliability.maxPacketLifeTime || reliability.maxRetransmits)
        throw Error("Only reliable, ordered data channels are supported");
    if (init.negotiated && !init.id) throw Error("A negotiated data channel needs an id");
    if (init.id && *init.id >= SctpTransport::kStreams)
        throw Error("Data channel id " + std::to_string(*init.id) + " is out of range (0 to " +
                    std::to_string(SctpTransport::kStreams - 1) + ")");
    if (label.size() > 0xffff || init.protocol.size() > 0xffff)
        throw Error("Data channel label and protocol are limited to 65535 bytes each");
    auto channel = std::make_shared<DataChannel>(weak_from_this(), mProcessor, std::move(label),
                                                 std::move(init.protocol), init.negotiated, init.id);
    shared_ptr<SctpTransport> sctp;
    {
        std::lock_guard lock(mMutex);
        // Before any offer, creating a channel makes the next offer carry data; after an offer
        // without it, channels are refused.
        if (mLocal && !mOfferedData) throw Error("Data channels must be created before the offer");
        // An explicit id is registered as given; a duplicate throws.
        if (init.id) {
            if (mChannels.count(*init.id)) throw Error("Data channel id " + std::to_string(*init.id) + " is in use");
            mChannels.emplace(*init.id, channel);
        } else if (mDtlsClient) {
            auto stream = allocateStreamLocked();
            if (!stream) throw Error("No data channel stream is free");
            channel->assignStream(*stream);
            mChannels.emplace(*stream, channel);
        } else {
            mUnassigned.push_back(channel);
        }
        sctp = mSctp;
    }
    // If the association is already up the channel opens now; otherwise openChannels opens it on
    // connect.
    if (sctp && sctp->state() == SctpTransport::State::Connected) channel->open(sctp);
    return channel;
}

// Needs mDtlsClient set. For a client with streams 0 and 2 taken, the result is 4; a server starts
// at 1. Returns nullopt when every stream of our parity is taken.
optional<uint16_t> PeerConnection::allocateStreamLocked() const {
    // RFC 8832 section 6: the DTLS client takes even stream ids, the server odd ones.
    for (unsigned id = *mDtlsClient ? 0 : 1; id < SctpTransport::kStreams; id += 2)
        if (!mChannels.count(static_cast<uint16_t>(id))) return static_cast<uint16_t>(id);
    return nullopt;
}

size_t PeerConnection::maxMessageSize() const {
    std::lock_guard lock(mMutex);
    // After the answer, 0 gives kSendLimit, no attribute gives 65536, and 131072 gives 131072, all
    // capped at kSendLimit.
    const Description::Application* app = mRemote ? mRemote->application() : nullptr;
    // Until the answer tells the peer's limit, a channel is held to what we accept ourselves.
    return app ? impl::maxMessageSize(app->maxMessageSize()) : kLocalMaxMessageSize;
}

// Streams for the channels that waited for the DTLS role, and the association when both
// sides have data channels.
void PeerConnection::prepareDataLocked(const Description& answer, const shared_ptr<DtlsSrtpTransport>& dtls) {
    std::weak_ptr<PeerConnection> weak = shared_from_this();
    // Channels closed while waiting are skipped; when no stream is left, a channel is closed as if
    // by the peer. mUnassigned is emptied either way.
    for (auto& channel : mUnassigned) {
        if (channel->isClosed()) continue;
        auto stream = allocateStreamLocked();
        if (!stream) {
            channel->remoteClosed();  // no stream left for it
            continue;
        }
        channel->assignStream(*stream);
        mChannels.emplace(*stream, channel);
    }
    mUnassigned.clear();
    const Description::Application* app = answer.application();
    // The association exists only if we offered data and the answer kept the section, using its
    // port or the default one.
    if (mOfferedData && app && !app->isRemoved()) {
        SctpTransport::Config config;
        config.remotePort = app->sctpPort().value_or(SctpTransport::kDefaultPort);
        config.remoteMaxMessageSize = app->maxMessageSize();
        std::weak_ptr<DtlsSrtpTransport> weakDtls = dtls;
        mSctp = std::make_shared<SctpTransport>(
            config,
            [weakDtls](const byte* data, size_t size) {
                // Outgoing SCTP packets become DTLS application data; once DTLS is gone they are
                // dropped.
                if (auto dtls = weakDtls.lock()) dtls->sendApplicationData(binary(data, data + size));
            },
            [weak](message_ptr message) {
                if (auto self = weak.lock()) self->onSctpMessage(std::move(message));
            },
            [weak](SctpTransport::State state) {
                if (auto self = weak.lock()) self->onSctpState(state);
            });
    }
}

shared_ptr<SctpTransport> PeerConnection::sctpTransport() const {
    std::lock_guard lock(mMutex);
    return mSctp;
}

shared_ptr<DataChannel> PeerConnection::findChannel(uint16_t stream) const {
    std::lock_guard lock(mMutex);
    auto it = mChannels.find(stream);
    return it == mChannels.end() ? nullptr : it->second;
}

// Copies under the lock and opens outside it, since opening sends on the association.
void PeerConnection::openChannels() {
    shared_ptr<SctpTransport> sctp;
    std::vector<shared_ptr<DataChannel>> channels;
    {
        std::lock_guard lock(mMutex);
        sctp = mSctp;
        for (auto& [stream, channel] : mChannels) channels.push_back(channel);
    }
    if (!sctp) return;
    for (auto& channel : channels) channel->open(sctp);
}

// Also closes channels still waiting for a stream; map entries stay until a Reset or close()
// removes them.
void PeerConnection::closeChannels() {
    std::vector<shared_ptr<DataChannel>> channels;
    {
        std::lock_guard lock(mMutex);
        for (auto& [stream, channel] : mChannels) channels.push_back(channel);
        channels.insert(channels.end(), mUnassigned.begin(), mUnassigned.end());
    }
    for (auto& channel : channels) channel->remoteClosed();
}

// Disconnected closes the channels but leaves the connection state unchanged; Connected counts
// only when DTLS is also up.
void PeerConnection::onSctpState(SctpTransport::State state) {
    if (mClosed) return;
    switch (state) {
    case SctpTransport::State::Connected:
        openChannels();
        if (transportsUp()) changeState(State::Connected);
        break;
    case SctpTransport::State::Disconnected:
        closeChannels();  // the association ended (ABORT or SHUTDOWN)
        break;
    case SctpTransport::State::Failed:
        closeChannels();
        changeState(State::Failed);
        break;
    default:
        break;
    }
}

// Control messages go to DCEP, and a Reset frees its stream for reuse. Other messages go to the
// channel on their stream, and are dropped when no channel has it.
void PeerConnection::onSctpMessage(message_ptr message) {
    if (mClosed) return;
    auto stream = static_cast<uint16_t>(message->stream);
    switch (message->type) {
    case Message::Control:
        if (auto sctp = sctpTransport()) onDcep(sctp, std::move(message));
        break;
    case Message::Reset: {
        shared_ptr<DataChannel> channel;
        {
            std::lock_guard lock(mMutex);
            auto it = mChannels.find(stream);
            if (it == mChannels.end()) return;
            channel = std::move(it->second);
            mChannels.erase(it);  // the stream may serve a new channel now
        }
        channel->remoteClosed();
        break;
    }
    default:
        if (auto channel = findChannel(stream)) channel->incoming(std::move(message));
        break;
    }
}

// An Ack confirms our channel on that stream, and an Open creates a channel with the peer's stream
// id. Other types and Open messages that fail to parse are ignored.
void PeerConnection::onDcep(const shared_ptr<SctpTransport>& sctp, message_ptr message) {
    auto stream = static_cast<uint16_t>(message->stream);
    auto type = dcep::messageType(*message);
    if (type == dcep::Ack) {
        if (auto channel = findChannel(stream)) channel->acknowledged();
        return;
    }
    if (type != dcep::Open) return;  // unknown DCEP messages are ignored
    auto request = dcep::parseOpen(*message);
    if (!request) return;
    auto channel = std::make_shared<DataChannel>(weak_from_this(), mProcessor, std::move(request->label),
                                                 std::move(request->protocol), false, stream);
    {
        std::lock_guard lock(mMutex);
        // A stream in use: the peer broke the id rule of RFC 8832 section 6.
        if (!mChannels.emplace(stream, channel).second) return;
    }
    try {
        // The Ack goes out before the channel is announced; if sending throws, the channel is not
        // announced or opened.
        sctp->send(make_message(dcep::encodeAck(), Message::Control, stream));
    } catch (const std::exception&) {
        return;  // the association is closing
    }
    // The handler sees the channel before its open event and its messages, all of which
    // follow on the same processor.
    enqueue([self = shared_from_this(), channel] {
        self->dataChannelCallback.call(std::make_shared<rtc::DataChannel>(channel));
    });
    channel->openIncoming(sctp);
}

}  // namespace rtc::impl
