#include "rtc/impl/SrtpLibrary.h"

#include <mutex>

namespace rtc::impl {

namespace {

// Our own set-ups and session creations never overlap (neither is safe beside the other);
// what other users of the process do is beyond our reach.
std::mutex& setupMutex() {
    static auto* mutex = new std::mutex();  // never destroyed: sessions may be made at exit
    return *mutex;
}

bool ensureUpLocked() {
    // A second srtp_init reruns the self-tests and then finds its own debug module loaded
    // already: bad_param says that libsrtp2 is set up and usable.
    const srtp_err_status_t status = srtp_init();
    return status == srtp_err_status_ok || status == srtp_err_status_bad_param;
}

}  // namespace

bool SrtpLibrary::ensureUp() {
    std::lock_guard lock(setupMutex());
    return ensureUpLocked();
}

srtp_err_status_t SrtpLibrary::create(srtp_t* session, const srtp_policy_t* policy) {
    std::lock_guard lock(setupMutex());
    srtp_err_status_t status = srtp_create(session, policy);
    // init_fail: the crypto kernel has been shut down since (sessions made before go on).
    if (status == srtp_err_status_init_fail && ensureUpLocked()) status = srtp_create(session, policy);
    return status;
}

}  // namespace rtc::impl
