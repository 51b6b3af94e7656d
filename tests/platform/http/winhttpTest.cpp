// The WinHTTP stand-in against local servers (tests/common/httpTestServer.h): headers before the
// body, status, Last-Modified, Content-Length, a body nobody reads, the size cap, TLS against a test
// CA, a proxy that asks for Basic authentication, time-outs, and no password in the log.
#include "winhttpImpl.h"

#include <vsk/platform/cert.h>
#include <vsk/platform/kernel.h>

#include <httpTestServer.h>
#include <testSupport.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using VskTest::HttpTestCa;
using VskTest::HttpTestResponse;
using VskTest::HttpTestServer;
using VskTest::Utf16;
using VskTest::Utf8;

// A session, a connection and a request for one URL, closed in the client's order.
struct Exchange {
    HINTERNET session = nullptr;
    HINTERNET connection = nullptr;
    HINTERNET request = nullptr;
    DWORD error = 0;  // of the last failed step

    Exchange() = default;
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    ~Exchange() { close(); }

    void close() {
        for (HINTERNET* h : {&request, &connection, &session})
            if (*h) {
                EXPECT_TRUE(WinHttpCloseHandle(*h));
                *h = nullptr;
            }
    }

    // Opens the three handles for `url` (split by WinHttpCrackUrl, the query kept with the path).
    bool open(const std::string& url, DWORD access = WINHTTP_ACCESS_TYPE_NO_PROXY,
              const std::string& proxy = {}, const std::string& bypass = {}, LPCWSTR verb = u"GET",
              LPCWSTR agent = u"VskTest/1.0") {
        const std::u16string wideUrl = Utf16(url);
        WCHAR host[256] = {}, path[1024] = {};
        URL_COMPONENTS c{};
        c.dwStructSize = sizeof(c);
        c.lpszHostName = host;
        c.dwHostNameLength = 256;
        c.lpszUrlPath = path;
        c.dwUrlPathLength = 1024;
        if (!WinHttpCrackUrl(wideUrl.c_str(), 0, 0, &c)) return failed();
        const std::u16string wideProxy = Utf16(proxy), wideBypass = Utf16(bypass);
        session = WinHttpOpen(agent, access, proxy.empty() ? nullptr : wideProxy.c_str(),
                              bypass.empty() ? nullptr : wideBypass.c_str(), 0);
        if (!session) return failed();
        connection = WinHttpConnect(session, host, c.nPort, 0);
        if (!connection) return failed();
        request = WinHttpOpenRequest(
            connection, verb, path, nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
            WINHTTP_FLAG_REFRESH | (c.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
        return request ? true : failed();
    }
    bool failed() {
        error = GetLastError();
        return false;
    }

    bool send(const std::string& headers = {}, const std::string& body = {}) {
        // The client asks for the server certificate not to be checked; it is checked all the same.
        DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE |
                      SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;
        EXPECT_TRUE(WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof(flags)));
        const std::u16string wideHeaders = Utf16(headers);
        std::string bodyCopy = body;
        return WinHttpSendRequest(request, headers.empty() ? nullptr : wideHeaders.c_str(),
                                  headers.empty() ? 0 : static_cast<DWORD>(-1),
                                  body.empty() ? nullptr : bodyCopy.data(), static_cast<DWORD>(body.size()),
                                  static_cast<DWORD>(body.size()), 0)
                   ? true
                   : failed();
    }
    bool receive() { return WinHttpReceiveResponse(request, nullptr) ? true : failed(); }
    // Send and receive; the status, 0 when either failed.
    DWORD get(const std::string& headers = {}, const std::string& body = {}) {
        return send(headers, body) && receive() ? status() : 0;
    }

    DWORD status() {
        DWORD value = 0, size = sizeof(value);
        EXPECT_TRUE(WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                        WINHTTP_HEADER_NAME_BY_INDEX, &value, &size,
                                        WINHTTP_NO_HEADER_INDEX));
        return value;
    }
    // A header as text, nothing when absent (the last error is then in `error`).
    std::optional<std::string> header(DWORD query, LPCWSTR name = nullptr, DWORD* index = nullptr) {
        WCHAR buffer[512] = {};
        DWORD size = sizeof(buffer);
        if (!WinHttpQueryHeaders(request, query, name, buffer, &size, index)) {
            failed();
            return std::nullopt;
        }
        return Utf8(std::u16string_view(buffer, size / sizeof(WCHAR)));
    }
    // The whole body as the client reads it; false with `error` on a failed read.
    bool readAll(std::string& body) {
        for (;;) {
            DWORD available = 0;
            if (!WinHttpQueryDataAvailable(request, &available)) return failed();
            if (available == 0) return true;
            std::string chunk(available, '\0');
            DWORD read = 0;
            if (!WinHttpReadData(request, chunk.data(), available, &read)) return failed();
            body.append(chunk.data(), read);
        }
    }
};

std::string operator""_s(const char8_t* text, size_t size) {
    return std::string(reinterpret_cast<const char*>(text), size);
}

// A port on 127.0.0.1 that nothing listens on.
uint16_t closedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

