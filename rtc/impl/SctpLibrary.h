#pragma once

#include <memory>
#include <thread>

#include "rtc/impl/LibraryToken.h"

namespace rtc::impl {

// Our own copy of usrsctp, linked in where no other user of the process can reach it
// (rtc/SctpDependencies.cmake), held by a LibraryToken: set up without threads of its own,
// driven by our timer thread, and torn down after the last association has gone.
class SctpLibrary {
public:
    SctpLibrary();
    ~SctpLibrary();
    SctpLibrary(const SctpLibrary&) = delete;
    SctpLibrary& operator=(const SctpLibrary&) = delete;

    static LibraryToken<SctpLibrary>::Token acquire() { return LibraryToken<SctpLibrary>::acquire(); }
    // Whether usrsctp is set up now.
    static bool initialized();

private:
    struct Timer;
    std::shared_ptr<Timer> mTimer;  // shared with the timer thread, which may outlive us
    std::thread mThread;
};

}  // namespace rtc::impl
