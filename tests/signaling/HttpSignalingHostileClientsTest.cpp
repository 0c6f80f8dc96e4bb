// The server against clients that try to get past the loopback rule, to hold its workers
// or memory, or to be read two ways: refused requests end their connection, requests are
// framed strictly and bounded, and slow or idle connections never stop the others.
#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "signaling/HttpSignaling.h"
#include "tests/signaling/SignalingTestSupport.h"
#include "tests/support/RawHttp.h"

namespace {

using Clock = std::chrono::steady_clock;
using testhttp::Connection;
using testhttp::Response;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A request the body of a refused one carries, as a page would smuggle it.
std::string Smuggled(int port) {
    return "POST /input HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Length: 19\r\n\r\n{\"type\":\"smuggled\"}";
}

class HostileClients : public ::testing::Test {
protected:
    void SetUp() override {
        rec = std::make_shared<CallRecorder>();
        port = server.Start(0, RecordingCallbacks(rec));
        ASSERT_GT(port, 0);
    }
    std::string Request(const std::string& method, const std::string& target, const std::string& body = "",
                        const Headers& headers = {}) {
        return testhttp::Request(method, target, port, body, headers);
    }
    // A legitimate request on a fresh connection, answered within `timeoutMs`.
    bool Healthy(int timeoutMs) {
        Connection c(port);
        Response r;
        return c.Send(Request("GET", "/health")) && c.Read(r, timeoutMs) && r.status == 200;
    }

    std::shared_ptr<CallRecorder> rec;
    HttpSignaling server;
    int port = 0;
};

// Answers `bytes` on a new connection with one refusal that ends the connection; nothing
// it carries, nor `after` sent once the refusal has arrived, reaches a member.
void ExpectRefusedAndClosed(int port, CallRecorder& rec, const std::string& bytes, int status,
                            const std::string& what,
                            const std::string& after = "GET /windows HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") {
    Connection c(port);
    ASSERT_TRUE(c.Send(bytes)) << what;
    Response r;
    ASSERT_TRUE(c.Read(r)) << what;
    EXPECT_EQ(r.status, status) << what;
    EXPECT_EQ(r.Header("Connection"), "close") << what;
    EXPECT_EQ(r.Count("Access-Control-Allow-Origin"), 1) << what;
    // Whatever comes next on the connection is never read as a request.
    c.Send(after);
    EXPECT_TRUE(c.WaitClosed(3000)) << what;
    EXPECT_TRUE(rec.Calls().empty()) << what;
}

TEST_F(HostileClients, ARefusedRequestEndsItsConnectionAndItsBodyNeverRuns) {
    const std::string p = std::to_string(port);
    const struct {
        const char* name;
        Headers headers;
    } cases[] = {
        {"foreign origin", {{"Origin", "http://evil.test:8000"}}},
        {"null origin", {{"Origin", "null"}}},
        {"rebinding host", {{"Host", "evil.test:" + p}}},
        {"cross-site fetch without origin", {{"Sec-Fetch-Site", "cross-site"}}},
    };
    for (const auto& k : cases) {
        for (const char* method : {"POST", "OPTIONS", "GET"}) {
            const std::string what = std::string(k.name) + " " + method;
            // The body follows the head late, as a browser writes a large one.
            const std::string request = Request(method, "/input", Smuggled(port), k.headers);
            const size_t headEnd = request.find("\r\n\r\n") + 4;
            ExpectRefusedAndClosed(port, *rec, request.substr(0, headEnd), 403, what, request.substr(headEnd));
        }
    }
    // The 403 of the loopback rule, as before.
    Connection c(port);
    Response r;
    ASSERT_TRUE(c.Exchange("POST", "/input", r, "{}", {{"Origin", "https://evil.example"}}));
    EXPECT_EQ(r.body, "{\"error\":\"origin not allowed\"}");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
}

TEST_F(HostileClients, CrossSiteRequestsNeedALoopbackOrigin) {
    const std::string p = std::to_string(port);
    const struct {
        const char* fetchSite;  // nullptr: not sent
        const char* origin;     // nullptr: not sent
        bool allowed;
    } cases[] = {
        {nullptr, nullptr, true},               // tools and the host's own scripts
        {"same-origin", nullptr, true},
        {"same-site", nullptr, true},
        {"none", nullptr, true},
        {"cross-site", nullptr, false},         // <img src>, <script src> from another site
        {"CROSS-SITE", nullptr, false},
        {"cross-site", "http://localhost:5173", true},
        {"cross-site", "http://evil.test", false},
        {"same-site", "http://evil.test", false},
    };
    for (const auto& k : cases) {
        const std::string what = std::string(k.fetchSite ? k.fetchSite : "-") + " / " + (k.origin ? k.origin : "-");
        for (const char* path : {"/windows", "/stream/status", "/signaling/ice"}) {
            Headers headers;
            if (k.fetchSite) headers.emplace_back("Sec-Fetch-Site", k.fetchSite);
            if (k.origin) headers.emplace_back("Origin", k.origin);
            const size_t before = rec->Calls().size();
            Connection c(port);
            Response r;
            ASSERT_TRUE(c.Exchange("GET", path, r, "", headers)) << what << " " << path;
            if (k.allowed) {
                EXPECT_EQ(r.status, 200) << what << " " << path;
                EXPECT_EQ(rec->Calls().size(), before + 1) << what << " " << path;
            } else {
                EXPECT_EQ(r.status, 403) << what << " " << path;
                EXPECT_EQ(r.body, "{\"error\":\"origin not allowed\"}") << what << " " << path;
                EXPECT_EQ(rec->Calls().size(), before) << what << " " << path;
            }
        }
    }
}

TEST_F(HostileClients, FramingThatCouldBeReadTwoWaysIsRefused) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"second host", "GET /windows HTTP/1.1\r\n" + host + "Host: evil.test\r\n\r\n"},
        {"second origin",
         "GET /windows HTTP/1.1\r\n" + host + "Origin: http://127.0.0.1\r\nOrigin: http://evil.test\r\n\r\n"},
        {"host after a blank", "GET /windows HTTP/1.1\r\n Host: evil.test\r\n\r\n"},
        {"folded line", "GET /windows HTTP/1.1\r\n" + host + "X-A: 1\r\n\tcontinued\r\n\r\n"},
        {"blank before the colon", "GET /windows HTTP/1.1\r\n" + host + "Origin : http://evil.test\r\n\r\n"},
        {"hexadecimal length", "POST /stream/start HTTP/1.1\r\n" + host + "Content-Length: 0x10\r\n\r\n0123456789abcdef"},
        {"list of lengths", "POST /stream/start HTTP/1.1\r\n" + host + "Content-Length: 1, 2\r\n\r\nab"},
        {"signed length", "POST /stream/start HTTP/1.1\r\n" + host + "Content-Length: +2\r\n\r\nab"},
        {"empty length", "POST /stream/start HTTP/1.1\r\n" + host + "Content-Length:\r\n\r\n"},
        {"two lengths", "POST /stream/start HTTP/1.1\r\n" + host + "Content-Length: 2\r\nContent-Length: 2\r\n\r\nab"},
        {"length and chunked",
         "POST /stream/start HTTP/1.1\r\n" + host + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"other coding", "POST /stream/start HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"},
        {"bad chunk size", "POST /stream/start HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n\r\n"},
        {"unknown method", "BREW /windows HTTP/1.1\r\n" + host + "\r\n"},
        {"unknown version", "GET /windows HTTP/2.0\r\n" + host + "\r\n"},
        {"control byte in a value", "GET /windows HTTP/1.1\r\n" + host + "X-A: a\x01" "b\r\n\r\n"},
        {"not http", "NOT AN HTTP REQUEST\r\n\r\n"},
    };
    for (const auto& k : cases) ExpectRefusedAndClosed(port, *rec, k.bytes, 400, k.name);
}

