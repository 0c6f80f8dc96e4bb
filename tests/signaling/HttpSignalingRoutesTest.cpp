// What the loopback server answers: routes, fallbacks, CORS, the shutdown answer, failures
// and the origin and host checks.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "signaling/HttpSignaling.h"
#include "tests/signaling/SignalingTestSupport.h"
#include "tests/support/RawHttp.h"

namespace {

using testhttp::Connection;
using testhttp::Response;

// Counts each of the three CORS headers as well as checking its value, so a header added twice
// (for example once by a route and once by a general hook) fails even when both copies hold the
// right text.
void ExpectCorsOnce(const Response& r, const std::string& what) {
    EXPECT_EQ(r.Count("Access-Control-Allow-Origin"), 1) << what;
    EXPECT_EQ(r.Count("Access-Control-Allow-Methods"), 1) << what;
    EXPECT_EQ(r.Count("Access-Control-Allow-Headers"), 1) << what;
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*") << what;
    EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS") << what;
    EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), "Content-Type") << what;
}

// Each test starts its own server on a system-chosen port through Serve, then talks to it either
// with the httplib client or through Raw, which sends exactly the bytes and headers the test
// chooses.
class Routes : public ::testing::Test {
protected:
    void Serve(const HttpSignalingCallbacks& callbacks) {
        // Port 0 lets the system pick a free port; Start reports the port actually bound, or 0
        // when it failed, which the assertion below turns into a test failure.
        port = server.Start(0, callbacks);
        ASSERT_GT(port, 0);
    }
    // Uses a new Connection for every call, so no request depends on the keep-alive state of an
    // earlier one; a failed exchange is reported with method and target, and the default Response
    // is still returned.
    Response Raw(const std::string& method, const std::string& target, const std::string& body = "",
                 const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        Connection c(port);
        Response r;
        EXPECT_TRUE(c.Exchange(method, target, r, body, headers)) << method << " " << target;
        return r;
    }

    HttpSignaling server;
    int port = 0;
};