HttpTestResponse answer(int status, std::string body = {},
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpTestResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

// ---- Headers, status, Last-Modified, Content-Length -------------------------------------------------

TEST(WinHttpRequest, HeadersStatusAndBody) {
    auto server = HttpTestServer::plain();
    server->setResponse("/file.exe", answer(200, "hello world",
                                            {{"Last-Modified", "Tue, 15 Nov 1994 08:12:31 GMT"},
                                             {"Content-Type", "application/octet-stream"},
                                             {"X-Multi", "one"},
                                             {"X-Multi", "two"}}));
    Exchange x;
    ASSERT_TRUE(x.open(server->url("/file.exe?v=1")));
    ASSERT_EQ(x.get(), 200u) << x.error;

    SYSTEMTIME modified{};
    DWORD size = sizeof(modified);
    ASSERT_TRUE(WinHttpQueryHeaders(x.request, WINHTTP_QUERY_LAST_MODIFIED | WINHTTP_QUERY_FLAG_SYSTEMTIME,
                                    nullptr, &modified, &size, nullptr));
    EXPECT_EQ(size, sizeof(SYSTEMTIME));
    EXPECT_EQ(modified.wYear, 1994);
    EXPECT_EQ(modified.wMonth, 11);
    EXPECT_EQ(modified.wDay, 15);
    EXPECT_EQ(modified.wDayOfWeek, 2) << "a Tuesday";
    EXPECT_EQ(modified.wHour, 8);
    EXPECT_EQ(modified.wMinute, 12);
    EXPECT_EQ(modified.wSecond, 31);
    EXPECT_EQ(modified.wMilliseconds, 0);

    // As the client reads it: 32 characters, 64 bytes, index 0.
    WCHAR length[32] = {};
    DWORD lengthSize = 64, index = 0;
    ASSERT_TRUE(
        WinHttpQueryHeaders(x.request, WINHTTP_QUERY_CONTENT_LENGTH, nullptr, length, &lengthSize, &index));
    EXPECT_EQ(Utf8(length), "11");
    EXPECT_EQ(lengthSize, 4u) << "bytes without the NUL";
    EXPECT_EQ(index, 1u);

    EXPECT_EQ(x.header(WINHTTP_QUERY_STATUS_CODE), "200");
    EXPECT_EQ(x.header(WINHTTP_QUERY_STATUS_TEXT), "OK");
    EXPECT_EQ(x.header(WINHTTP_QUERY_VERSION), "HTTP/1.1");
    EXPECT_EQ(x.header(WINHTTP_QUERY_CONTENT_TYPE), "application/octet-stream");
    DWORD multi = 0;
    EXPECT_EQ(x.header(WINHTTP_QUERY_CUSTOM, u"x-multi", &multi), "one");
    EXPECT_EQ(x.header(WINHTTP_QUERY_CUSTOM, u"X-Multi", &multi), "two");
    EXPECT_EQ(x.header(WINHTTP_QUERY_CUSTOM, u"X-Multi", &multi), std::nullopt);
    EXPECT_EQ(x.error, ERROR_WINHTTP_HEADER_NOT_FOUND);
    EXPECT_EQ(x.header(WINHTTP_QUERY_LOCATION), std::nullopt);
    EXPECT_EQ(x.error, ERROR_WINHTTP_HEADER_NOT_FOUND);
    const std::optional<std::string> raw = x.header(WINHTTP_QUERY_RAW_HEADERS_CRLF);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_NE(raw->find("X-Multi: two\r\n"), std::string::npos);

    // A buffer too small gives the size with the NUL; a null one too.
    WCHAR small[2];
    DWORD smallSize = sizeof(small);
    EXPECT_FALSE(
        WinHttpQueryHeaders(x.request, WINHTTP_QUERY_CONTENT_TYPE, nullptr, small, &smallSize, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(smallSize, (std::strlen("application/octet-stream") + 1) * sizeof(WCHAR));
    DWORD querySize = 0;
    EXPECT_FALSE(
        WinHttpQueryHeaders(x.request, WINHTTP_QUERY_CONTENT_TYPE, nullptr, nullptr, &querySize, nullptr));
    EXPECT_EQ(querySize, smallSize);

    std::string body;
    ASSERT_TRUE(x.readAll(body)) << x.error;
    EXPECT_EQ(body, "hello world");

    // What the server saw: the agent, the refresh headers, no Accept header, the query.
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/file.exe?v=1");
    EXPECT_EQ(requests[0].header("User-Agent"), "VskTest/1.0");
    EXPECT_EQ(requests[0].header("Pragma"), "no-cache");
    EXPECT_EQ(requests[0].header("Cache-Control"), "no-cache");
    EXPECT_FALSE(requests[0].hasHeader("Accept"));
}

TEST(WinHttpRequest, LastModifiedForms) {
    const std::pair<const char*, std::optional<std::array<WORD, 7>>> cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", std::array<WORD, 7>{1994, 11, 0, 6, 8, 49, 37}},
        {"Sunday, 06-Nov-94 08:49:37 GMT", std::array<WORD, 7>{1994, 11, 0, 6, 8, 49, 37}},
        {"Sun Nov  6 08:49:37 1994", std::array<WORD, 7>{1994, 11, 0, 6, 8, 49, 37}},
        {"Thu, 31 Dec 2037 23:59:59 GMT", std::array<WORD, 7>{2037, 12, 4, 31, 23, 59, 59}},
        {"yesterday", std::nullopt},
        {nullptr, std::nullopt},
    };
    auto server = HttpTestServer::plain();
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text ? text : "absent");
        server->setResponse("/", text ? answer(200, "x", {{"Last-Modified", text}}) : answer(200, "x"));
        Exchange x;
        ASSERT_TRUE(x.open(server->url("/")));
        ASSERT_EQ(x.get(), 200u);
        SYSTEMTIME time{};
        DWORD size = sizeof(time);
        const BOOL ok =
            WinHttpQueryHeaders(x.request, WINHTTP_QUERY_LAST_MODIFIED | WINHTTP_QUERY_FLAG_SYSTEMTIME,
                                nullptr, &time, &size, nullptr);
        if (!expected) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(GetLastError(), ERROR_WINHTTP_HEADER_NOT_FOUND);
            continue;
        }
        ASSERT_TRUE(ok);
        const std::array<WORD, 7> got{time.wYear, time.wMonth,  time.wDayOfWeek, time.wDay,
                                      time.wHour, time.wMinute, time.wSecond};
        EXPECT_EQ(got, *expected);
    }
}

