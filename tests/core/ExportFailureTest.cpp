// What each of the 25 exports answers when it cannot do its work: when its body throws,
// and once the process-wide core has been released at exit. No exception leaves an export.
#include <atomic>
#include <chrono>
#include <map>
#include <new>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "core/Exports.h"
#include "core/Qivara.h"
#include "tests/core/ExportCalls.h"
#include "tests/support/ChildProcess.h"

namespace {

using namespace std::chrono_literals;

// The exports of this process, bound as the host binds them.
qvrhost::QivaraApi LinkedApi() {
    qvrhost::QivaraApi api;
#define QVR_LINKED(name) api.name = &QVR_##name;
    QVR_FOR_EACH_EXPORT(QVR_LINKED)
#undef QVR_LINKED
    return api;
}

std::atomic<int> gProbed{0};

// What a body may throw: a failed allocation, a thread that cannot start, anything at all.
const struct {
    const char* what;
    qvrexports::BodyProbe probe;
} kThrows[] = {
    {"bad_alloc",
     [] {
         ++gProbed;
         throw std::bad_alloc();
     }},
    {"system_error",
     [] {
         ++gProbed;
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
     }},
    {"not an exception class",
     [] {
         ++gProbed;
         throw 42;
     }},
};

TEST(ExportFailure, EachExportAnswersItsFailureWhenItsBodyThrows) {
    const qvrhost::QivaraApi qvr = LinkedApi();
    ASSERT_GT(qvr.StartServer(0), 0) << "a core with a server, an encoder and a session";
    for (const auto& thrown : kThrows) {
        qvrexports::SetBodyProbe(thrown.probe);
        for (const exportcalls::Call& call : exportcalls::All()) {
            gProbed = 0;
            EXPECT_EQ(call.call(qvr), call.failure) << call.name << ", " << thrown.what;
            EXPECT_GE(gProbed.load(), 1) << call.name << " answered before its body";
        }
    }
    qvrexports::SetBodyProbe(nullptr);
    // The core serves on: nothing was left held.
    EXPECT_TRUE(qvr.IsRunning());
    EXPECT_TRUE(qvr.UpdateWindowList("[]"));
    qvr.StopServer();
    EXPECT_FALSE(qvr.IsRunning());
}

TEST(ExportFailure, EachExportAnswersItsFailureOnceTheCoreIsReleased) {
    testproc::ChildProcess host({QVR_RELEASED_HOST});
    std::map<std::string, std::string> live, released;
    std::string line;
    bool ended = false;
    while (!ended && host.readLine(line, 60s)) {
        ended = line == "end";
        const size_t name = line.find(' ');
        const size_t answer = line.find(' ', name + 1);
        if (name == std::string::npos || answer == std::string::npos) continue;
        auto& phase = line.compare(0, name, "live") == 0 ? live : released;
        phase[line.substr(name + 1, answer - name - 1)] = line.substr(answer + 1);
    }
    EXPECT_TRUE(ended) << "the host's exit handler did not finish";
    EXPECT_EQ(host.wait(30s), 0);

    // While the core serves, these answers are not their failure values.
    EXPECT_EQ(live.size(), 9u);
    for (const exportcalls::Call& call : exportcalls::All()) {
        const auto answer = live.find(call.name);
        if (answer != live.end()) {
            EXPECT_NE(answer->second, call.failure) << call.name << " while the core serves";
        }
    }
    ASSERT_EQ(released.size(), exportcalls::All().size());
    for (const exportcalls::Call& call : exportcalls::All()) EXPECT_EQ(released[call.name], call.failure) << call.name;
}

}  // namespace
