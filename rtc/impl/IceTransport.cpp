/*
 * Wraps one libnice agent with a single stream and component, built by Create and set up before
 * any event can arrive. Agent signals reach the transport only through its registry id and are
 * re-posted to the loop thread, where state, candidates and the selected pair are handled. Each
 * state change recomputes a direct route: a DatagramSender on the selected pair's socket, used by
 * batch sends while connected on a non-relayed UDP pair. Without that route, or once it breaks,
 * datagrams go through the agent. Incoming packets go to the receiver, or are held until
 * setReceiver when none is set yet.
 */
#include "rtc/impl/IceTransport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <nice/agent.h>
#include <nice/interfaces.h>

#include <cerrno>

#include "rtc/impl/Registry.h"

namespace rtc::impl {

namespace {

Registry<IceTransport>& registry() { return Registry<IceTransport>::Instance(); }

// Packets arriving while no receiver is set are queued up to this count; later ones are dropped.
constexpr size_t kMaxHeldPackets = 64;

// The user data handed to libnice stands for the id, not the object, so each callback must resolve
// it through the registry, and a removed transport resolves to nothing.
gpointer asData(uintptr_t id) { return Registry<IceTransport>::handle(id); }
uintptr_t asId(gpointer data) { return Registry<IceTransport>::idOf(data); }

// libnice emits its signals on whichever thread releases the agent lock, an API caller
// included; every event is moved to the loop thread before it reaches the transport.
template <typename Fn>
void onLoop(uintptr_t id, Fn fn) {
    // Looked up once here to find its loop and again when the task runs, since the transport may
    // be removed in between; either miss drops the event.
    auto transport = registry().get(id);
    if (!transport) return;
    transport->loop().post([id, fn = std::move(fn)]() mutable {
        if (auto transport = registry().get(id)) fn(*transport);
    });
}

void componentStateChanged(NiceAgent*, guint, guint, guint state, gpointer data) {
    onLoop(asId(data), [state](IceTransport& t) { t.onComponentState(state); });
}

void newCandidate(NiceAgent* agent, NiceCandidate* candidate, gpointer data) {
    // Generated on the signal's thread while the candidate is still valid, then copied into a
    // string and freed before posting.
    gchar* sdp = nice_agent_generate_local_candidate_sdp(agent, candidate);
    if (!sdp) return;
    string text(sdp);
    g_free(sdp);
    onLoop(asId(data), [text = std::move(text)](IceTransport& t) mutable { t.onCandidate(std::move(text)); });
}

void gatheringDone(NiceAgent*, guint, gpointer data) {
    onLoop(asId(data), [](IceTransport& t) { t.onGatheringDone(); });
}

// The candidates are libnice's copies for this call only: the address is taken now.
void selectedPair(NiceAgent*, guint, guint, NiceCandidate* local, NiceCandidate* remote, gpointer data) {
    // Left empty for a relayed or non-UDP pair; updateRoute then clears any direct route.
    optional<sockaddr_storage> address;
    // A relay wraps our datagrams in TURN messages: only libnice may write to it.
    if (local && remote && local->type != NICE_CANDIDATE_TYPE_RELAYED &&
        local->transport == NICE_CANDIDATE_TRANSPORT_UDP) {
        sockaddr_storage storage{};
        nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&storage));
        // Any other family leaves the address empty, so no direct route is built.
        if (storage.ss_family == AF_INET || storage.ss_family == AF_INET6) address = storage;
    }
    onLoop(asId(data), [address](IceTransport& t) { t.onSelectedPair(address); });
}

// Errors after which the socket still works: the datagram is lost, as a full queue or a
// firewall loses it when libnice sends it.
bool transient(int error) {
    // EAGAIN, EWOULDBLOCK and ENOBUFS are listed too, but send() checks them first and stops the
    // batch instead of skipping one datagram.
    switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ENOBUFS:
    case ENOMEM:
    case EPERM:
    case EACCES:
    case EMSGSIZE:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case ECONNREFUSED:
        return true;
    default:
        return false;
    }
}

// Attached to the loop's context, so already on the loop thread.
void receive(NiceAgent*, guint, guint, guint size, gchar* buffer, gpointer data) {
    if (auto transport = registry().get(asId(data))) transport->onReceive(buffer, size);
}

// libnice takes servers by IP address only.
string resolve(const string& host, uint16_t port) {
    // IPv4 only, and only the first result is used; an empty string means the lookup failed.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &result) != 0 || !result) return {};
    char text[INET_ADDRSTRLEN] = {};
    auto* addr = reinterpret_cast<sockaddr_in*>(result->ai_addr);
    inet_ntop(AF_INET, &addr->sin_addr, text, sizeof text);
    freeaddrinfo(result);
    return text;
}

}  // namespace