TEST(WinHttpRequest, StatusesAndRedirects) {
    auto server = HttpTestServer::plain();
    server->setResponse("/missing", answer(404, "no"));
    server->setResponse("/broken", answer(500));
    server->setResponse("/empty", answer(204));
    server->setResponse("/old", answer(302, "moved", {{"Location", "/new"}}));
    server->setResponse("/new", answer(200, "new place"));
    server->setResponse("/loop", answer(302, "", {{"Location", "/loop"}}));
    const std::pair<const char*, DWORD> statuses[] = {
        {"/missing", 404}, {"/broken", 500}, {"/empty", 204}, {"/old", 200}};
    for (const auto& [path, status] : statuses) {
        Exchange x;
        ASSERT_TRUE(x.open(server->url(path)));
        EXPECT_EQ(x.get(), status) << path;
        std::string body;
        EXPECT_TRUE(x.readAll(body)) << path;
        EXPECT_EQ(body, status == 200 ? "new place" : status == 204 ? "" : body);
    }
    Exchange loop;
    ASSERT_TRUE(loop.open(server->url("/loop")));
    EXPECT_TRUE(loop.send());
    EXPECT_FALSE(loop.receive());
    EXPECT_EQ(loop.error, ERROR_WINHTTP_REDIRECT_FAILED);
    EXPECT_EQ(server->requestCount("/loop"), 11u) << "the first request and ten redirects";
}

TEST(WinHttpRequest, VerbsHeadersAndBody) {
    auto server = HttpTestServer::plain();
    server->setHandler([](const VskTest::HttpTestRequest& request) {
        return answer(200, request.method + ":" + request.body + ":" + request.header("X-Extra"));
    });
    const std::tuple<LPCWSTR, std::string, std::string> cases[] = {
        {u"POST", "payload", "POST:payload:1"}, {u"PUT", "", "PUT::1"}, {u"DELETE", "", "DELETE::1"},
        {u"OPTIONS", "", "OPTIONS::1"},         {u"GET", "", "GET::1"},
    };
    for (const auto& [verb, body, expected] : cases) {
        Exchange x;
        ASSERT_TRUE(x.open(server->url("/echo"), WINHTTP_ACCESS_TYPE_NO_PROXY, {}, {}, verb));
        ASSERT_EQ(x.get("X-Extra: 1\r\nX-Other: 2\r\n", body), 200u);
        std::string answerBody;
        ASSERT_TRUE(x.readAll(answerBody));
        EXPECT_EQ(answerBody, expected);
    }
    Exchange head;
    ASSERT_TRUE(head.open(server->url("/echo"), WINHTTP_ACCESS_TYPE_NO_PROXY, {}, {}, u"HEAD"));
    ASSERT_EQ(head.get(), 200u);
    std::string none;
    EXPECT_TRUE(head.readAll(none));
    EXPECT_EQ(none, "");
}

// One session keeps its connection for the next request, as WinHTTP does.
TEST(WinHttpRequest, ASessionReusesItsConnection) {
    auto server = HttpTestServer::plain();
    server->setResponse("/a", answer(200, "first"));
    server->setResponse("/b", answer(200, "second"));
    Exchange x;
    ASSERT_TRUE(x.open(server->url("/a")));
    ASSERT_EQ(x.get(), 200u);
    std::string body;
    ASSERT_TRUE(x.readAll(body));
    ASSERT_TRUE(WinHttpCloseHandle(x.request));
    x.request = WinHttpOpenRequest(x.connection, u"GET", u"/b", nullptr, nullptr, nullptr, 0);
    ASSERT_EQ(x.get(), 200u);
    body.clear();
    ASSERT_TRUE(x.readAll(body));
    EXPECT_EQ(body, "second");
    EXPECT_EQ(server->connectionCount(), 1u);
}

