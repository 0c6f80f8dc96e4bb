#pragma once

#include <srtp2/srtp.h>

namespace rtc::impl {

// libsrtp2 is one per process and counts no users: another component of the process (a
// host's own WebRTC stack) may have set it up before us, and may shut it down while we run.
// So it is set up when we need it, taken as it is when someone else did, and never shut
// down by us: a shutdown would pull it from whoever has started to rely on it since.
class SrtpLibrary {
public:
    // Sets libsrtp2 up unless it is already; false when it cannot be.
    static bool ensureUp();
    // srtp_create, after setting libsrtp2 up again if someone shut it down meanwhile.
    static srtp_err_status_t create(srtp_t* session, const srtp_policy_t* policy);
};

}  // namespace rtc::impl
