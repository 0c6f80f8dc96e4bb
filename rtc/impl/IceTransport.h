#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/Common.h"
#include "rtc/Configuration.h"
#include "rtc/impl/DatagramSender.h"
#include "rtc/impl/Init.h"

typedef struct _NiceAgent NiceAgent;

namespace rtc::impl {

// ICE by libnice in its RFC 5245 mode: controlling agent, UDP only,
// one stream with one component (BUNDLE and rtcp-mux), trickle both ways.
class IceTransport : public std::enable_shared_from_this<IceTransport> {
public:
    enum class State { New, Connecting, Connected, Disconnected, Failed };

    // Called on the loop thread.
    struct Handlers {
        std::function<void(string candidate)> candidate;  // "a=candidate:..." of a gathered one
        std::function<void(State state)> state;
        std::function<void()> gatheringDone;
    };

    // This layer always offers and so controls (RFC 8445 section 6.1.1); tests build the
    // other side with controlling = false.
    static shared_ptr<IceTransport> Create(init_token token, const Configuration& config, Handlers handlers,
                                           bool controlling = true);
    ~IceTransport();

    // Starts gathering; the host candidates are known when this returns.
    void gather();
    string localUfrag() const { return mUfrag; }
    string localPwd() const { return mPwd; }
    std::vector<string> localCandidates() const;

    void setRemoteCredentials(const string& ufrag, const string& pwd);
    // False when the candidate is ignored: unparsable, unresolvable (mDNS names) or not UDP.
    bool addRemoteCandidate(const string& candidate);

    State state() const;
    // Any thread; false when nothing could be sent.
    bool send(const byte* data, size_t size);
    // Any thread: datagrams that leave in this order, in as few system calls as the
    // selected pair allows (straight on its UDP socket; through libnice, one by one, when
    // the pair is relayed or not yet there). Returns how many were handed to the network.
    size_t send(const Datagram* datagrams, size_t count);
    // Whether batches go straight on the selected pair's socket (for tests).
    bool sendsDirectly() const;
    // Loop thread. Packets that arrived before a receiver was set are handed to it now.
    void setReceiver(std::function<void(binary packet)> receiver);

    MainLoop& loop() const { return *mToken->runtime().loop; }
    bool isLoopThread() const { return loop().isLoopThread(); }

    // Trampoline entry points (loop thread).
    void onComponentState(unsigned int niceState);
    void onCandidate(string candidate);
    void onGatheringDone();
    void onReceive(const char* data, size_t size);
    void onSelectedPair(optional<sockaddr_storage> remote);

private:
    IceTransport(init_token token, Handlers handlers);
    void setup(const Configuration& config, bool controlling);
    // Loop thread: the direct route follows the selected pair and the state.
    void updateRoute();
    shared_ptr<DatagramSender> route() const;
    void dropRoute(const shared_ptr<DatagramSender>& broken);
    size_t sendThroughAgent(const Datagram* datagrams, size_t count);

    init_token mToken;
    Handlers mHandlers;
    uintptr_t mId = 0;
    NiceAgent* mAgent = nullptr;
    unsigned int mStream = 0;
    string mUfrag;
    string mPwd;

    mutable std::mutex mMutex;
    State mState = State::New;                    // guarded by mMutex
    bool mEverConnected = false;                  // loop thread
    std::function<void(binary)> mReceiver;        // loop thread
    std::deque<binary> mHeld;                     // loop thread: packets before a receiver
    // Loop thread: the selected pair's remote address, when its local side is not a relay.
    optional<sockaddr_storage> mSelectedRemote;

    mutable std::mutex mRouteMutex;
    // Guarded by mRouteMutex. Set while connected on a pair whose socket is ours to write;
    // consent and keepalives stay with libnice, which keeps using the same socket.
    shared_ptr<DatagramSender> mRoute;
};

}  // namespace rtc::impl