// The challenges of a 401 as the client asks for them, and server credentials.
TEST(WinHttpRequest, ServerChallengesAndCredentials) {
    struct Case {
        std::vector<const char*> challenges;
        DWORD supported;  // 0: WinHttpQueryAuthSchemes fails
        DWORD first;
    };
    const Case cases[] = {
        {{"Basic realm=\"kestrovan\""}, WINHTTP_AUTH_SCHEME_BASIC, WINHTTP_AUTH_SCHEME_BASIC},
        {{"Negotiate", "NTLM"},
         WINHTTP_AUTH_SCHEME_NEGOTIATE | WINHTTP_AUTH_SCHEME_NTLM,
         WINHTTP_AUTH_SCHEME_NEGOTIATE},
        {{"Digest realm=\"a, Basic b\", nonce=\"n\", qop=\"auth\", Basic realm=\"x\""},
         WINHTTP_AUTH_SCHEME_DIGEST | WINHTTP_AUTH_SCHEME_BASIC,
         WINHTTP_AUTH_SCHEME_DIGEST},
        {{"Passport1.4 da-status=srealm"}, WINHTTP_AUTH_SCHEME_PASSPORT, WINHTTP_AUTH_SCHEME_PASSPORT},
        {{"Bearer realm=\"api\""}, 0, 0},
        {{}, 0, 0},
    };
    auto server = HttpTestServer::plain();
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, std::string>> headers;
        std::string label;
        for (const char* challenge : c.challenges) {
            headers.emplace_back("WWW-Authenticate", challenge);
            label += std::string(challenge) + " | ";
        }
        SCOPED_TRACE(label);
        server->setResponse("/private", answer(401, "no", headers));
        Exchange x;
        ASSERT_TRUE(x.open(server->url("/private")));
        ASSERT_EQ(x.get(), 401u);
        DWORD supported = 0, first = 0, target = 9;
        const BOOL ok = WinHttpQueryAuthSchemes(x.request, &supported, &first, &target);
        if (!c.supported) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(GetLastError(), ERROR_INVALID_OPERATION);
            continue;
        }
        ASSERT_TRUE(ok);
        EXPECT_EQ(supported, c.supported);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(target, WINHTTP_AUTH_TARGET_SERVER);
    }

    server->setHandler([](const VskTest::HttpTestRequest& request) {
        if (request.header("Authorization") == "Basic " + VskTest::HttpTestBase64(u8"Пользователь:pass"_s))
            return answer(200, "welcome");
        return answer(401, "", {{"WWW-Authenticate", "Basic realm=\"kestrovan\""}});
    });
    Exchange x;
    ASSERT_TRUE(x.open(server->url("/members")));
    ASSERT_EQ(x.get(), 401u);
    ASSERT_TRUE(WinHttpSetCredentials(x.request, WINHTTP_AUTH_TARGET_SERVER, WINHTTP_AUTH_SCHEME_BASIC,
                                      u"Пользователь", u"pass", nullptr));
    EXPECT_EQ(x.get(), 200u) << "the credentials go out in UTF-8";
}

// ---- The body: read on demand, capped -----------------------------------------------------------------

TEST(WinHttpBody, HeadersComeBeforeAnUnreadBodyThatIsNeverDownloaded) {
    auto server = HttpTestServer::plain();
    HttpTestResponse large =
        answer(200, std::string(1 << 20, 'b'), {{"Last-Modified", "Tue, 15 Nov 1994 08:12:31 GMT"}});
    large.repeat = 64;
    server->setResponse("/setup.exe", large);
    HttpTestResponse slow = answer(200, "later");
    slow.delay = 400ms;
    server->setResponse("/slow", slow);
    {
        Exchange x;
        ASSERT_TRUE(x.open(server->url("/setup.exe")));
        ASSERT_EQ(x.get(), 200u);
        EXPECT_EQ(x.header(WINHTTP_QUERY_CONTENT_LENGTH), std::to_string(64u << 20));
        // The update check stops here: its file is up to date. The session goes on working (a
        // request that takes a while) and the unread body stays where it is.
        HINTERNET other = WinHttpOpenRequest(x.connection, u"GET", u"/slow", nullptr, nullptr, nullptr, 0);
        ASSERT_NE(other, nullptr);
        EXPECT_TRUE(WinHttpSendRequest(other, nullptr, 0, nullptr, 0, 0, 0));
        EXPECT_TRUE(WinHttpReceiveResponse(other, nullptr));
        EXPECT_TRUE(WinHttpCloseHandle(other));
        // Only what the sockets' buffers hold went out of 64 MiB.
        EXPECT_LT(server->bodyBytesWritten(), uint64_t{24} << 20);
    }
    const auto deadline = Clock::now() + 30s;
    while (server->closedConnectionCount() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server->closedConnectionCount(), 2u) << "closing the request ends the transfer";
    EXPECT_LT(server->bodyBytesWritten(), uint64_t{24} << 20);
}

