/*
 * Forwards each call to an SctpAssociation made in the constructor, while mLibrary holds an
 * SctpLibrary token for the transport's lifetime. Calls that can reach the callbacks first copy
 * mAssociation into a temporary shared_ptr, so the association survives a callback that destroys
 * the transport. maxMessageSize() and state() read through the member.
 */
#include "rtc/impl/SctpTransport.h"

#include "rtc/impl/SctpAssociation.h"
#include "rtc/impl/SctpLibrary.h"

namespace rtc::impl {

SctpTransport::SctpTransport(Config config, output_callback output, message_callback receive,
                             state_callback stateChange)
    : mLibrary(SctpLibrary::acquire()),
      mAssociation(SctpAssociation::Create(config, std::move(output), std::move(receive), std::move(stateChange))) {}

// Members are destroyed in reverse order, so mAssociation is released before the library token.
SctpTransport::~SctpTransport() { mAssociation->stop(); }

// A function may destroy this transport; the association lives on until the call returns.
void SctpTransport::start() { shared_ptr<SctpAssociation>(mAssociation)->start(); }
void SctpTransport::stop() { shared_ptr<SctpAssociation>(mAssociation)->stop(); }
void SctpTransport::incoming(const byte* data, size_t size) {
    shared_ptr<SctpAssociation>(mAssociation)->incoming(data, size);
}
bool SctpTransport::send(message_ptr message) {
    return shared_ptr<SctpAssociation>(mAssociation)->send(std::move(message));
}
void SctpTransport::closeStream(unsigned int stream) { shared_ptr<SctpAssociation>(mAssociation)->closeStream(stream); }
size_t SctpTransport::maxMessageSize() const { return mAssociation->maxMessageSize(); }
SctpTransport::State SctpTransport::state() const { return mAssociation->state(); }
bool SctpTransport::libraryInitialized() { return SctpLibrary::initialized(); }

}  // namespace rtc::impl