shared_ptr<IceTransport> IceTransport::Create(init_token token, const Configuration& config, Handlers handlers,
                                              bool controlling) {
    // Registered before setup so the id passed to the signal handlers is already valid; if setup
    // throws, the returned pointer is released and the destructor removes the id.
    shared_ptr<IceTransport> transport(new IceTransport(std::move(token), std::move(handlers)));
    transport->mId = registry().add(transport);
    transport->setup(config, controlling);
    return transport;
}

IceTransport::IceTransport(init_token token, Handlers handlers)
    : mToken(std::move(token)), mHandlers(std::move(handlers)) {}

void IceTransport::setup(const Configuration& config, bool controlling) {
    // Consent freshness (RFC 7675, required of WebRTC by RFC 8826) also tells
    // us when a peer has gone away without closing.
    mAgent = nice_agent_new_full(loop().context(), NICE_COMPATIBILITY_RFC5245,
                                 static_cast<NiceAgentOption>(NICE_AGENT_OPTION_ICE_TRICKLE |
                                                              NICE_AGENT_OPTION_CONSENT_FRESHNESS));
    if (!mAgent) throw Error("ICE agent creation failed");
    // Only UDP candidates are gathered; TCP and UPnP are off.
    g_object_set(G_OBJECT(mAgent), "controlling-mode", controlling ? TRUE : FALSE, "ice-udp", TRUE, "ice-tcp", FALSE, "upnp", FALSE,
                 nullptr);

    mStream = nice_agent_add_stream(mAgent, 1);
    if (mStream == 0) throw Error("ICE stream creation failed");

    // Only the first resolvable STUN server is applied; later ones are skipped.
    bool stunSet = false;
    for (const auto& server : config.iceServers) {
        string ip = resolve(server.hostname, server.port);
        if (ip.empty()) continue;  // an unresolvable server only costs its candidates
        if (server.type == IceServer::Type::Stun) {
            if (stunSet) continue;  // libnice knows one STUN server
            g_object_set(G_OBJECT(mAgent), "stun-server", ip.c_str(), "stun-server-port", guint(server.port),
                         nullptr);
            stunSet = true;
        } else {
            // Every non-STUN server is treated as TURN; a relay type other than TLS or TCP maps to
            // UDP.
            NiceRelayType type = server.relayType == IceServer::RelayType::TurnTls   ? NICE_RELAY_TYPE_TURN_TLS
                                 : server.relayType == IceServer::RelayType::TurnTcp ? NICE_RELAY_TYPE_TURN_TCP
                                                                                     : NICE_RELAY_TYPE_TURN_UDP;
            nice_agent_set_relay_info(mAgent, mStream, 1, ip.c_str(), server.port, server.username.c_str(),
                                      server.password.c_str(), type);
        }
    }

    // libnice leaves loopback out of its own address discovery, but a browser on this
    // machine reaches us there, so 127.0.0.1 is always a host candidate.
    std::vector<string> addresses{"127.0.0.1"};
    // Each returned string is ours: copied, then freed with its list.
    GList* ips = nice_interfaces_get_local_ips(FALSE);
    for (GList* it = ips; it; it = it->next) {
        addresses.emplace_back(static_cast<char*>(it->data));
        g_free(it->data);
    }
    g_list_free(ips);
    for (const auto& text : addresses) {
        NiceAddress address;
        nice_address_init(&address);
        // Strings that do not parse as addresses are skipped silently.
        if (nice_address_set_from_string(&address, text.c_str())) nice_agent_add_local_address(mAgent, &address);
    }

    // All four handlers share one data pointer, so the destructor can disconnect them together by
    // that value.
    g_signal_connect(G_OBJECT(mAgent), "component-state-changed", G_CALLBACK(componentStateChanged), asData(mId));
    g_signal_connect(G_OBJECT(mAgent), "new-candidate-full", G_CALLBACK(newCandidate), asData(mId));
    g_signal_connect(G_OBJECT(mAgent), "candidate-gathering-done", G_CALLBACK(gatheringDone), asData(mId));
    g_signal_connect(G_OBJECT(mAgent), "new-selected-pair-full", G_CALLBACK(selectedPair), asData(mId));
    nice_agent_attach_recv(mAgent, mStream, 1, loop().context(), receive, asData(mId));

    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    // The credentials are copied into strings and then freed.
    if (!nice_agent_get_local_credentials(mAgent, mStream, &ufrag, &pwd)) throw Error("ICE credentials unavailable");
    mUfrag = ufrag;
    mPwd = pwd;
    g_free(ufrag);
    g_free(pwd);
}