TEST(WinHttpBody, ChunkedBodyReadInPieces) {
    auto server = HttpTestServer::plain();
    std::string pattern;
    for (int i = 0; i < 4096; ++i) pattern += static_cast<char>('a' + i % 26);
    HttpTestResponse chunked = answer(200, pattern);
    chunked.repeat = 768;  // 3 MiB
    chunked.chunked = true;
    server->setResponse("/crl", chunked);
    Exchange x;
    ASSERT_TRUE(x.open(server->url("/crl")));
    ASSERT_EQ(x.get(), 200u);
    EXPECT_EQ(x.header(WINHTTP_QUERY_CONTENT_LENGTH), std::nullopt) << "chunked: no length";
    std::string body;
    ASSERT_TRUE(x.readAll(body)) << x.error;
    ASSERT_EQ(body.size(), pattern.size() * 768);
    for (size_t i = 0; i < body.size(); i += 4096) ASSERT_EQ(body.compare(i, 4096, pattern), 0) << i;
    // Reads of odd sizes cut the buffer anywhere.
    Exchange y;
    ASSERT_TRUE(y.open(server->url("/crl")));
    ASSERT_EQ(y.get(), 200u);
    std::string slow;
    char piece[777];
    DWORD read = 0;
    while (WinHttpReadData(y.request, piece, sizeof(piece), &read) && read) slow.append(piece, read);
    EXPECT_EQ(slow, body);
}

// WinHttpMaxResponseBody (256 MiB): announced beyond it, the first read fails at once; sent beyond it
// without a length, the reads fail as the limit is passed.
TEST(WinHttpBody, ResponseBodyCap) {
    auto server = HttpTestServer::plain();
    HttpTestResponse announced =
        answer(200, "x", {{"Content-Length", std::to_string(WinHttpMaxResponseBody + 1)}});
    announced.stallAfter = 0;
    server->setResponse("/announced", announced);
    {
        Exchange x;
        ASSERT_TRUE(x.open(server->url("/announced")));
        ASSERT_EQ(x.get(), 200u) << "the headers are still read";
        const auto started = Clock::now();
        DWORD available = 0;
        EXPECT_FALSE(WinHttpQueryDataAvailable(x.request, &available));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
        EXPECT_LT(Clock::now() - started, 1s);
    }

    HttpTestResponse endless = answer(200, std::string(1 << 20, 'z'));
    endless.repeat = (WinHttpMaxResponseBody >> 20) + 1;
    endless.chunked = true;
    server->setResponse("/endless", endless);
    Exchange x;
    ASSERT_TRUE(x.open(server->url("/endless")));
    ASSERT_EQ(x.get(), 200u);
    std::vector<char> buffer(1 << 20);
    uint64_t total = 0;
    DWORD read = 0;
    BOOL ok = TRUE;
    while ((ok = WinHttpReadData(x.request, buffer.data(), static_cast<DWORD>(buffer.size()), &read)) && read)
        total += read;
    EXPECT_FALSE(ok);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_LE(total, WinHttpMaxResponseBody);
    EXPECT_GT(total, WinHttpMaxResponseBody - (1 << 20));
}

// ---- Failures and time-outs -------------------------------------------------------------------------

TEST(WinHttpFailures, ConnectionAndAnswerFailures) {
    Exchange refused;
    ASSERT_TRUE(refused.open("http://127.0.0.1:" + std::to_string(closedPort()) + "/"));
    EXPECT_FALSE(refused.send());
    EXPECT_EQ(refused.error, ERROR_WINHTTP_CANNOT_CONNECT);

    auto server = HttpTestServer::plain();
    HttpTestResponse hangUp;
    hangUp.closeWithoutAnswer = true;
    server->setResponse("/hang-up", hangUp);
    Exchange x;
    ASSERT_TRUE(x.open(server->url("/hang-up")));
    EXPECT_TRUE(x.send()) << "the request went out";
    EXPECT_FALSE(x.receive());
    EXPECT_EQ(x.error, ERROR_WINHTTP_CONNECTION_ERROR);
}

TEST(WinHttpFailures, ReceiveTimeOutIsHonoured) {
    auto silent = HttpTestServer::silent();
    Exchange x;
    ASSERT_TRUE(x.open(silent->url("/never")));
    ASSERT_TRUE(WinHttpSetTimeouts(x.request, 0, 2000, 2000, 500));
    const auto started = Clock::now();
    ASSERT_TRUE(x.send());
    EXPECT_FALSE(x.receive());
    const auto took = Clock::now() - started;
    EXPECT_EQ(x.error, ERROR_WINHTTP_TIMEOUT);
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 3s);

    // Set on the session, a time-out reaches the requests made from it afterwards.
    Exchange y;
    ASSERT_TRUE(y.open(silent->url("/never")));
    DWORD timeout = 300, size = sizeof(timeout);
    ASSERT_TRUE(WinHttpSetOption(y.session, WINHTTP_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof(timeout)));
    ASSERT_TRUE(WinHttpCloseHandle(y.request));
    y.request = WinHttpOpenRequest(y.connection, u"GET", u"/", nullptr, nullptr, nullptr, 0);
    timeout = 0;
    EXPECT_TRUE(WinHttpQueryOption(y.request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &timeout, &size));
    EXPECT_EQ(timeout, 30000u) << "the connection was made before";
    ASSERT_TRUE(WinHttpCloseHandle(y.connection));
    y.connection = WinHttpConnect(y.session, u"127.0.0.1", silent->port(), 0);
    ASSERT_TRUE(WinHttpCloseHandle(y.request));
    y.request = WinHttpOpenRequest(y.connection, u"GET", u"/", nullptr, nullptr, nullptr, 0);
    EXPECT_TRUE(WinHttpQueryOption(y.request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &timeout, &size));
    EXPECT_EQ(timeout, 300u);
    const auto again = Clock::now();
    EXPECT_EQ(y.get(), 0u);
    EXPECT_EQ(y.error, ERROR_WINHTTP_TIMEOUT);
    EXPECT_LT(Clock::now() - again, 2s);
}

