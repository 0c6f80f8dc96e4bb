/*
 * Parses HTTP/1.x requests incrementally from bytes handed to Append, one request per Next call
 * that returns Request. ReadHead scans lines up to the empty line under the line, size and count
 * limits. ParseHead then checks the request line, fields, framing and loopback policy, decides
 * keep-alive and 100-continue, and picks a fixed-length or chunked body phase. Complete moves the
 * pending request out and erases only its bytes, so pipelined bytes wait for the next call. A
 * refusal is sticky: the buffer is dropped, Append discards input, and Next keeps returning
 * Refused.
 */
#include "signaling/HttpRequestReader.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "signaling/AsciiText.h"
#include "signaling/LoopbackPolicy.h"

namespace {

// JSON bodies of the 413 and 431 refusals.
constexpr const char* kBodyTooLarge = "{\"error\":\"request body too large\"}";
constexpr const char* kHeadTooLarge = "{\"error\":\"request header too large\"}";
// Room for chunk-size lines and the trailer beyond the decoded body.
constexpr size_t kChunkFraming = 64 * 1024;
// Longest chunk-size line accepted, and the most unterminated bytes allowed while waiting for one.
constexpr size_t kMaxChunkLine = 1024;

// The methods the server's routes and its pre-flight answer know.
constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"};

// A header that may appear once only: a second one could be read either way.
constexpr std::string_view kSingletons[] = {"Host", "Origin", "Content-Length", "Transfer-Encoding",
                                            "Sec-Fetch-Site"};

// tchar of RFC 9110 §5.6.2.
bool IsTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    // OR with 0x20 maps 'A'..'Z' onto 'a'..'z' and leaves lowercase unchanged, so one range test
    // covers both cases.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    // The zero test is needed because strchr also finds the string's terminating NUL.
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!IsTokenChar(c)) return false;
    return true;
}

