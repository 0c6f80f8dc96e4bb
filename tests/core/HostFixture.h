#pragma once

#include <gtest/gtest.h>

#include "platform/Desktop.h"
#include "tests/core/CoreTestSupport.h"
#include "tools/host/QivaraLibrary.h"
#include "tests/support/RawHttp.h"

// Tests that play the host: libQivara loaded with dlopen, every export bound by name, and
// the simulated desktop driven through its control API. The library is loaded once per
// process, so each test starts from a stopped server and a quiet desktop.
class HostTest : public ::testing::Test {
protected:
    static qvrhost::QivaraLibrary& Library() {
        static qvrhost::QivaraLibrary* library = new qvrhost::QivaraLibrary();  // never unloaded
        return *library;
    }

    void SetUp() override {
        ASSERT_TRUE(Library().Complete()) << Library().Error() << " missing " << Library().Missing().size();
        qvr.StopServer();
        desktop::Reset();
        qvr.SetLogCallback(nullptr);
        qvr.UpdateWindowList("[]");
        qvr.SetZorvanPid(0);
        LogSink::Clear();
    }
    void TearDown() override {
        if (!Library().Complete()) return;
        qvr.StopServer();
        qvr.SetLogCallback(nullptr);
        desktop::Reset();
    }

    int StartServer(int requested) {
        port = qvr.StartServer(requested);
        return port;
    }

    // One request to the server the test started, on a connection of its own, as a page
    // sends it; the answer's body, which must come with status 200.
    std::string Post(const char* path, const std::string& body) { return Exchange("POST", path, body); }
    std::string Get(const char* path) { return Exchange("GET", path, ""); }

    const qvrhost::QivaraApi& qvr = Library().api;
    int port = 0;  // of the last StartServer

private:
    std::string Exchange(const char* method, const char* path, const std::string& body) {
        testhttp::Connection c(port);
        testhttp::Response r;
        EXPECT_TRUE(c.Exchange(method, path, r, body)) << method << " " << path;
        EXPECT_EQ(r.status, 200) << method << " " << path;
        return r.body;
    }
};
