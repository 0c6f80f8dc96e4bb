#pragma once

#include <exception>
#include <string>
#include <type_traits>

#include "platform/Foundation.h"
#include "webview/Log.h"

namespace sollance {

void LogException(const std::string& prefix, const char* function, const std::string& reason) noexcept;

// Every exported function runs its body through here: nothing thrown leaves the
// plug-in. A framework exception is logged with its reason, anything else with what
// it says, and the function answers its failure value.
template <class Body, class Result = std::invoke_result_t<Body>>
Result Guarded(const std::string& prefix, const char* function, Result failure, Body&& body) noexcept {
    try {
        return body();
    } catch (const ns::Exception& e) {
        LogException(prefix, function, e.Reason());
    } catch (const std::exception& e) {
        LogException(prefix, function, e.what());
    } catch (...) {
        LogException(prefix, function, "unknown exception");
    }
    return failure;
}

template <class Body>
void Guarded(const std::string& prefix, const char* function, Body&& body) noexcept {
    Guarded(prefix, function, true, [&] {
        body();
        return true;
    });
}

}  // namespace sollance