// field-vchar, SP and HTAB (RFC 9110 §5.5): no control byte, so no bare CR or NUL.
bool IsFieldText(std::string_view s) {
    // Bytes from 0x80 up pass, and an empty string passes.
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A line without its LF and the CR before it (RFC 9112 §2.2 allows a bare LF).
std::string_view LineText(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

bool HasToken(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const size_t comma = list.find(',');
        // Elements are trimmed and compared without regard to case: "keep-alive, Close" contains
        // "close". Empty elements never match.
        if (EqualsIgnoreCase(TrimBlanks(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// Content-Length is 1*DIGIT (RFC 9110 §8.6): no sign, no base, no list.
bool ParseLength(std::string_view text, size_t& value) {
    // At most 18 digits keeps the value below 10^18, within a 64-bit size_t. Leading zeros are
    // accepted: "007" is 7.
    if (text.empty() || text.size() > 18) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<size_t>(c - '0');
    }
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = AsciiLower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

HttpRequestReader::HttpRequestReader(const HttpRequestLimits& l) : limits(l) {}

void HttpRequestReader::Append(const char* data, size_t size) {
    // After a refusal, input is discarded, so the buffer cannot grow again.
    if (refused.status == 0) buffer.append(data, size);
}

bool HttpRequestReader::TakeContinue() {
    if (!continueDue || continueSent) return false;
    continueSent = true;
    return true;
}

// Returns the index just past the next LF at or after `from`, or npos when there is none.
size_t HttpRequestReader::LineEnd(size_t from) const {
    if (from >= buffer.size()) return std::string::npos;
    const void* lf = std::memchr(buffer.data() + from, '\n', buffer.size() - from);
    return lf ? static_cast<size_t>(static_cast<const char*>(lf) - buffer.data()) + 1 : std::string::npos;
}

HttpRequestReader::Step HttpRequestReader::Refuse(int status, const char* body) {
    // Sticky: every later Next returns Refused until the reader is replaced.
    refused = {status, body};
    buffer.clear();
    buffer.shrink_to_fit();
    pending = HttpRequest();
    return Step::Refused;
}

HttpRequestReader::Step HttpRequestReader::Next(HttpRequest& request) {
    if (refused.status != 0) return Step::Refused;
    switch (phase) {
        case Phase::Head:
            return ReadHead(request);
        case Phase::FixedBody:
            // Waits until bodyLength bytes follow the head. With the head ending at 100 and
            // Content-Length 5, the body is bytes 100 to 104, and Complete erases 105 bytes.
            if (buffer.size() - bodyStart < bodyLength) return Step::NeedMore;
            pending.body.assign(buffer, bodyStart, bodyLength);
            return Complete(bodyStart + bodyLength, request);
        default:
            return ReadChunked(request);
    }
}

HttpRequestReader::Step HttpRequestReader::ReadHead(HttpRequest& request) {
    // Only before anything of a request has been scanned. For example, "\r\n\nGET" loses its first
    // three bytes. A lone CR at the end is kept, since it may be followed by an LF.
    if (lines == 0 && scanned == 0) {
        // Empty lines before a request line are ignored (RFC 9112 §2.2).
        size_t skip = 0;
        while (skip < buffer.size()) {
            if (buffer[skip] == '\n')
                skip += 1;
            else if (buffer[skip] == '\r' && skip + 1 < buffer.size() && buffer[skip + 1] == '\n')
                skip += 2;
            else
                break;
        }
        buffer.erase(0, skip);
    }
    for (;;) {
        // `scanned` remembers how far lines were already checked, so each call scans only new
        // bytes.
        const size_t end = LineEnd(scanned);
        if (end == std::string::npos) {
            // A CR that came last may begin the line's end, which is no part of the line.
            const size_t unfinished = buffer.size() - (!buffer.empty() && buffer.back() == '\r' ? 1 : 0);
            // The request line is still the whole buffer here. For example, 8000 bytes ending in a
            // CR count as 7999.
            if (lines == 0 && unfinished > limits.maxRequestLine) return Refuse(414);
            if (buffer.size() > limits.maxHeadBytes) return Refuse(431, kHeadTooLarge);
            return Step::NeedMore;
        }
        const std::string_view line = LineText(std::string_view(buffer).substr(scanned, end - scanned));
        scanned = end;
        if (lines == 0 && line.size() > limits.maxRequestLine) return Refuse(414);
        // `end` is the length of the head so far, measured from the buffer's start.
        if (end > limits.maxHeadBytes) return Refuse(431, kHeadTooLarge);
        if (line.empty()) return ParseHead(end, request);
        // The request line counts too: with maxHeaderCount 100, 101 non-empty lines pass and the
        // 102nd is refused.
        if (++lines > limits.maxHeaderCount + 1) return Refuse(431, kHeadTooLarge);
    }
}

HttpRequestReader::Step HttpRequestReader::ParseHead(size_t headEnd, HttpRequest& request) {
    const std::string_view head(buffer.data(), headEnd);
    size_t pos = 0;
    // Every line of `head` ends with an LF, because ReadHead found each one.
    auto nextLine = [&] {
        const size_t lf = head.find('\n', pos);
        const std::string_view line = LineText(head.substr(pos, lf + 1 - pos));
        pos = lf + 1;
        return line;
    };

    // request-line = method SP request-target SP HTTP-version, single spaces (RFC 9112 §3).
    HttpRequest r;
    const std::string_view requestLine = nextLine();
    const size_t sp1 = requestLine.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : requestLine.find(' ', sp1 + 1);
    // Requires exactly two spaces. "GET /a b HTTP/1.1" fails on the third space, and "GET  /a
    // HTTP/1.1" gives an empty target, refused below.
    if (sp2 == std::string_view::npos || requestLine.find(' ', sp2 + 1) != std::string_view::npos) return Refuse(400);
    const std::string_view method = requestLine.substr(0, sp1);
    const std::string_view target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = requestLine.substr(sp2 + 1);
    bool known = false;
    // Methods match with case.
    for (std::string_view m : kMethods) known = known || m == method;
    if (!known || target.empty() || !IsFieldText(target) || target.find('\t') != std::string_view::npos)
        return Refuse(400);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return Refuse(400);
    r.method = method;
    r.target = target;
    r.version = version;

    // field-line = field-name ":" OWS field-value OWS; no blank before the colon and no
    // line folding (RFC 9112 §5.1, §5.2).
    for (std::string_view line = nextLine(); !line.empty(); line = nextLine()) {
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) return Refuse(400);
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = TrimBlanks(line.substr(colon + 1));
        // A blank before the colon, or a folded line starting with a blank, makes the name fail
        // IsToken.
        if (!IsToken(name) || !IsFieldText(value)) return Refuse(400);
        r.headers.emplace_back(name, value);
    }

    auto find = [&](std::string_view name) -> const std::string* {
        for (const auto& h : r.headers)
            if (EqualsIgnoreCase(h.first, name)) return &h.second;
        return nullptr;
    };
    for (std::string_view name : kSingletons) {
        int count = 0;
        // Names compare without case, so "Host" and "host" count as two.
        for (const auto& h : r.headers) count += EqualsIgnoreCase(h.first, name) ? 1 : 0;
        if (count > 1) return Refuse(400);
    }

    const std::string* length = find("Content-Length");
    const std::string* coding = find("Transfer-Encoding");
    size_t declared = 0;
    // Length and coding together, or a coding from HTTP/1.0, is how requests are smuggled
    // (RFC 9112 §6.1); only chunked is understood.
    if (coding && (length || r.version == "HTTP/1.0" || !EqualsIgnoreCase(*coding, "chunked"))) return Refuse(400);
    if (length && !ParseLength(*length, declared)) return Refuse(400);

    // A non-null body from LoopbackRefusal refuses with 403; this is checked before the size
    // limit.
    if (const char* body = LoopbackRefusal(find("Origin"), find("Host"), find("Sec-Fetch-Site")))
        return Refuse(403, body);
    // For chunked bodies, `declared` stays 0; their size is checked while the chunks are read.
    if (declared > limits.maxBodyBytes) return Refuse(413, kBodyTooLarge);

    const std::string* connection = find("Connection");
    // HTTP/1.1 stays open unless Connection lists "close"; HTTP/1.0 stays open only when it lists
    // "keep-alive".
    r.keepAlive = r.version == "HTTP/1.1" ? !(connection && HasToken(*connection, "close"))
                                          : connection && HasToken(*connection, "keep-alive");
    // An HTTP/1.0 client cannot be waiting for 100 (RFC 9110 §10.1.1).
    const std::string* expect = find("Expect");
    continueDue = r.version == "HTTP/1.1" && expect && EqualsIgnoreCase(*expect, "100-continue");

    // Framing and Expect fields are handled here and left out of the request passed on, whose body
    // arrives already complete.
    std::vector<std::pair<std::string, std::string>> kept;
    for (auto& h : r.headers) {
        if (!EqualsIgnoreCase(h.first, "Content-Length") && !EqualsIgnoreCase(h.first, "Transfer-Encoding") &&
            !EqualsIgnoreCase(h.first, "Expect"))
            kept.push_back(std::move(h));
    }
    r.headers = std::move(kept);
    pending = std::move(r);
    bodyStart = cursor = headEnd;
    bodyLength = declared;
    phase = coding ? Phase::ChunkSize : Phase::FixedBody;
    // Re-entering Next means that a body already in the buffer completes in this same call.
    return Next(request);
}

// chunked-body of RFC 9112 §7.1; extensions are ignored, trailers are read and dropped.
HttpRequestReader::Step HttpRequestReader::ReadChunked(HttpRequest& request) {
    for (;;) {
        // Counts raw chunked bytes, framing included, so the limit allows kChunkFraming beyond
        // maxBodyBytes.
        if (cursor - bodyStart > limits.maxBodyBytes + kChunkFraming) return Refuse(413, kBodyTooLarge);
        switch (phase) {
            case Phase::ChunkSize: {
                const size_t end = LineEnd(cursor);
                if (end == std::string::npos) {
                    if (buffer.size() - cursor > kMaxChunkLine) return Refuse(400);
                    return Step::NeedMore;
                }
                const std::string_view line = LineText(std::string_view(buffer).substr(cursor, end - cursor));
                size_t digits = 0;
                size_t size = 0;
                while (digits < line.size() && HexDigit(line[digits]) >= 0) {
                    // At most 8 hex digits, leading zeros included, so the size stays below 2^32:
                    // "ffffffff" passes and a ninth digit is refused.
                    if (digits == 8) return Refuse(400);
                    size = size * 16 + static_cast<size_t>(HexDigit(line[digits++]));
                }
                const std::string_view rest = TrimBlanks(line.substr(digits));
                // After the digits, only blanks and then a ';' extension may follow.
                if (digits == 0 || line.size() > kMaxChunkLine || (!rest.empty() && rest.front() != ';') ||
                    !IsFieldText(rest))
                    return Refuse(400);
                // This check keeps pending.body at or under maxBodyBytes, so the subtraction
                // cannot wrap. For example, with a 1 MiB limit and 900 KiB already held, a 200 KiB
                // chunk is refused.
                if (size > limits.maxBodyBytes - pending.body.size()) return Refuse(413, kBodyTooLarge);
                cursor = end;
                chunkLeft = size;
                phase = size == 0 ? Phase::Trailers : Phase::ChunkData;
                break;
            }
            case Phase::ChunkData: {
                // A chunk may arrive over several calls; chunkLeft carries what remains.
                const size_t take = std::min(chunkLeft, buffer.size() - cursor);
                pending.body.append(buffer, cursor, take);
                cursor += take;
                chunkLeft -= take;
                if (chunkLeft > 0) return Step::NeedMore;
                phase = Phase::ChunkDataEnd;
                break;
            }
            case Phase::ChunkDataEnd: {
                const size_t end = LineEnd(cursor);
                if (end == std::string::npos) {
                    // Only CRLF or LF may end a chunk's data: two or more bytes with no LF among
                    // them cannot be that, while a lone CR may still be followed by an LF.
                    if (buffer.size() - cursor >= 2) return Refuse(400);
                    return Step::NeedMore;
                }
                if (!LineText(std::string_view(buffer).substr(cursor, end - cursor)).empty()) return Refuse(400);
                cursor = end;
                phase = Phase::ChunkSize;
                break;
            }
            default: {  // trailer section: field lines up to an empty line
                // `lines` still holds the head's count, so trailer lines share the header count
                // limit.
                const size_t end = LineEnd(cursor);
                if (end == std::string::npos) {
                    if (buffer.size() - cursor > limits.maxHeadBytes) return Refuse(431, kHeadTooLarge);
                    return Step::NeedMore;
                }
                const std::string_view line = LineText(std::string_view(buffer).substr(cursor, end - cursor));
                cursor = end;
                if (line.empty()) return Complete(end, request);
                // A trailer starting with a blank would be a folded line.
                if (!IsFieldText(line) || line.front() == ' ' || line.front() == '\t') return Refuse(400);
                if (++lines > limits.maxHeaderCount + 1) return Refuse(431, kHeadTooLarge);
                break;
            }
        }
    }
}

HttpRequestReader::Step HttpRequestReader::Complete(size_t end, HttpRequest& request) {
    request = std::move(pending);
    pending = HttpRequest();
    // Only this request's bytes are erased; pipelined bytes stay for the next call.
    buffer.erase(0, end);
    // An idle connection should not keep the room of a large body it once carried.
    if (buffer.empty() && buffer.capacity() > kChunkFraming) std::string().swap(buffer);
    // Resets per-request state, so TakeContinue and the head limits start over for the next
    // request.
    phase = Phase::Head;
    scanned = 0;
    lines = 0;
    continueDue = false;
    continueSent = false;
    return Step::Request;
}