IceTransport::~IceTransport() {
    // Removed first, so tasks already posted by onLoop find nothing when they run.
    registry().remove(mId);
    {
        std::lock_guard lock(mRouteMutex);
        mRoute.reset();
    }
    // Null when setup threw before or at agent creation; there is nothing more to release then.
    if (!mAgent) return;
    NiceAgent* agent = mAgent;
    // Handlers and the receive callback are detached now, so the agent emits nothing for this
    // transport before its deferred unref.
    g_signal_handlers_disconnect_by_data(G_OBJECT(agent), asData(mId));
    nice_agent_attach_recv(agent, mStream, 1, loop().context(), nullptr, nullptr);
    // Released on the loop thread, outside any libnice callback that may be running.
    loop().post([agent] { g_object_unref(agent); });
}

void IceTransport::gather() {
    if (!nice_agent_gather_candidates(mAgent, mStream)) throw Error("ICE candidate gathering failed to start");
}

std::vector<string> IceTransport::localCandidates() const {
    std::vector<string> result;
    // The list and each candidate are copies owned here; both are freed, and a candidate without
    // SDP is skipped.
    GSList* list = nice_agent_get_local_candidates(mAgent, mStream, 1);
    for (GSList* it = list; it; it = it->next) {
        auto* candidate = static_cast<NiceCandidate*>(it->data);
        if (gchar* sdp = nice_agent_generate_local_candidate_sdp(mAgent, candidate)) {
            result.emplace_back(sdp);
            g_free(sdp);
        }
        nice_candidate_free(candidate);
    }
    g_slist_free(list);
    return result;
}

void IceTransport::setRemoteCredentials(const string& ufrag, const string& pwd) {
    if (!nice_agent_set_remote_credentials(mAgent, mStream, ufrag.c_str(), pwd.c_str()))
        throw Error("ICE remote credentials rejected");
}

bool IceTransport::addRemoteCandidate(const string& candidate) {
    // Normalised to the attribute form, e.g. "candidate:1 1 UDP ..." becomes "a=candidate:1 1 UDP
    // ...", and an "a=" line passes unchanged.
    string line = candidate.rfind("a=", 0) == 0 ? candidate : "a=" + candidate;
    NiceCandidate* parsed = nice_agent_parse_remote_candidate_sdp(mAgent, mStream, line.c_str());
    if (!parsed) return false;
    bool added = false;
    // A TCP candidate, or one for another component, is ignored and false is returned.
    if (parsed->transport == NICE_CANDIDATE_TRANSPORT_UDP && parsed->component_id == 1) {
        GSList* list = g_slist_append(nullptr, parsed);
        // The list only wraps the candidate; freeing it leaves the candidate, which is freed
        // below.
        added = nice_agent_set_remote_candidates(mAgent, mStream, 1, list) > 0;
        g_slist_free(list);
    }
    nice_candidate_free(parsed);
    return added;
}

IceTransport::State IceTransport::state() const {
    std::lock_guard lock(mMutex);
    return mState;
}

bool IceTransport::send(const byte* data, size_t size) {
    // Any non-negative count from libnice counts as sent.
    return nice_agent_send(mAgent, mStream, 1, static_cast<guint>(size), reinterpret_cast<const gchar*>(data)) >= 0;
}

// Example: five datagrams; the route sends two, then fails with EHOSTUNREACH, so sent = 2 and at =
// 3 with the third lost. The next pass sends the last two, giving sent = 4, which is returned.
size_t IceTransport::send(const Datagram* datagrams, size_t count) {
    size_t sent = 0, at = 0;
    while (at < count) {
        auto direct = route();
        // With no route, or once it has been dropped, the remainder goes through libnice and its
        // count is added.
        if (!direct) return sent + sendThroughAgent(datagrams + at, count - at);
        const auto result = direct->send(datagrams + at, count - at);
        sent += result.sent;
        at += result.sent;
        if (at == count) break;
        // The rest of the batch stays unsent; the caller sees it in the returned count.
        if (result.error == EAGAIN || result.error == EWOULDBLOCK || result.error == ENOBUFS) break;  // queue full
        if (transient(result.error)) {
            ++at;  // that one is lost; the rest may pass
            continue;
        }
        // The socket does not take our datagrams any more: libnice carries on.
        dropRoute(direct);
    }
    return sent;
}

