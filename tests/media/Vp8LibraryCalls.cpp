/*
 * Records every vpx_codec_control_ call the encoder makes into a global list under a mutex,
 * together with the library's encoder configuration at that moment, and then passes the call on to
 * the real function. TakeVp8ControlCalls hands the recorded list to the test and leaves the list
 * empty for the next take.
 */
#include "tests/media/Vp8LibraryCalls.h"

#include <cstdarg>
#include <mutex>

namespace {

std::mutex gMutex;
std::vector<Vp8ControlCall> gCalls;  // under gMutex

}  // namespace

std::vector<Vp8ControlCall> TakeVp8ControlCalls() {
    std::lock_guard<std::mutex> lock(gMutex);
    // exchange returns the recorded calls and empties the list in one locked step, so a call
    // recorded after the swap goes to the next take.
    return std::exchange(gCalls, {});
}

extern "C" vpx_codec_err_t __real_vpx_codec_control_(vpx_codec_ctx_t* ctx, int id, ...);

// Every control the encoder sets takes an int (or unsigned int) argument.
extern "C" vpx_codec_err_t __wrap_vpx_codec_control_(vpx_codec_ctx_t* ctx, int id, ...) {
    va_list args;
    va_start(args, id);
    // Only the first variadic argument is read, as an int, and only that value is passed on to the
    // real function.
    const int value = va_arg(args, int);
    va_end(args);
    Vp8ControlCall call{ctx, id, value, {}};
    // The configuration is copied only when the context has an encoder configuration. Otherwise
    // the value-initialised, all-zero config from the brace initializer stays.
    if (ctx != nullptr && ctx->config.enc != nullptr) call.config = *ctx->config.enc;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gCalls.push_back(call);
    }
    // The real library call is made after the lock scope ends, so gMutex is not held while libvpx
    // runs.
    return __real_vpx_codec_control_(ctx, id, value);
}
