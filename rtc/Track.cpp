/*
 * Public handle for one media track that passes its calls through to a shared impl::Track.
 * Payloads are copied into a binary Message before sending, and event handlers are stored in the
 * impl's callbacks, which may be replaced from any thread.
 */
#include "rtc/Track.h"

#include "rtc/impl/Track.h"

namespace rtc {

Track::Track(shared_ptr<impl::Track> impl) : mImpl(std::move(impl)) {}
Track::~Track() = default;

string Track::mid() const { return mImpl->mid(); }
Description::Direction Track::direction() const { return mImpl->description().direction(); }
Description::Media Track::description() const { return mImpl->description(); }
bool Track::isOpen() const { return mImpl->isOpen(); }
bool Track::isClosed() const { return mImpl->isClosed(); }

bool Track::send(message_variant data) {
    return std::visit(
        [this](auto&& value) {
            // Whatever alternative the variant holds, its data() is read as raw bytes and sized by
            // size(), so text payloads are sent byte for byte like binary ones.
            auto* begin = reinterpret_cast<const byte*>(value.data());
            return send(begin, value.size());
        },
        data);
}

bool Track::send(const byte* data, size_t size) {
    // The bytes are copied into a new Message, always tagged Binary.
    return mImpl->send(std::make_shared<Message>(data, data + size, Message::Binary));
}

void Track::close() { mImpl->close(); }

void Track::setMediaHandler(shared_ptr<MediaHandler> handler) { mImpl->setMediaHandler(std::move(handler)); }
shared_ptr<MediaHandler> Track::getMediaHandler() { return mImpl->getMediaHandler(); }

void Track::onOpen(std::function<void()> callback) { mImpl->openCallback.set(std::move(callback)); }
void Track::onClosed(std::function<void()> callback) { mImpl->closedCallback.set(std::move(callback)); }
void Track::onError(std::function<void(string)> callback) { mImpl->errorCallback.set(std::move(callback)); }

}  // namespace rtc