TEST_F(Routes, EveryMemberIsCalledAndItsTextSentBackUnchanged) {
    auto rec = std::make_shared<CallRecorder>();
    Serve(RecordingCallbacks(rec));
    httplib::Client client("127.0.0.1", port);

    for (const auto& route : AllRoutes()) {
        SCOPED_TRACE(std::string(route.method) + " " + route.path);
        // Puts the path, an escaped newline and escaped quotes into the body, e.g.
        // {"payload":"/input\n\"q\""} for /input, so the check below proves the member receives
        // the text byte for byte.
        const std::string sent = std::string("{\"payload\":\"") + route.path + "\\n\\\"q\\\"\"}";
        const size_t before = rec->Calls().size();
        // GET routes are sent without a body; every other route is sent as a JSON POST.
        auto res = std::string(route.method) == "GET" ? client.Get(route.path)
                                                      : client.Post(route.path, sent, "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
        // A route with no member, such as the health check, answers a fixed ok object and must not
        // reach the recorder.
        if (!route.member) {
            EXPECT_EQ(res->body, "{\"status\":\"ok\"}");
            EXPECT_EQ(rec->Calls().size(), before);
            continue;
        }
        const std::string member = route.member;
        // For handleInput the server answers a fixed ok object instead of the text the member
        // returned; every other member's {"from":...} text comes back unchanged.
        EXPECT_EQ(res->body, member == "handleInput" ? std::string("{\"status\":\"ok\"}")
                                                     : "{\"from\":\"" + member + "\"}");
        const auto calls = rec->Calls();
        ASSERT_EQ(calls.size(), before + 1);
        EXPECT_EQ(calls.back().first, member);
        // Members that take no body are recorded with "(none)", so this also checks which routes
        // pass the body on.
        EXPECT_EQ(calls.back().second, route.passesBody ? sent : std::string("(none)"));
    }
}

// With every member left empty, each route answers the status and body listed for it in AllRoutes
// instead of calling anything.
TEST_F(Routes, EmptyMembersAnswerTheirFallbacks) {
    Serve(HttpSignalingCallbacks());
    httplib::Client client("127.0.0.1", port);
    for (const auto& route : AllRoutes()) {
        SCOPED_TRACE(std::string(route.method) + " " + route.path);
        auto res = std::string(route.method) == "GET" ? client.Get(route.path)
                                                      : client.Post(route.path, "{}", "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, route.fallbackStatus);
        EXPECT_EQ(res->body, route.fallbackBody);
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    }
}

// The server does not look inside a member's answer, so an error object still goes out with status
// 200.
TEST_F(Routes, ErrorObjectFromAMemberIsStill200) {
    HttpSignalingCallbacks c;
    c.startStream = [](const std::string&) { return std::string("{\"error\":\"no such window\"}"); };
    Serve(c);
    const Response r = Raw("POST", "/stream/start", "{\"windowId\":1}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"error\":\"no such window\"}");
}

TEST_F(Routes, OptionsOnAnyPathIsAPreflightAnswer) {
    Serve(HttpSignalingCallbacks());
    // Includes an unknown path and the root to show that the preflight answer does not depend on
    // any route existing.
    for (const char* path : {"/windows", "/no/such/route", "/"}) {
        const Response r = Raw("OPTIONS", path);
        EXPECT_EQ(r.status, 204) << path;
        EXPECT_TRUE(r.body.empty()) << path;
        ExpectCorsOnce(r, path);
    }
}

TEST_F(Routes, QueryStringIsNotPartOfThePath) {
    auto rec = std::make_shared<CallRecorder>();
    Serve(RecordingCallbacks(rec));
    // The query string is dropped before matching, so this reaches listWindows exactly as a plain
    // /windows would.
    const Response r = Raw("GET", "/windows?refresh=1&x=%20");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"from\":\"listWindows\"}");
}

TEST_F(Routes, UnknownPathsAndWrongMethodsAre404WithoutBody) {
    auto rec = std::make_shared<CallRecorder>();
    Serve(RecordingCallbacks(rec));
    // Near misses such as /windowsx and /windows/ show that paths match exactly, and the
    // wrong-method cases show each route answers only its own method; none of them may call a
    // member.
    const std::pair<const char*, const char*> cases[] = {
        {"GET", "/nothing"}, {"PUT", "/windows"},        {"POST", "/windows"},
        {"DELETE", "/codec"}, {"GET", "/stream/start"}, {"GET", "/windowsx"},
        {"GET", "/windows/"}, {"POST", "/health"},
    };
    for (const auto& c : cases) {
        const std::string what = std::string(c.first) + " " + c.second;
        const Response r = Raw(c.first, c.second, "{}");
        EXPECT_EQ(r.status, 404) << what;
        EXPECT_TRUE(r.body.empty()) << what;
        ExpectCorsOnce(r, what);
    }
    EXPECT_TRUE(rec->Calls().empty());
}

TEST_F(Routes, ThrowingMemberGives500WithItsMessage) {
    HttpSignalingCallbacks c;
    // The message contains CR and LF, which must arrive escaped as backslash sequences so they
    // cannot split the header line; the non-std throw of 42 is reported as UNKNOWN.
    c.handleOffer = [](const std::string&) -> std::string { throw std::runtime_error("bad\r\noffer"); };
    c.getCodec = []() -> std::string { throw 42; };
    Serve(c);

    Response r = Raw("POST", "/signaling/offer", "{}");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.Header("EXCEPTION_WHAT"), "bad\\r\\noffer");
    EXPECT_TRUE(r.body.empty());
    ExpectCorsOnce(r, "std exception");

    r = Raw("GET", "/codec");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.Header("EXCEPTION_WHAT"), "UNKNOWN");
    ExpectCorsOnce(r, "other exception");

    // The server goes on serving.
    EXPECT_EQ(Raw("GET", "/health").status, 200);
}