size_t IceTransport::sendThroughAgent(const Datagram* datagrams, size_t count) {
    // Reused per thread to avoid allocating per batch; thread_local because any thread may send.
    thread_local std::vector<GOutputVector> buffers;
    thread_local std::vector<NiceOutputMessage> messages;
    // Both vectors are resized before the loop, so the buffer pointers stored in messages stay
    // valid for this call.
    buffers.resize(count);
    messages.resize(count);
    for (size_t i = 0; i < count; ++i) {
        buffers[i] = GOutputVector{datagrams[i].data, datagrams[i].size};
        messages[i] = NiceOutputMessage{&buffers[i], 1};
    }
    const gint sent = nice_agent_send_messages_nonblocking(mAgent, mStream, 1, messages.data(), guint(count),
                                                           nullptr, nullptr);
    // An error (negative) or nothing sent gives 0.
    return sent > 0 ? size_t(sent) : 0;
}

shared_ptr<DatagramSender> IceTransport::route() const {
    std::lock_guard lock(mRouteMutex);
    // Returns a shared copy, so a sender in use outside the lock stays alive even if updateRoute
    // replaces it.
    return mRoute;
}

bool IceTransport::sendsDirectly() const { return route() != nullptr; }

void IceTransport::dropRoute(const shared_ptr<DatagramSender>& broken) {
    std::lock_guard lock(mRouteMutex);
    // Only the broken sender is cleared; a route installed meanwhile by updateRoute survives.
    if (mRoute == broken) mRoute.reset();
}

void IceTransport::onSelectedPair(optional<sockaddr_storage> remote) {
    mSelectedRemote = remote;
    updateRoute();
}

void IceTransport::updateRoute() {
    shared_ptr<DatagramSender> next;
    // Any other case leaves next null, so the swap below clears the route.
    if (state() == State::Connected && mSelectedRemote) {
        // Null for a relayed pair; the reference is ours to release.
        if (GSocket* socket = nice_agent_get_selected_socket(mAgent, mStream, 1)) {
            const auto* to = reinterpret_cast<const sockaddr*>(&*mSelectedRemote);
            // The address length follows its family: sockaddr_in6 for IPv6, sockaddr_in otherwise.
            const socklen_t length = to->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
            next = DatagramSender::create(g_socket_get_fd(socket), to, length);
            g_object_unref(socket);
        }
    }
    {
        std::lock_guard lock(mRouteMutex);
        std::swap(mRoute, next);
    }
    // The replaced route closes its socket here, outside the lock, once no sender holds it.
}

void IceTransport::setReceiver(std::function<void(binary)> receiver) {
    mReceiver = std::move(receiver);
    // Drained in arrival order; mReceiver is rechecked each time, so a receiver that clears itself
    // stops the drain and later packets are held again.
    while (mReceiver && !mHeld.empty()) {
        binary packet = std::move(mHeld.front());
        mHeld.pop_front();
        mReceiver(std::move(packet));
    }
}

void IceTransport::onComponentState(unsigned int niceState) {
    State next;
    // Once connected, a return to GATHERING, CONNECTING or any unlisted state is reported as
    // Disconnected rather than New or Connecting.
    switch (niceState) {
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY:
        next = State::Connected;
        mEverConnected = true;
        break;
    case NICE_COMPONENT_STATE_FAILED:
        next = State::Failed;
        break;
    case NICE_COMPONENT_STATE_GATHERING:
    case NICE_COMPONENT_STATE_CONNECTING:
        next = mEverConnected ? State::Disconnected : State::Connecting;
        break;
    default:
        next = mEverConnected ? State::Disconnected : State::New;
        break;
    }
    {
        std::lock_guard lock(mMutex);
        // Repeats are swallowed: CONNECTED followed by READY both map to Connected, so the handler
        // runs once and the route is not rebuilt.
        if (mState == next) return;
        mState = next;
    }
    // The route is updated before the handler, so the handler already sees the new sending path.
    updateRoute();
    if (mHandlers.state) mHandlers.state(next);
}

void IceTransport::onCandidate(string candidate) {
    if (mHandlers.candidate) mHandlers.candidate(std::move(candidate));
}

void IceTransport::onGatheringDone() {
    if (mHandlers.gatheringDone) mHandlers.gatheringDone();
}

void IceTransport::onReceive(const char* data, size_t size) {
    auto* begin = reinterpret_cast<const byte*>(data);
    // The receiver gets a copy; with no receiver and 64 packets held, this one is dropped.
    if (mReceiver) {
        mReceiver(binary(begin, begin + size));
    } else if (mHeld.size() < kMaxHeldPackets) {
        mHeld.emplace_back(begin, begin + size);
    }
}

}  // namespace rtc::impl
