#include "rtc/impl/SctpLibrary.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <netinet/in.h>
#include <usrsctp.h>

#include "rtc/impl/Registry.h"
#include "rtc/impl/SctpAssociation.h"

// The one glibc datum that our linked-in copy of usrsctp cannot reach from a shared
// library: its in6addr_any is this one there (rtc/SctpDependencies.cmake).
extern "C" const in6_addr qvr_usrsctp_in6addr_any = IN6ADDR_ANY_INIT;

namespace rtc::impl {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kTimerTick = 10ms;
constexpr auto kStopWait = 3s;

// Only touched while a token is being taken or released, under the token's lock.
bool gUsrsctpUp = false;  // stays true if a teardown could not finish
std::atomic<bool> gInitialized{false};

// usrsctp calls this with its own locks held, the AF_CONN address being the association's id.
int onOutput(void* address, void* buffer, size_t length, uint8_t /*tos*/, uint8_t /*setDf*/) {
    if (auto association = Registry<SctpAssociation>::Instance().get(address)) association->emit(buffer, length);
    return 0;
}

// Events that timers raised (a lost association) are handled on the timer thread.
void runTimers() {
    for (auto& association : Registry<SctpAssociation>::Instance().all())
        if (association->socketEvent) association->process();
}

void configure() {
    // WebRTC needs neither SCTP-AUTH nor ASCONF: DTLS protects the packets and the
    // association has one address (RFC 8831 section 6.1).
    usrsctp_sysctl_set_sctp_auth_enable(0);
    usrsctp_sysctl_set_sctp_asconf_enable(0);
    usrsctp_sysctl_set_sctp_auto_asconf(0);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_reconfig_enable(1);
    usrsctp_sysctl_set_sctp_pr_enable(1);
    usrsctp_sysctl_set_sctp_nr_outgoing_streams_default(SctpTransport::kStreams);
    // Loss on a media path should not cost a second per retransmission.
    usrsctp_sysctl_set_sctp_rto_min_default(200);
    usrsctp_sysctl_set_sctp_rto_initial_default(1000);
    usrsctp_sysctl_set_sctp_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_init_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
}

}  // namespace

struct SctpLibrary::Timer {
    std::mutex mutex;
    std::condition_variable cv;
    bool exit = false;      // guarded by mutex
    bool finished = false;  // guarded by mutex
};

SctpLibrary::SctpLibrary() : mTimer(std::make_shared<Timer>()) {
    if (!gUsrsctpUp) {
        // No threads and no raw sockets of usrsctp's own: our timer thread drives it.
        usrsctp_init_nothreads(0, onOutput, nullptr);
        configure();
        gUsrsctpUp = true;
    }
    gInitialized = true;
    mThread = std::thread([timer = mTimer] {
        auto last = Clock::now();
        for (;;) {
            {
                std::unique_lock lock(timer->mutex);
                timer->cv.wait_for(lock, kTimerTick, [&] { return timer->exit; });
                if (timer->exit) break;
            }
            auto now = Clock::now();
            auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
            if (elapsed.count() > 0) {
                last += elapsed;
                usrsctp_handle_timers(static_cast<uint32_t>(elapsed.count()));
                runTimers();
            }
        }
        std::lock_guard lock(timer->mutex);
        timer->finished = true;
        timer->cv.notify_all();
    });
}

SctpLibrary::~SctpLibrary() {
    if (mThread.get_id() == std::this_thread::get_id()) {
        // The last transport went from one of its own functions on the timer thread: the
        // thread ends after that function and usrsctp stays up for the next user.
        std::lock_guard lock(mTimer->mutex);
        mTimer->exit = true;
        mThread.detach();
        return;
    }
    bool timerDone;
    {
        std::unique_lock lock(mTimer->mutex);
        mTimer->exit = true;
        mTimer->cv.notify_all();
        // The thread may be inside a transport's function; do not wait for it forever.
        timerDone = mTimer->cv.wait_for(lock, kStopWait, [&] { return mTimer->finished; });
    }
    // A thread that did not finish keeps only its own shared state.
    if (timerDone) mThread.join();
    else mThread.detach();
    if (!timerDone) return;  // usrsctp stays up rather than pulled from under it
    // usrsctp_finish refuses while an endpoint still exists; aborted ones are freed by timers.
    auto deadline = Clock::now() + kStopWait;
    while (usrsctp_finish() != 0) {
        if (Clock::now() >= deadline) return;
        std::this_thread::sleep_for(kTimerTick);
        usrsctp_handle_timers(static_cast<uint32_t>(kTimerTick.count()));
    }
    gUsrsctpUp = false;
    gInitialized = false;
}

bool SctpLibrary::initialized() { return gInitialized; }

}  // namespace rtc::impl