TEST_F(Routes, CorsHeadersExactlyOnceOnEveryKindOfAnswer) {
    HttpSignalingCallbacks c;
    c.getStatus = []() -> std::string { throw std::runtime_error("x"); };
    Serve(c);
    struct Case {
        const char* method;
        const char* target;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    };
    // Covers one answer of each kind: 403 from a foreign Origin, 404 from an unknown path, 500
    // from the throwing getStatus, and 501 from the empty startStream member falling back.
    const Case cases[] = {
        {"GET", "/health", {}, 200},
        {"OPTIONS", "/health", {}, 204},
        {"GET", "/health", {{"Origin", "http://evil.example"}}, 403},
        {"GET", "/missing", {}, 404},
        {"GET", "/stream/status", {}, 500},
        {"POST", "/stream/start", {}, 501},
    };
    for (const auto& k : cases) {
        const Response r = Raw(k.method, k.target, "", k.headers);
        EXPECT_EQ(r.status, k.status) << k.target;
        ExpectCorsOnce(r, std::to_string(k.status));
    }

    Connection garbage(port);
    Response r;
    // A request line that is not HTTP gets a 400 from the server library itself, and that answer
    // must carry the CORS headers exactly once too.
    ASSERT_TRUE(garbage.Send("NOT AN HTTP REQUEST\r\n\r\n"));
    ASSERT_TRUE(garbage.Read(r));
    EXPECT_EQ(r.status, 400);
    ExpectCorsOnce(r, "400");
}

TEST_F(Routes, RepliesAreNeverCompressed) {
    // A body of 20002 bytes, large enough to be a candidate for compression; whatever encodings
    // the client offers, it must come back with no Content-Encoding and unchanged.
    const std::string big = "[" + std::string(20000, ' ') + "]";
    HttpSignalingCallbacks c;
    c.listWindows = [big] { return big; };
    Serve(c);
    for (const char* encoding : {"gzip, br", "gzip", "br", "deflate, gzip;q=1.0, *;q=0.5"}) {
        const Response r = Raw("GET", "/windows", "", {{"Accept-Encoding", encoding}});
        EXPECT_EQ(r.status, 200) << encoding;
        EXPECT_EQ(r.Count("Content-Encoding"), 0) << encoding;
        EXPECT_EQ(r.body, big) << encoding;
    }
}

TEST_F(Routes, KeepAliveServesOneHundredRequestsPerConnection) {
    Serve(HttpSignalingCallbacks());
    Connection c(port);
    // The keep-alive limit is 100: responses 1 to 99 keep the connection open, the 100th carries
    // Connection: close, and the server then closes the socket.
    for (int i = 1; i <= 100; ++i) {
        Response r;
        ASSERT_TRUE(c.Exchange("GET", "/health", r)) << "request " << i;
        ASSERT_EQ(r.status, 200);
        if (i < 100) {
            ASSERT_NE(r.Header("Connection"), "close") << "request " << i;
        } else {
            EXPECT_EQ(r.Header("Connection"), "close");
        }
    }
    EXPECT_TRUE(c.WaitClosed());
}

// Requests already being read when Stop begins are answered by the stopping server.
// Each request is sent but for its last line, the server is stopped, then the requests
// are completed.
TEST_F(Routes, WhileStoppingEveryRequestGetsTheShutdownAnswer) {
    auto rec = std::make_shared<CallRecorder>();
    std::vector<std::pair<std::string, std::string>> requests;
    // Every route plus OPTIONS, unknown-path and wrong-method requests, so each kind of answer is
    // checked while stopping.
    for (const auto& route : AllRoutes()) requests.emplace_back(route.method, route.path);
    requests.emplace_back("OPTIONS", "/windows");
    requests.emplace_back("OPTIONS", "/unknown");
    requests.emplace_back("GET", "/unknown");
    requests.emplace_back("DELETE", "/windows");

    // Requests go in batches of seven, each batch with its own server that is stopped once; e.g. a
    // batch starting at index 14 takes requests 14 to 20, or fewer if the list is shorter.
    const size_t batch = 7;
    for (size_t first = 0; first < requests.size(); first += batch) {
        HttpSignaling stopping;
        const int p = stopping.Start(0, RecordingCallbacks(rec));
        ASSERT_GT(p, 0);
        std::vector<std::unique_ptr<Connection>> conns;
        std::vector<std::string> tails;
        const size_t last = std::min(requests.size(), first + batch);
        for (size_t i = first; i < last; ++i) {
            const std::string full = testhttp::Request(requests[i].first, requests[i].second, p, "{}");
            // Splits after the request line: only that line is sent now, and the headers and body
            // are held back so the server is caught in the middle of reading the request.
            const size_t split = full.find("\r\n") + 2;
            conns.push_back(std::make_unique<Connection>(p));
            ASSERT_TRUE(conns.back()->Send(full.substr(0, split)));
            tails.push_back(full.substr(split));
        }
        // The server has begun reading them once it answers a request that comes after: it
        // takes connections in order and reads whatever has arrived on any of them.
        {
            Connection after(p);
            Response health;
            ASSERT_TRUE(after.Exchange("GET", "/health", health));
        }
        // Stop begins while every connection in the batch still has an unfinished request.
        stopping.Stop();
        for (size_t i = 0; i < conns.size(); ++i) {
            const std::string what = requests[first + i].first + " " + requests[first + i].second;
            Response r;
            // Completing the request after Stop must bring the JSON 503 shutdown answer with CORS
            // headers, whatever the method or path.
            ASSERT_TRUE(conns[i]->Send(tails[i])) << what;
            ASSERT_TRUE(conns[i]->Read(r)) << what;
            EXPECT_EQ(r.status, 503) << what;
            EXPECT_EQ(r.body, "{\"error\":\"server shutting down\"}") << what;
            EXPECT_EQ(r.Header("Content-Type"), "application/json") << what;
            ExpectCorsOnce(r, what);
        }
    }
    // No member may have been called for any request in any batch.
    EXPECT_TRUE(rec->Calls().empty());
}