TEST_F(HostileClients, PipelinedRequestsAreAnsweredInOrder) {
    Connection c(port);
    ASSERT_TRUE(c.Send(Request("GET", "/windows") + Request("POST", "/stream/start", "{\"a\":1}") +
                       Request("GET", "/stream/status") + Request("POST", "/input", "{\"b\":2}")));
    const char* expected[] = {"{\"from\":\"listWindows\"}", "{\"from\":\"startStream\"}", "{\"from\":\"getStatus\"}",
                              "{\"status\":\"ok\"}"};
    for (const char* body : expected) {
        Response r;
        ASSERT_TRUE(c.Read(r, 1000)) << body;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, body);
    }
    const auto calls = rec->Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[1].second, "{\"a\":1}");
    EXPECT_EQ(calls[3].second, "{\"b\":2}");
    // The connection stays usable.
    Response r;
    ASSERT_TRUE(c.Exchange("GET", "/health", r));
    EXPECT_EQ(r.status, 200);
}

TEST_F(HostileClients, OversizedRequestsAreRefusedWithoutReadingThem) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    std::string manyHeaders = "GET /windows HTTP/1.1\r\n" + host;
    for (int i = 0; i < 200; ++i) manyHeaders += "X-" + std::to_string(i) + ": v\r\n";
    const struct {
        const char* name;
        std::string bytes;  // everything that is sent: the rest is never needed for the answer
        int status;
    } cases[] = {
        {"declared body of 100 MB", "POST /signaling/answer HTTP/1.1\r\n" + host + "Content-Length: 104857600\r\n\r\n",
         413},
        {"body just over 1 MiB", "POST /signaling/answer HTTP/1.1\r\n" + host + "Content-Length: 1048577\r\n\r\n", 413},
        {"chunk past 1 MiB", "POST /signaling/answer HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n100001\r\n",
         413},
        {"200 headers", manyHeaders + "\r\n", 431},
        {"one header of 64 KiB", "GET /windows HTTP/1.1\r\n" + host + "X-Big: " + std::string(64 * 1024, 'a'), 431},
        {"head that never ends", "GET /windows HTTP/1.1\r\n" + host + std::string(64 * 1024, 'a'), 431},
        {"target of 16 KiB", "GET /" + std::string(16 * 1024, 'a'), 414},
    };
    for (const auto& k : cases) {
        const auto start = Clock::now();
        ExpectRefusedAndClosed(port, *rec, k.bytes, k.status, k.name);
        // Waiting for the rest would take until the head's 5 s deadline, or the body's 10 s.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(4)) << k.name;
    }
    // A body of exactly 1 MiB is still served.
    Connection c(port);
    Response r;
    const std::string body(1 << 20, 'x');
    ASSERT_TRUE(c.Exchange("POST", "/signaling/answer", r, body));
    EXPECT_EQ(r.status, 200);
    const auto calls = rec->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].second.size(), body.size());
}

