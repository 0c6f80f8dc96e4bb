/*
 * Gives a public handle that forwards every call to the shared impl::DataChannel. The only work
 * done here is in send, which turns the caller's text or bytes into a Message tagged binary or
 * string. The open and message handlers go through impl setters, while the closed and error
 * handlers are stored directly on the impl's callback members.
 */
#include "rtc/DataChannel.h"

#include "rtc/impl/DataChannel.h"

namespace rtc {

DataChannel::DataChannel(shared_ptr<impl::DataChannel> impl) : mImpl(std::move(impl)) {}
DataChannel::~DataChannel() = default;

optional<uint16_t> DataChannel::stream() const { return mImpl->stream(); }
string DataChannel::label() const { return mImpl->label(); }
string DataChannel::protocol() const { return mImpl->protocol(); }
bool DataChannel::isOpen() const { return mImpl->isOpen(); }
bool DataChannel::isClosed() const { return mImpl->isClosed(); }
size_t DataChannel::maxMessageSize() const { return mImpl->maxMessageSize(); }

bool DataChannel::send(message_variant data) {
    // Binary data is moved into the message. Text bytes are copied and tagged String, so an empty
    // string still goes out as a string message.
    if (auto* bytes = std::get_if<binary>(&data))
        return mImpl->send(make_message(std::move(*bytes), Message::Binary));
    const string& text = std::get<string>(data);
    auto* begin = reinterpret_cast<const byte*>(text.data());
    return mImpl->send(std::make_shared<Message>(begin, begin + text.size(), Message::String));
}

bool DataChannel::send(const byte* data, size_t size) {
    // The bytes are copied into a binary message; a size of 0 sends an empty message.
    return mImpl->send(std::make_shared<Message>(data, data + size, Message::Binary));
}

void DataChannel::close() { mImpl->close(); }

void DataChannel::onOpen(std::function<void()> callback) { mImpl->setOpenCallback(std::move(callback)); }
void DataChannel::onClosed(std::function<void()> callback) { mImpl->closedCallback.set(std::move(callback)); }
void DataChannel::onError(std::function<void(string)> callback) { mImpl->errorCallback.set(std::move(callback)); }
void DataChannel::onMessage(std::function<void(message_variant)> callback) {
    mImpl->setMessageCallback(std::move(callback));
}

}  // namespace rtc