// One origin or host case: its name for failure messages, the headers to add, and whether the
// request should get through.
struct GuardCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool allowed;
};

TEST_F(Routes, ForeignOriginsAndHostsAreRefusedBeforeAnyMember) {
    auto rec = std::make_shared<CallRecorder>();
    Serve(RecordingCallbacks(rec));
    const std::string p = std::to_string(port);
    // Allowed cases use loopback origins of any scheme and port, or a loopback Host; refused cases
    // use a foreign origin, the literal "null", a foreign Host, or a foreign Host even when the
    // Origin is loopback, so both headers are checked.
    const GuardCase cases[] = {
        {"no origin", {}, true},
        {"loopback origin", {{"Origin", "http://127.0.0.1:" + p}}, true},
        {"localhost origin", {{"Origin", "http://localhost:5173"}}, true},
        {"ipv6 origin", {{"Origin", "https://[::1]:8443"}}, true},
        {"localhost host", {{"Host", "localhost:" + p}}, true},
        {"ipv6 host", {{"Host", "[::1]:" + p}}, true},
        {"foreign origin", {{"Origin", "https://evil.example"}}, false},
        {"null origin", {{"Origin", "null"}}, false},
        {"rebinding host", {{"Host", "evil.example:" + p}}, false},
        {"rebinding host with loopback origin",
         {{"Origin", "http://127.0.0.1:" + p}, {"Host", "attacker.example"}},
         false},
    };
    for (const auto& k : cases) {
        // Preflights are checked as well, so a refused origin cannot even get the 204 answer.
        for (const char* method : {"POST", "OPTIONS"}) {
            const std::string what = std::string(k.name) + " " + method;
            const size_t before = rec->Calls().size();
            const Response r = Raw(method, "/input", "{\"type\":\"mousedown\"}", k.headers);
            ExpectCorsOnce(r, what);
            if (k.allowed) {
                EXPECT_EQ(r.status, std::string(method) == "POST" ? 200 : 204) << what;
                // An allowed POST calls the member once; an allowed OPTIONS calls nothing.
                EXPECT_EQ(rec->Calls().size(), before + (std::string(method) == "POST" ? 1 : 0)) << what;
            } else {
                EXPECT_EQ(r.status, 403) << what;
                EXPECT_EQ(r.Header("Content-Type"), "application/json") << what;
                EXPECT_NE(r.body.find("not allowed"), std::string::npos) << what;
                EXPECT_EQ(rec->Calls().size(), before) << what;
            }
        }
    }
    // Pins the exact refusal body on a GET route to the one used when the origin is refused.
    EXPECT_EQ(Raw("GET", "/windows", "", {{"Origin", "null"}}).body, "{\"error\":\"origin not allowed\"}");
}

}  // namespace