TEST_F(HostileClients, ChunkedAndContinuedBodiesReachTheirMember) {
    Connection c(port);
    ASSERT_TRUE(c.Send("POST /stream/start HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "4\r\n{\"a\"\r\n5;ext=1\r\n:1234\r\n1\r\n}\r\n0\r\nX-Trailer: t\r\n\r\n"));
    Response r;
    ASSERT_TRUE(c.Read(r));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"from\":\"startStream\"}");

    ASSERT_TRUE(c.Send("POST /stream/resize HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                       "Content-Length: 8\r\n\r\n"));
    ASSERT_TRUE(c.Read(r));
    EXPECT_EQ(r.status, 100);
    ASSERT_TRUE(c.Send("{\"w\":10}"));
    ASSERT_TRUE(c.Read(r));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"from\":\"resizeStream\"}");

    const auto calls = rec->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].second, "{\"a\":1234}");
    EXPECT_EQ(calls[1].second, "{\"w\":10}");
}

// Idle connections and heads sent a byte at a time are held open in numbers; requests on
// other connections are answered all along.
TEST_F(HostileClients, SlowAndIdleClientsNeverStopTheApi) {
    std::vector<std::unique_ptr<Connection>> idle;
    std::vector<std::unique_ptr<Connection>> trickling;
    for (int i = 0; i < 100; ++i) {
        idle.push_back(std::make_unique<Connection>(port));
        ASSERT_TRUE(idle.back()->IsConnected());
    }
    for (int i = 0; i < 64; ++i) {
        trickling.push_back(std::make_unique<Connection>(port));
        ASSERT_TRUE(trickling.back()->Send("GET /health HTTP/1.1\r\nX-Slow: "));
    }
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        while (!stop) {
            for (auto& c : trickling) c->Send("a");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    int answered = 0;
    int asked = 0;
    const auto end = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < end) {
        ++asked;
        // A server held by them would answer only once their heads time out, after 5 s.
        if (Healthy(2000)) ++answered;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop = true;
    trickle.join();
    EXPECT_EQ(answered, asked);
}

// Each wait of a connection ends it at its deadline, however steadily bytes keep coming:
// 5 s for a request's first byte (after an answer too), 5 s from that byte to the end of
// the head, 10 s to the end of the body. The cases run side by side.
TEST_F(HostileClients, EachWaitEndsTheConnectionAtItsDeadline) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const struct {
        const char* name;
        std::string request;  // sent at once
        bool answered;        // the request is whole: its answer comes first
        bool trickle;         // then a byte every 200 ms
        std::chrono::milliseconds deadline;
    } cases[] = {
        {"silent connection", "", false, false, std::chrono::seconds(5)},
        {"silent after an answer", "GET /health HTTP/1.1\r\n" + host + "\r\n", true, false, std::chrono::seconds(5)},
        {"trickled head", "GET /health HTTP/1.1\r\nX-Slow: ", false, true, std::chrono::seconds(5)},
        {"trickled body", "POST /input HTTP/1.1\r\n" + host + "Content-Length: 100000\r\n\r\n{", false, true,
         std::chrono::seconds(10)},
    };
    struct Outcome {
        bool closed = false;
        std::chrono::milliseconds lasted{0};
    };
    std::vector<Outcome> outcomes(std::size(cases));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < std::size(cases); ++i) {
        threads.emplace_back([&, i] {
            const auto& k = cases[i];
            Connection c(port);
            if (!k.request.empty() && !c.Send(k.request)) return;
            Response answer;
            if (k.answered && !c.Read(answer)) return;
            const auto start = Clock::now();
            bool closed = false;
            // Far past the deadline: the server's one reactor may be slow to run on a busy machine.
            while (!closed && Clock::now() - start < k.deadline + std::chrono::seconds(20)) {
                if (k.trickle) c.Send("a");
                closed = c.WaitClosed(200);
            }
            outcomes[i] = {closed, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
        });
    }
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_TRUE(outcomes[i].closed) << cases[i].name << ": still open after " << outcomes[i].lasted.count() << " ms";
        EXPECT_GT(outcomes[i].lasted, cases[i].deadline - std::chrono::milliseconds(500))
            << cases[i].name << ": ended before its deadline";
    }
    EXPECT_TRUE(rec->Calls().empty());
}

}  // namespace