// Headers come while the body stalls: the answer is there at once, the body read times out.
TEST(WinHttpFailures, StalledBodyTimesOutAfterTheHeaders) {
    auto server = HttpTestServer::plain();
    HttpTestResponse stalled = answer(200, std::string(1000, 's'));
    stalled.stallAfter = 10;
    server->setResponse("/stalled", stalled);
    Exchange x;
    ASSERT_TRUE(x.open(server->url("/stalled")));
    ASSERT_TRUE(WinHttpSetTimeouts(x.request, 0, 2000, 2000, 1500));
    const auto started = Clock::now();
    ASSERT_EQ(x.get(), 200u);
    EXPECT_LT(Clock::now() - started, 1000ms) << "the headers do not wait for the body";
    const auto reading = Clock::now();
    std::string body;
    EXPECT_FALSE(x.readAll(body));
    EXPECT_EQ(x.error, ERROR_WINHTTP_TIMEOUT);
    EXPECT_GE(Clock::now() - reading, 1400ms);
    EXPECT_EQ(body, std::string(10, 's'));
}

// Waits (boundedly) until the thread `tid` of this process sleeps in the kernel.
bool asleep(pid_t tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    const auto until = Clock::now() + 30s;
    while (Clock::now() < until) {
        std::ifstream file(path);
        const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const size_t name = stat.rfind(')');  // the state follows the thread's name, which may hold ')'
        if (name != std::string::npos && name + 2 < stat.size() && stat[name + 2] == 'S') return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

TEST(WinHttpFailures, ClosingTheRequestEndsAWait) {
    auto silent = HttpTestServer::silent();
    Exchange x;
    ASSERT_TRUE(x.open(silent->url("/")));
    ASSERT_TRUE(x.send());
    HINTERNET request = x.request;
    x.request = nullptr;
    std::atomic<pid_t> receiver{0};
    BOOL received = TRUE;
    DWORD error = 0;
    Clock::time_point returned;
    std::thread waiting([&] {
        receiver = gettid();
        received = WinHttpReceiveResponse(request, nullptr);
        error = GetLastError();
        returned = Clock::now();
    });
    // Closed once the receiver sleeps in its wait for the answer that the silent server never sends.
    while (receiver == 0) std::this_thread::yield();
    EXPECT_TRUE(asleep(receiver));
    const auto closed = Clock::now();
    EXPECT_TRUE(WinHttpCloseHandle(request));
    waiting.join();
    EXPECT_FALSE(received);
    EXPECT_EQ(error, ERROR_WINHTTP_OPERATION_CANCELLED);
    EXPECT_LT(returned - closed, 5s) << "the wait ran to its time-out";
}

// ---- TLS ----------------------------------------------------------------------------------------------

class WinHttpTls : public ::testing::Test {
protected:
    void SetUp() override { vsk::http::SetTestCaFile(HttpTestCa::get().caFile()); }
    void TearDown() override { vsk::http::SetTestCaFile({}); }
};

TEST_F(WinHttpTls, TrustedThroughTheTestCa) {
    auto server = HttpTestServer::tls(HttpTestCa::get().server());
    server->setResponse("/update.xml", answer(200, "secure"));
    Exchange x;
    ASSERT_TRUE(x.open(server->url("/update.xml")));
    ASSERT_TRUE(x.send()) << x.error;

    // The server certificate, as the client logs it between the send and the answer.
    WINHTTP_CERTIFICATE_INFO info{};
    DWORD size = sizeof(info);
    ASSERT_TRUE(WinHttpQueryOption(x.request, WINHTTP_OPTION_SECURITY_CERTIFICATE_STRUCT, &info, &size));
    EXPECT_EQ(Utf8(info.lpszSubjectInfo), "localhost");
    EXPECT_EQ(Utf8(info.lpszIssuerInfo), "Kestrovan HTTP Test CA");
    EXPECT_GT(info.dwKeySize, 0u);
    EXPECT_NE(info.ftExpiry.dwHighDateTime, 0u);
    LocalFree(info.lpszSubjectInfo);
    LocalFree(info.lpszIssuerInfo);
    PCCERT_CONTEXT context = nullptr;
    size = sizeof(context);
    ASSERT_TRUE(WinHttpQueryOption(x.request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &context, &size));
    ASSERT_NE(context, nullptr);
    EXPECT_GT(context->cbCertEncoded, 100u);
    CertFreeCertificateContext(context);

    ASSERT_TRUE(x.receive());
    EXPECT_EQ(x.status(), 200u);
    std::string body;
    ASSERT_TRUE(x.readAll(body));
    EXPECT_EQ(body, "secure");
}

TEST_F(WinHttpTls, CertificatesThatDoNotVerifyAreRefused) {
    const auto& ca = HttpTestCa::get();
    const std::pair<const char*, HttpTestCa::Pair> cases[] = {
        {"self-signed", ca.selfSigned()},
        {"another host name", ca.wrongHost()},
    };
    for (const auto& [what, identity] : cases) {
        SCOPED_TRACE(what);
        auto server = HttpTestServer::tls(identity);
        server->setResponse("/", answer(200, "should not arrive"));
        Exchange x;
        ASSERT_TRUE(x.open(server->url("/")));
        EXPECT_FALSE(x.send()) << "in spite of the security flags";
        EXPECT_EQ(x.error, ERROR_WINHTTP_SECURE_FAILURE);
        EXPECT_EQ(server->requestCount(), 0u);
    }
    // The system's CA store does not know the test CA.
    vsk::http::SetTestCaFile({});
    auto server = HttpTestServer::tls(ca.server());
    Exchange x;
    ASSERT_TRUE(x.open(server->url("/")));
    EXPECT_FALSE(x.send());
    EXPECT_EQ(x.error, ERROR_WINHTTP_SECURE_FAILURE);
}

TEST_F(WinHttpTls, NoRedirectFromHttpsToHttp) {
    auto plain = HttpTestServer::plain();
    plain->setResponse("/", answer(200, "plain"));
    auto server = HttpTestServer::tls(HttpTestCa::get().server());
    server->setResponse("/down", answer(302, "", {{"Location", plain->url("/")}}));
    Exchange x;
    ASSERT_TRUE(x.open(server->url("/down")));
    EXPECT_TRUE(x.send());
    EXPECT_FALSE(x.receive());
    EXPECT_EQ(x.error, ERROR_WINHTTP_REDIRECT_FAILED);
    EXPECT_EQ(plain->requestCount(), 0u);
}

// ---- Proxies --------------------------------------------------------------------------------------------

class WinHttpProxy : public ::testing::Test {
protected:
    void SetUp() override {
        vsk::http::SetTestCaFile(HttpTestCa::get().caFile());
        origin->setResponse("/file", answer(200, "through"));
        secure->setResponse("/file", answer(200, "secure through"));
    }
    void TearDown() override { vsk::http::SetTestCaFile({}); }

    std::unique_ptr<HttpTestServer> origin = HttpTestServer::plain();
    std::unique_ptr<HttpTestServer> secure = HttpTestServer::tls(HttpTestCa::get().server());
    std::unique_ptr<HttpTestServer> proxy = HttpTestServer::proxy("proxy-user", "Pr0xy-Secret");
};

TEST_F(WinHttpProxy, AsksForBasicAuthentication) {
    for (HttpTestServer* target : {origin.get(), secure.get()}) {
        SCOPED_TRACE(target->url("/file"));
        Exchange x;
        ASSERT_TRUE(x.open(target->url("/file"), WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy->address()));
        ASSERT_EQ(x.get(), 407u) << x.error;
        DWORD supported = 0, first = 0, authTarget = 9;
        ASSERT_TRUE(WinHttpQueryAuthSchemes(x.request, &supported, &first, &authTarget));
        EXPECT_EQ(supported, WINHTTP_AUTH_SCHEME_BASIC);
        EXPECT_EQ(first, WINHTTP_AUTH_SCHEME_BASIC);
        EXPECT_EQ(authTarget, WINHTTP_AUTH_TARGET_PROXY);
        EXPECT_EQ(x.header(WINHTTP_QUERY_PROXY_AUTHENTICATE), "Basic realm=\"kestrovan-test\"");
        std::string body;
        EXPECT_TRUE(x.readAll(body));

        // The client's retries on the same request: with a stored login it tries NEGOTIATE first,
        // which this proxy does not take, then the scheme the proxy named.
        ASSERT_TRUE(WinHttpSetCredentials(x.request, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_NEGOTIATE,
                                          u"proxy-user", u"Pr0xy-Secret", nullptr));
        ASSERT_EQ(x.get(), 407u) << x.error;
        ASSERT_TRUE(WinHttpQueryAuthSchemes(x.request, &supported, &first, &authTarget));
        EXPECT_EQ(supported, WINHTTP_AUTH_SCHEME_BASIC);
        ASSERT_TRUE(WinHttpSetCredentials(x.request, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                                          u"proxy-user", u"Pr0xy-Secret", nullptr));
        ASSERT_EQ(x.get(), 200u) << x.error;
        body.clear();
        ASSERT_TRUE(x.readAll(body));
        EXPECT_EQ(body, target == origin.get() ? "through" : "secure through");
        EXPECT_EQ(target->requestCount(), 1u);
        EXPECT_FALSE(target->requests()[0].hasHeader("Proxy-Authorization")) << "the proxy's alone";

        // A wrong password: the proxy asks again.
        ASSERT_TRUE(WinHttpSetCredentials(x.request, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                                          u"proxy-user", u"wrong", nullptr));
        EXPECT_EQ(x.get(), 407u);
    }
    EXPECT_GE(proxy->requestCount(), 8u);
}

TEST_F(WinHttpProxy, ProxyListsAndBypass) {
    auto open = HttpTestServer::proxy();
    const std::string list = "https=" + proxy->address() + ";http=" + open->address();
    Exchange x;
    ASSERT_TRUE(x.open(origin->url("/file"), WINHTTP_ACCESS_TYPE_NAMED_PROXY, list));
    EXPECT_EQ(x.get(), 200u) << x.error;
    EXPECT_EQ(open->requestCount(), 1u);
    EXPECT_EQ(proxy->requestCount(), 0u);

    Exchange bypassed;
    ASSERT_TRUE(bypassed.open(origin->url("/file"), WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy->address(),
                              "example.org;127.0.0.*"));
    EXPECT_EQ(bypassed.get(), 200u);
    EXPECT_EQ(proxy->requestCount(), 0u);
    EXPECT_EQ(origin->requestCount(), 2u);
}

TEST_F(WinHttpProxy, DefaultAccessFollowsTheEnvironmentAndLibcurlNeverReadsIt) {
    auto open = HttpTestServer::proxy();
    VskTest::EnvGuard https("https_proxy", nullptr), httpsUpper("HTTPS_PROXY", nullptr);
    VskTest::EnvGuard noProxy("no_proxy", nullptr), noProxyUpper("NO_PROXY", nullptr);
    VskTest::EnvGuard all("all_proxy", nullptr), allUpper("ALL_PROXY", nullptr);
    VskTest::EnvGuard httpUpper("HTTP_PROXY", nullptr);
    {
        VskTest::EnvGuard http("http_proxy", ("http://" + open->address()).c_str());
        Exchange x;
        ASSERT_TRUE(x.open(origin->url("/file"), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY));
        EXPECT_EQ(x.get(), 200u) << x.error;
        EXPECT_EQ(open->requestCount(), 1u);

        VskTest::EnvGuard except("no_proxy", "127.0.0.1");
        Exchange direct;
        ASSERT_TRUE(direct.open(origin->url("/file"), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY));
        EXPECT_EQ(direct.get(), 200u);
        EXPECT_EQ(open->requestCount(), 1u);
    }
    // A proxy in the environment that would fail: no proxy means none.
    const std::string dead = "http://127.0.0.1:" + std::to_string(closedPort());
    VskTest::EnvGuard http("http_proxy", dead.c_str()), httpsDead("https_proxy", dead.c_str());
    VskTest::EnvGuard allDead("ALL_PROXY", dead.c_str());
    for (HttpTestServer* target : {origin.get(), secure.get()}) {
        Exchange x;
        ASSERT_TRUE(x.open(target->url("/file")));
        EXPECT_EQ(x.get(), 200u) << x.error;
    }
}

// The proxy password and a password in the URL never reach the log, at its most detailed level.
TEST_F(WinHttpProxy, NoPasswordInTheLog) {
    VskTest::LogCapture log(5);
    const std::string deadProxy = "127.0.0.1:" + std::to_string(closedPort());
    Exchange refused;
    ASSERT_TRUE(
        refused.open("http://url-user:Url-Secret@127.0.0.1:" + std::to_string(origin->port()) + "/file",
                     WINHTTP_ACCESS_TYPE_NAMED_PROXY, "http://proxy-user:Pr0xy-Secret@" + deadProxy));
    ASSERT_TRUE(WinHttpSetCredentials(refused.request, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                                      u"proxy-user", u"Pr0xy-Secret", nullptr));
    ASSERT_TRUE(WinHttpSetCredentials(refused.request, WINHTTP_AUTH_TARGET_SERVER, WINHTTP_AUTH_SCHEME_BASIC,
                                      u"url-user", u"Url-Secret", nullptr));
    EXPECT_FALSE(refused.send());
    EXPECT_EQ(refused.error, ERROR_WINHTTP_CANNOT_CONNECT);

    Exchange hangUp;
    HttpTestResponse close;
    close.closeWithoutAnswer = true;
    origin->setResponse("/hang-up", close);
    ASSERT_TRUE(hangUp.open(origin->url("/hang-up"), WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy->address()));
    ASSERT_TRUE(WinHttpSetCredentials(hangUp.request, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                                      u"proxy-user", u"Pr0xy-Secret", nullptr));
    EXPECT_EQ(hangUp.get(), 0u);

    const auto lines = log.lines();
    EXPECT_GE(log.count(u"WinHTTP"), 2u) << "both failures are reported";
    EXPECT_TRUE(log.any(u"proxy-user:***@127.0.0.1")) << "the proxy is named, its password masked";
    for (const auto& line : lines) {
        EXPECT_EQ(line.find(u"Pr0xy-Secret"), std::u16string::npos) << Utf8(line);
        EXPECT_EQ(line.find(u"Url-Secret"), std::u16string::npos) << Utf8(line);
        EXPECT_EQ(line.find(u"UHIweHktU2VjcmV0"), std::u16string::npos) << "nor in Base64";
    }
}

}  // namespace
