// The reader on its own: the same requests however the bytes are split, what it keeps of
// a head, when it asks for 100-continue, and that a refusal is final.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "signaling/HttpRequestReader.h"

namespace {

using Step = HttpRequestReader::Step;

// What the reader made of a byte stream: one line per request, then the refusal if any.
std::vector<std::string> Outcome(const std::string& bytes, size_t piece) {
    HttpRequestReader reader;
    std::vector<std::string> out;
    // The stream goes in as pieces of `piece` bytes, the last one possibly shorter, and after each
    // piece every request the reader can finish is drained until it asks for more. With `piece`
    // equal to the stream's size, everything arrives in one Append.
    for (size_t at = 0; at < bytes.size(); at += piece) {
        reader.Append(bytes.data() + at, std::min(piece, bytes.size() - at));
        HttpRequest r;
        // A refusal returns at once, so later pieces are never appended. The "nothing after a
        // refusal is read" case depends on this: /c never shows up even when it came in the same
        // Append as /b.
        for (Step step = reader.Next(r); step != Step::NeedMore; step = reader.Next(r)) {
            if (step == Step::Refused) {
                out.push_back("refused " + std::to_string(reader.refusal().status));
                return out;
            }
            std::string line = r.method + " " + r.target + " " + r.version + (r.keepAlive ? " keep" : " close");
            for (const auto& h : r.headers) line += " [" + h.first + "=" + h.second + "]";
            out.push_back(line + " body=" + r.body);
        }
    }
    return out;
}

// In the chunked case "0A" is hexadecimal 10, which covers the ten bytes "0123456789". The ";a=b"
// extension and the "T: 1" trailer leave no trace, so the body is "abc0123456789".
TEST(HttpRequestReader, RequestsAreTheSameHoweverTheBytesAreSplit) {
    const struct {
        const char* name;
        std::string bytes;
        std::vector<std::string> expected;
    } cases[] = {
        {"plain get",
         "GET /windows?x=1 HTTP/1.1\r\nHost: 127.0.0.1:1\r\nAccept:  */* \r\n\r\n",
         {"GET /windows?x=1 HTTP/1.1 keep [Host=127.0.0.1:1] [Accept=*/*] body="}},
        {"body and pipelining, bare LF lines, empty lines between",
         "POST /input HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello\r\n\r\nGET /health HTTP/1.0\n\nPOST /a HTTP/1.1\n"
         "Connection: keep-alive, Close\ncontent-length: 0\n\n",
         {"POST /input HTTP/1.1 keep body=hello", "GET /health HTTP/1.0 close body=",
          "POST /a HTTP/1.1 close [Connection=keep-alive, Close] body="}},
        {"chunked with extensions and a trailer",
         "POST /x HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n3;a=b\r\nabc\r\n0A\r\n0123456789\r\n0\r\n"
         "T: 1\r\n\r\nGET /y HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         {"POST /x HTTP/1.1 keep body=abc0123456789", "GET /y HTTP/1.0 keep [Connection=keep-alive] body="}},
        {"continue asked, framing headers dropped",
         "POST /z HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\nX: y\r\n\r\nok",
         {"POST /z HTTP/1.1 keep [X=y] body=ok"}},
        {"nothing after a refusal is read",
         "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\nOrigin: http://evil.test\r\n\r\nGET /c HTTP/1.1\r\n\r\n",
         {"GET /a HTTP/1.1 keep body=", "refused 403"}},
        {"chunk data must end its line", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n0\r\n\r\n",
         {"refused 400"}},
    };
    for (const auto& k : cases) {
        // Pieces of 1 byte split every CR from its LF and every chunk-size line from its data, and
        // pieces of 7 cut at other offsets. The outcome must match the single-piece outcome
        // exactly.
        for (size_t piece : {k.bytes.size(), size_t(1), size_t(2), size_t(7)})
            EXPECT_EQ(Outcome(k.bytes, piece), k.expected) << k.name << ", pieces of " << piece;
    }
}

// Each limit at its edge, with the limits the server uses: the largest request it allows is
// read, however its bytes are split, and one byte or one line more is refused.
TEST(HttpRequestReader, EachLimitAllowsItsSizeAndRefusesOneMore) {
    // Default-constructed limits, as the server uses them.
    const HttpRequestLimits limits;
    // Builds a request line of exactly `length` bytes, not counting its CRLF. For example, length
    // 20 gives "GET /" plus 6 'a' plus " HTTP/1.1" (5 + 6 + 9). `length` must be at least 14.
    const auto requestLine = [](size_t length) {
        const std::string around = "GET / HTTP/1.1";
        return "GET /" + std::string(length - around.size(), 'a') + " HTTP/1.1\r\n\r\n";
    };
    const auto headerLines = [](size_t count) {
        std::string head = "GET / HTTP/1.1\r\n";
        for (size_t i = 0; i < count; ++i) head += "X-" + std::to_string(i) + ": v\r\n";
        return head + "\r\n";
    };
    // The count covers the request line and the final CRLFCRLF. The start is 19 bytes and the end
    // 4, so head(100) carries 77 'a'.
    const auto head = [](size_t bytes) {  // the whole head, its empty last line included
        const std::string start = "GET / HTTP/1.1\r\nX: ", end = "\r\n\r\n";
        return start + std::string(bytes - start.size() - end.size(), 'a') + end;
    };
    const auto body = [](size_t bytes) {
        return "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n" + std::string(bytes, 'b');
    };
    // Data is cut into chunks of at most 65536 bytes, with sizes in lowercase hex; for example,
    // 65537 bytes become chunks "10000" and "1". When the limit is above 65536, no chunk of the
    // refused request is larger than the largest chunk of the allowed one, so only the running
    // total can cross the limit.
    const auto chunkedBody = [](size_t bytes) {
        std::string request = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
        for (size_t left = bytes; left > 0;) {
            const size_t chunk = std::min<size_t>(left, 65536);
            char size[16];
            std::snprintf(size, sizeof(size), "%zx\r\n", chunk);
            request += size + std::string(chunk, 'c') + "\r\n";
            left -= chunk;
        }
        return request + "0\r\n\r\n";
    };
    const struct {
        const char* limit;
        std::string allowed;
        std::string refused;
        int status;
    } cases[] = {
        {"request line", requestLine(limits.maxRequestLine), requestLine(limits.maxRequestLine + 1), 414},
        {"header lines", headerLines(limits.maxHeaderCount), headerLines(limits.maxHeaderCount + 1), 431},
        {"head", head(limits.maxHeadBytes), head(limits.maxHeadBytes + 1), 431},
        {"body", body(limits.maxBodyBytes), body(limits.maxBodyBytes + 1), 413},
        {"chunked body", chunkedBody(limits.maxBodyBytes), chunkedBody(limits.maxBodyBytes + 1), 413},
    };
    for (const auto& k : cases) {
        // Pieces of 1 byte check that each limit is counted across Appends, not within a single
        // one.
        for (size_t piece : {k.allowed.size(), size_t(1), size_t(7)}) {
            const auto allowed = Outcome(k.allowed, piece);
            ASSERT_EQ(allowed.size(), 1u) << k.limit << ", pieces of " << piece;
            // The allowed request yields exactly one line, and that line is not a refusal.
            EXPECT_NE(allowed[0].rfind("refused", 0), 0u) << k.limit << ", pieces of " << piece << ": " << allowed[0];
            EXPECT_EQ(Outcome(k.refused, piece), std::vector<std::string>{"refused " + std::to_string(k.status)})
                << k.limit << ", pieces of " << piece;
        }
    }
}

// The cases show the rules: 100-continue is asked only for HTTP/1.1 with the Expect token (matched
// case-insensitively), a head that passed every check, and a body not yet received. A 413 or a
// null Origin refuses the head first, so nothing is asked.
TEST(HttpRequestReader, ContinueIsAskedOnlyForAnAdmittedHeadWaitingForItsBody) {
    const struct {
        const char* head;
        bool expected;
    } cases[] = {
        {"POST /a HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 4\r\n\r\n", true},
        {"POST /a HTTP/1.1\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n", true},
        {"POST /a HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\nbody", false},  // body already here
        {"POST /a HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n", false},
        {"POST /a HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 9999999\r\n\r\n", false},  // 413
        {"POST /a HTTP/1.1\r\nExpect: 100-continue\r\nOrigin: null\r\nContent-Length: 4\r\n\r\n", false},
        {"POST /a HTTP/1.1\r\nContent-Length: 4\r\n\r\n", false},
    };
    for (const auto& k : cases) {
        HttpRequestReader reader;
        reader.Append(k.head, std::string(k.head).size());
        HttpRequest r;
        // The step is ignored because it differs by case: NeedMore while the body is awaited,
        // Refused, or a whole request.
        reader.Next(r);
        EXPECT_EQ(reader.TakeContinue(), k.expected) << k.head;
        // A second TakeContinue returns false, so each head asks for 100-continue at most once.
        EXPECT_FALSE(reader.TakeContinue()) << k.head;
    }
}

TEST(HttpRequestReader, RefusalsCarryTheirStatusAndBody) {
    // Small limits keep each over-limit request short. For example, a Content-Length of 11 exceeds
    // a limit of 10 and is refused from the head alone, before any body arrives.
    HttpRequestLimits small;
    small.maxRequestLine = 32;
    small.maxHeadBytes = 128;
    small.maxHeaderCount = 3;
    small.maxBodyBytes = 10;
    const struct {
        std::string bytes;
        int status;
        const char* body;
    } cases[] = {
        {"GET /" + std::string(40, 'a'), 414, nullptr},
        {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", 431, "{\"error\":\"request header too large\"}"},
        {"GET / HTTP/1.1\r\nA: " + std::string(200, 'a') + "\r\n\r\n", 431, "{\"error\":\"request header too large\"}"},
        {"POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n", 413, "{\"error\":\"request body too large\"}"},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n123456\r\n5\r\n", 413,
         "{\"error\":\"request body too large\"}"},
        {"GET / HTTP/1.1\r\nHost: evil.test\r\n\r\n", 403, "{\"error\":\"host not allowed\"}"},
        {"GET / HTTP/1.1\r\nSec-Fetch-Site: cross-site\r\n\r\n", 403, "{\"error\":\"origin not allowed\"}"},
        {"GET  / HTTP/1.1\r\n\r\n", 400, nullptr},
        {"GET / HTTP/1.1\r\nA\r\n\r\n", 400, nullptr},
        {"GET / HTTP/1.1\r\n: a\r\n\r\n", 400, nullptr},
        {"GET / HTTP/1.1\r\nA: a\rb\r\n\r\n", 400, nullptr},
        {"GET /\x7f HTTP/1.1\r\n\r\n", 400, nullptr},
        {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400, nullptr},
        {"POST / HTTP/1.1\r\nContent-Length: 1234567890123456789\r\n\r\n", 400, nullptr},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n123456789\r\n", 400, nullptr},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1 x\r\n", 400, nullptr},
    };
    for (const auto& k : cases) {
        HttpRequestReader reader(small);
        reader.Append(k.bytes.data(), k.bytes.size());
        HttpRequest r;
        // Every case is refused from a single Append. The 414 line has no line end, the chunked
        // 413 stops at the second size line (6 + 5 > 10) before its data, and "GET  /" is refused
        // for its doubled blank.
        ASSERT_EQ(reader.Next(r), Step::Refused) << k.bytes;
        EXPECT_EQ(reader.refusal().status, k.status) << k.bytes;
        EXPECT_STREQ(reader.refusal().body ? reader.refusal().body : "", k.body ? k.body : "") << k.bytes;
        // Once refused, the reader is not inside a request.
        EXPECT_FALSE(reader.InRequest()) << k.bytes;
        const std::string good = "GET / HTTP/1.1\r\n\r\n";
        // A well-formed request appended after the refusal is still refused, so the refusal is
        // final and the reader never starts reading requests again.
        reader.Append(good.data(), good.size());
        EXPECT_EQ(reader.Next(r), Step::Refused) << k.bytes;
    }
}

}  // namespace
