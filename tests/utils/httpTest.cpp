// The HTTP client against local servers (tests/common/httpTestServer.h): URL splitting, handle reuse,
// status, Last-Modified and the download with progress, the proxy fall-back in every mode, proxy and
// server authentication, TLS verification, the size cap, and no password in the log.
#include "winhttpImpl.h"

#include <vsk/platform/registry.h>
#include <vsk/utils/http.h>
#include <vsk/utils/log.h>

#include <httpTestServer.h>
#include <testSupport.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Vsk::InternalUtils::CHttp;
using Vsk::InternalUtils::CProxyData;
using Vsk::Utils::CDataBlob;
using Vsk::Utils::CError;
using Vsk::Utils::CProxySettings;
using Vsk::Utils::CWString;
using VskTest::EnvGuard;
using VskTest::HttpTestCa;
using VskTest::HttpTestResponse;
using VskTest::HttpTestServer;
using VskTest::Utf16;
using VskTest::Utf8;

const char16_t* const NotFoundText =
    u"HTTP Status Code = 404. The server has not found anything that matches the requested URI.";

CWString W(const std::string& utf8) {
    return CWString(Utf16(utf8).c_str());
}

HttpTestResponse answer(int status, std::string body = {},
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpTestResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

// The client's errors joined as the callers join them.
std::u16string errorsOf(CHttp& http) {
    return http.format(CWString(u"\r\n")).getText().toU16();
}
std::u16string U(const std::string& ascii) {
    return Utf16(ascii);
}

// A port on 127.0.0.1 that nothing listens on.
uint16_t closedPort() {
    auto server = HttpTestServer::plain();
    const uint16_t port = server->port();
    server->stop();
    return port;
}

CProxySettings settingsOfMode(DWORD mode) {
    CProxySettings settings;
    if (mode == CProxySettings::ModeNoProxy) settings.getImpl()->setNoProxy();
    return settings;
}

// A manual proxy at `address` ("127.0.0.1:port") with a login.
CProxySettings manualProxy(const std::string& address, const std::string& login = {},
                           const std::string& password = {}) {
    CProxySettings settings;
    settings.put_Address(W("http://" + address));
    settings.put_Login(W(login));
    settings.put_Password(W(password));
    return settings;
}

// Nothing of the machine's proxy set-up reaches the fall-back: no proxy variables, no browser
// settings, no remembered proxy, no windows.
class HttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        VskTest::ClearBrowserProxy();
        Vsk::InternalUtils::SetLastSucceededProxy(CProxyData{});
        Vsk::InternalUtils::SetHttpLoginDialog(nullptr);
    }
    void TearDown() override {
        VskTest::ClearBrowserProxy();
        Vsk::InternalUtils::SetLastSucceededProxy(CProxyData{});
        Vsk::InternalUtils::SetHttpLoginDialog(nullptr);
        vsk::http::SetTestCaFile({});
    }

    // The browser settings name `proxy` as the current user's proxy.
    static void setBrowserProxy(const std::string& proxy) { ASSERT_TRUE(VskTest::SetBrowserProxy(proxy)); }

    EnvGuard m_https{"https_proxy", nullptr}, m_httpsUpper{"HTTPS_PROXY", nullptr};
    EnvGuard m_http{"http_proxy", nullptr}, m_httpUpper{"HTTP_PROXY", nullptr};
    EnvGuard m_all{"all_proxy", nullptr}, m_allUpper{"ALL_PROXY", nullptr};
    EnvGuard m_no{"no_proxy", nullptr}, m_noUpper{"NO_PROXY", nullptr};
    std::unique_ptr<HttpTestServer> m_origin = HttpTestServer::plain();
};

// ---- Texts and URLs ---------------------------------------------------------------------------------

TEST(HttpTexts, SplitUrl) {
    struct Case {
        const char* url;
        bool split;
        const char* host = nullptr;
        const char* path = nullptr;
        const char* user = nullptr;      // "keep": the output keeps what it held
        const char* password = nullptr;  // the same
        WORD port = 0;
        int scheme = 0;
    };
    const std::string longHostUrl = "http://" + std::string(256, 'h') + "/";
    const std::string longestHost(255, 'h');
    const Case cases[] = {
        {"http://example.org/crl/ca.crl?x=1", true, "example.org", "/crl/ca.crl?x=1", "keep", "keep", 80, 1},
        {"https://user:secret@example.org:8443/a", true, "example.org", "/a", "user", "secret", 8443, 2},
        {"https://example.org", true, "example.org", "", "keep", "keep", 443, 2},
        // The scheme is WinHTTP's when the text does not begin with it in lower case.
        {"HTTPS://Example.org/x", true, "Example.org", "/x", "keep", "keep", 443, 2},
        {"http://[::1]:8080/p", true, "::1", "/p", "keep", "keep", 8080, 1},
        {"ftp://example.org/file", false},
        {"example.org:8080", false},
        {"", false},
        {longHostUrl.c_str(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        CWString host(u"old"), path(u"old"), user(u"keep"), password(u"keep");
        WORD port = 1;
        int scheme = 9;
        ASSERT_EQ(Vsk::InternalUtils::SplitUrl(W(c.url), &host, &path, &user, &password, &port, &scheme),
                  c.split);
        if (!c.split) {
            EXPECT_EQ(Utf8(host), "old");
            continue;
        }
        EXPECT_EQ(Utf8(host), c.host);
        EXPECT_EQ(Utf8(path), c.path);
        EXPECT_EQ(Utf8(user), c.user);
        EXPECT_EQ(Utf8(password), c.password);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(scheme, c.scheme);
    }
    // Every output may be missing; a host of 255 characters still fits.
    EXPECT_TRUE(Vsk::InternalUtils::SplitUrl(W("http://" + longestHost + "/"), nullptr, nullptr, nullptr,
                                             nullptr, nullptr, nullptr));
}

TEST(HttpTexts, StatusTextsAndMaskedPasswords) {
    EXPECT_STREQ(Vsk::InternalUtils::GetHttpStatusText(404),
                 "The server has not found anything that matches the requested URI.");
    EXPECT_STREQ(
        Vsk::InternalUtils::GetHttpStatusText(505),
        "The server does not support the HTTP protocol version that was used in the request message.");
    EXPECT_STREQ(Vsk::InternalUtils::GetHttpStatusText(306), "");

    const std::pair<const char*, const char*> masked[] = {
        {"http://user:secret@host:8080/path", "http://user:***@host:8080/path"},
        {"user:secret@host:3128", "user:***@host:3128"},
        // Unescaped '/' and '@' in the password hide it all the same.
        {"https://user:se/c@ret@host/x", "https://user:***@host/x"},
        {"http://user@host/", "http://user@host/"},
        {"http://host:80/a@b", "http://host:***@b"},
        {"http://host:80/file", "http://host:80/file"},
        {"", ""},
    };
    for (const auto& [text, expected] : masked)
        EXPECT_EQ(Utf8(Vsk::InternalUtils::MaskUrlPassword(W(text))), expected) << text;
}

// ---- URL and handles ----------------------------------------------------------------------------------

TEST_F(HttpTest, UrlErrorsAndHandleReuse) {
    CProxySettings direct = settingsOfMode(CProxySettings::ModeNoProxy);
    CHttp http(&direct);
    // These refusals follow no failed call: what an earlier call left on the thread is not theirs.
    SetLastError(ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(http.SendRequest(CDataBlob(), 1, W("VosKel"), CWString(), nullptr), 0);
    EXPECT_EQ(errorsOf(http), u"Не был задан URL(Uniform Resource Locator).");
    SetLastError(ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(http.put_Url(CWString()));
    EXPECT_EQ(errorsOf(http), u"URL пуст.");
    EXPECT_FALSE(http.put_Url(W(" ftp://example.org/x ")));
    EXPECT_EQ(errorsOf(http).rfind(u"Неверный URL \" ftp://example.org/x \".\r\n12006: ", 0), 0u)
        << "the system's text of WinHTTP's code follows";
    EXPECT_EQ(http.SendRequest(CDataBlob(), 1, W("VosKel"), CWString(), nullptr), 0);
    EXPECT_EQ(http.getCount(), 0u) << "no host: nothing more to say";

    m_origin->setResponse("/a", answer(200, "a"));
    m_origin->setResponse("/b", answer(200, "b"));
    auto other = HttpTestServer::plain();
    other->setResponse("/a", answer(200, "other"));
    ASSERT_TRUE(http.put_Url(W("  " + m_origin->url("/a") + "\t")));
    EXPECT_EQ(Utf8(http.getUrl()), m_origin->url("/a"));
    EXPECT_EQ(http.getPort(), m_origin->port());
    ASSERT_EQ(http.SendRequest(CDataBlob(), 1, W("VosKel"), CWString(), nullptr), 200)
        << Utf8(errorsOf(http));
    EXPECT_EQ(m_origin->requests().at(0).header("User-Agent"), "VosKel");
    EXPECT_EQ(m_origin->requests().at(0).header("Pragma"), "no-cache");
    http.Download(nullptr);
    const auto& request = *http.getRequest();
    const HINTERNET session = request.m_session, connection = request.m_connection;

    // Another path: the request goes, the session and the connection stay and are used again.
    ASSERT_TRUE(http.put_Url(W(m_origin->url("/b"))));
    EXPECT_EQ(request.m_request, nullptr);
    EXPECT_EQ(request.m_session, session);
    EXPECT_EQ(request.m_connection, connection);
    ASSERT_EQ(http.SendRequest(CDataBlob(), 1, W("VosKel"), CWString(), nullptr), 200);
    const CDataBlob b = http.Download(nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.getData()), b.getSize()), "b");
    EXPECT_EQ(m_origin->connectionCount(), 1u);

    // Another port: a new connection in the same session.
    ASSERT_TRUE(http.put_Url(W(other->url("/a"))));
    EXPECT_EQ(request.m_connection, nullptr);
    EXPECT_EQ(request.m_session, session);
    ASSERT_EQ(http.SendRequest(CDataBlob(), 1, W("VosKel"), CWString(), nullptr), 200);
    // Another agent: a new session.
    ASSERT_EQ(http.SendRequest(CDataBlob(), 1, CWString(u"Кестрован"), CWString(), nullptr), 200);
    EXPECT_NE(request.m_session, nullptr);
    EXPECT_EQ(other->requests().at(1).header("User-Agent"), Utf8(u8"Кестрован"));
    EXPECT_EQ(other->connectionCount(), 2u);
    EXPECT_EQ(http.getCount(), 0u) << Utf8(errorsOf(http));
}

// ---- Answer, Last-Modified and download
// ---------------------------------------------------------------------

// Records what the download reports and cancels when told to.
class ProgressRecorder : public Vsk::Utils::IProgress {
public:
    explicit ProgressRecorder(int cancelAfter = -1) : m_cancelAfter(cancelAfter) {}
    void start(const WCHAR* title) override { m_title = title; }
    void stop() override {}
    bool setRange(uint32_t range) override {
        m_range = range;
        return true;
    }
    uint32_t getRange() override { return m_range; }
    void setPos(uint32_t position) override { m_positions.push_back(position); }
    int32_t getPos() override { return m_positions.empty() ? -1 : static_cast<int32_t>(m_positions.back()); }
    void next() override {}
    bool isCancelled() override {
        return m_cancelAfter >= 0 && static_cast<int>(m_positions.size()) > m_cancelAfter;
    }

    std::u16string m_title;
    uint32_t m_range = 0;
    std::vector<uint32_t> m_positions;
    int m_cancelAfter;
};

TEST_F(HttpTest, AnswerLastModifiedAndDownloadWithProgress) {
    CProxySettings direct = settingsOfMode(CProxySettings::ModeNoProxy);
    {
        CHttp idle(&direct);
        SetLastError(ERROR_FILE_NOT_FOUND);
        const SYSTEMTIME none = idle.getLastModified();
        EXPECT_EQ(none.wYear, 0);
        EXPECT_EQ(idle.Download(nullptr).getSize(), 0u);
        EXPECT_EQ(idle.getCount(), 2u);
        EXPECT_EQ(errorsOf(idle), u"Запрос не был послан!");
    }

    const std::string body(300000, 'c');
    HttpTestResponse withLength = answer(200, body, {{"Last-Modified", "Tue, 15 Nov 1994 08:12:31 GMT"}});
    HttpTestResponse chunked = withLength;
    chunked.chunked = true;
    m_origin->setResponse("/ca.crl", withLength);
    m_origin->setResponse("/chunked.crl", chunked);
    struct Case {
        const char* path;
        int cancelAfter;
        bool started;  // the progress knows the length
    };
    const Case cases[] = {{"/ca.crl", -1, true}, {"/chunked.crl", -1, false}, {"/ca.crl", 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " cancel after " + std::to_string(c.cancelAfter));
        CHttp http(&direct);
        ASSERT_TRUE(http.put_Url(W(m_origin->url(c.path))));
        ASSERT_EQ(http.SendRequest(CDataBlob(), 1, W("VosKel"), CWString(), nullptr), 200)
            << Utf8(errorsOf(http));
        const SYSTEMTIME modified = http.getLastModified();
        EXPECT_EQ(modified.wYear, 1994);
        EXPECT_EQ(modified.wMonth, 11);
        EXPECT_EQ(modified.wDay, 15);
        EXPECT_EQ(modified.wHour, 8);
        EXPECT_EQ(modified.wMinute, 12);
        EXPECT_EQ(modified.wSecond, 31);
        ProgressRecorder progress(c.cancelAfter);
        if (c.cancelAfter >= 0) {
            const CError error = VskTest::Thrown([&] { http.Download(&progress); });
            EXPECT_EQ(error.getCode(), 1223);
            EXPECT_EQ(error.getMessage().toU16().rfind(u"Скачивание отменено пользователем.", 0), 0u);
            continue;
        }
        const CDataBlob downloaded = http.Download(&progress);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(downloaded.getData()), downloaded.getSize()),
                  body);
        EXPECT_EQ(progress.m_title, c.started ? u"Скачивание " + U(std::string(c.path).substr(1)) : u"");
        EXPECT_EQ(progress.m_range, c.started ? body.size() : 0u);
        ASSERT_FALSE(progress.m_positions.empty());
        EXPECT_TRUE(std::is_sorted(progress.m_positions.begin(), progress.m_positions.end()));
        EXPECT_EQ(progress.m_positions.back(), body.size());
    }
}

// Announced beyond the cap, the body is refused at once with the download error and code 8.
TEST_F(HttpTest, DownloadSizeCap) {
    HttpTestResponse huge =
        answer(200, "x", {{"Content-Length", std::to_string(Vsk::InternalUtils::MaxDownloadSize + 1)}});
    huge.stallAfter = 0;
    m_origin->setResponse("/huge.crl", huge);
    CProxySettings direct = settingsOfMode(CProxySettings::ModeNoProxy);
    CHttp http(&direct);
    ASSERT_TRUE(http.put_Url(W(m_origin->url("/huge.crl"))));
    ASSERT_EQ(http.SendRequest(CDataBlob(), 1, W("VosKel"), CWString(), nullptr), 200);
    ProgressRecorder progress;
    const auto started = std::chrono::steady_clock::now();
    const CError error = VskTest::Thrown([&] { http.Download(&progress); });
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(error.getCode(), 8);
    EXPECT_EQ(
        error.getMessage().toU16().rfind(u"Не удалось скачать данные c " + U(m_origin->url("/huge.crl")), 0),
        0u)
        << Utf8(error.getMessage());
    EXPECT_TRUE(progress.m_positions.empty());
}

// ---- The fall-back
// -------------------------------------------------------------------------------------------

// Every source is asked in automatic mode (the browser settings name no proxy, the proxy for the URL
// cannot be found, the remembered one and the default are no proxy), but the one route they all lead
// to, no proxy, is tried once; the other modes try once.
TEST_F(HttpTest, NotFoundTriesEveryProxySource) {
    m_origin->setResponse("/missing.crl", answer(404, "no"));
    auto open = HttpTestServer::proxy();
    struct Case {
        const char* what;
        CProxySettings settings;
        size_t attempts;
        DWORD tried;
    };
    Case cases[] = {
        {"automatic", settingsOfMode(CProxySettings::ModeAutomatic), 1, 0x0F},
        {"no proxy", settingsOfMode(CProxySettings::ModeNoProxy), 1, 0x01},
        {"manual", manualProxy(open->address()), 1, 0x20},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_origin->resetCounts();
        const DWORD mode = c.settings.get_Mode();
        CHttp http(&c.settings);
        ASSERT_TRUE(http.put_Url(W(m_origin->url("/missing.crl"))));
        // An answer with an error status is no failed call: the error carries the status alone.
        SetLastError(ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(http.SendRequest(CDataBlob(), 1, W("VosKel"), CWString(), nullptr), 0);
        EXPECT_EQ(m_origin->requestCount(), c.attempts);
        EXPECT_EQ(http.getRequest()->m_triedSources, c.tried);
        EXPECT_EQ(c.settings.get_Mode(), mode);
        EXPECT_EQ(http.getCount(), c.attempts) << "one error per attempt";
        EXPECT_EQ(errorsOf(http), NotFoundText);
    }
    EXPECT_EQ(open->requestCount(), 1u);
}

// The automatic order: the browser's proxy, the proxy for the URL (none found), the remembered one, the
// machine default, then none; the settings stay automatic after the no-proxy step.
TEST_F(HttpTest, AutomaticFallBackOrderKeepsTheMode) {
    std::vector<std::string> order;
    std::mutex orderLock;
    auto fakeProxy = [&](const std::string& name, int status) {
        auto server = HttpTestServer::plain();
        server->setHandler([&, name, status](const VskTest::HttpTestRequest&) {
            std::lock_guard guard(orderLock);
            order.push_back(name);
            return answer(status, name);
        });
        return server;
    };
    auto browser = fakeProxy("browser", 500);
    auto remembered = fakeProxy("remembered", 502);
    auto machine = fakeProxy("default", 503);
    m_origin->setHandler([&](const VskTest::HttpTestRequest&) {
        std::lock_guard guard(orderLock);
        order.push_back("direct");
        return answer(200, "crl");
    });
    setBrowserProxy(browser->address());
    CProxyData last;
    last.m_accessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    last.m_host = CWString(u"127.0.0.1");
    last.m_port = remembered->port();
    Vsk::InternalUtils::SetLastSucceededProxy(last);
    EnvGuard http_proxy("http_proxy", ("http://" + machine->address()).c_str());

    CProxySettings settings;
    CHttp http(&settings);
    ASSERT_TRUE(http.put_Url(W(m_origin->url("/ca.crl"))));
    EXPECT_EQ(http.SendRequest(CDataBlob(), 1, W("VosKel"), CWString(), nullptr), 200);
    EXPECT_EQ(order, (std::vector<std::string>{"browser", "remembered", "default", "direct"}));
    EXPECT_EQ(http.getCount(), 3u);
    const std::u16string errors = errorsOf(http);
    EXPECT_NE(errors.find(u"1 - HTTP Status Code = 500"), std::u16string::npos) << Utf8(errors);
    EXPECT_LT(errors.find(u"1 - HTTP Status Code = 500"), errors.find(u"2 - HTTP Status Code = 502"))
        << Utf8(errors);
    EXPECT_LT(errors.find(u"2 - HTTP Status Code = 502"), errors.find(u"3 - HTTP Status Code = 503"))
        << Utf8(errors);
    EXPECT_EQ(settings.get_Mode(), CProxySettings::ModeAutomatic);
    EXPECT_EQ(settings.getImpl()->m_accessType, WINHTTP_ACCESS_TYPE_NO_PROXY);
    EXPECT_EQ(Vsk::InternalUtils::GetLastSucceededProxy().m_accessType, WINHTTP_ACCESS_TYPE_NO_PROXY);
    EXPECT_GE(settings.getImpl()->getCount(), 1u) << "the proxy for the URL could not be found";

    // The next request starts again at the browser's proxy, which may now be answered with the stored
    // login although the no-proxy step allowed no scheme.
    auto asking = HttpTestServer::proxy("proxy-user", "Pr0xy-Secret");
    setBrowserProxy(asking->address());
    settings.put_Login(W("proxy-user"));
    settings.put_Password(W("Pr0xy-Secret"));
    order.clear();
    CHttp again(&settings);
    ASSERT_TRUE(again.put_Url(W(m_origin->url("/ca.crl"))));
    EXPECT_EQ(again.SendRequest(CDataBlob(), 1, W("VosKel"), CWString(), nullptr), 200)
        << Utf8(errorsOf(again));
    EXPECT_EQ(order, std::vector<std::string>{"direct"});
    EXPECT_EQ(asking->requestCount(), 2u) << "asked once, then answered";
    EXPECT_EQ(settings.get_Mode(), CProxySettings::ModeAutomatic);
}

// ---- Authentication
// ------------------------------------------------------------------------------------------

TEST_F(HttpTest, ServerAuthenticationIsRefused) {
    m_origin->setResponse("/private", answer(401, "", {{"WWW-Authenticate", "Basic realm=\"x\""}}));
    CProxySettings direct = settingsOfMode(CProxySettings::ModeNoProxy);
    CHttp http(&direct);
    ASSERT_TRUE(http.put_Url(
        W("http://user:Server-Secret@127.0.0.1:" + std::to_string(m_origin->port()) + "/private")));
    EXPECT_EQ(http.SendRequest(CDataBlob(), 1, W("VosKel"), CWString(), reinterpret_cast<HWND>(1)), 0);
    EXPECT_EQ(errorsOf(http),
              u"Сервер \"127.0.0.1\" требует авторизации. Анонимная авторизация не поддерживается.");
    EXPECT_FALSE(m_origin->requests().at(0).hasHeader("Authorization"));
}

struct LoginScript {
    int calls = 0;
    std::u16string caption;
    HWND parent = nullptr;
    const char* user = nullptr;  // null: cancel
    const char* password = nullptr;
};
LoginScript* g_login = nullptr;

bool scriptedLogin(Vsk::Utils::CErrorFormatter* errors, const CWString& caption, CWString& user,
                   CWString& password, HWND parent) {
    ++g_login->calls;
    g_login->caption = caption.toU16();
    g_login->parent = parent;
    if (!g_login->user) {
        errors->push(CError(caption + u". Авторизация отменена пользователем.", 0u));
        return false;
    }
    user = W(g_login->user);
    password = W(g_login->password);
    return true;
}

// A proxy that asks for Basic authentication: a stored login is sent with the scheme the proxy names
// without asking; without one the login dialog asks, when there is a window to own it.
TEST_F(HttpTest, ProxyAuthentication) {
    auto proxy = HttpTestServer::proxy("proxy-user", "Pr0xy-Secret");
    m_origin->setResponse("/ca.crl", answer(200, "crl"));
    HWND const window = reinterpret_cast<HWND>(1);
    struct Case {
        const char* what;
        const char* login;
        const char* password;
        HWND parent;
        LoginScript script;
        int status;
        size_t proxyRequests;
        const char16_t* error;  // the start of the errors, when the request fails
    };
    const Case cases[] = {
        {"stored login", "proxy-user", "Pr0xy-Secret", nullptr, {}, 200, 2, nullptr},
        {"stored wrong password",
         "proxy-user",
         "wrong",
         nullptr,
         {},
         0,
         2,
         u"HTTP Status Code = 407. Proxy authentication required."},
        {"no login, no window",
         "",
         "",
         nullptr,
         {},
         0,
         1,
         u"HTTP Status Code = 407. Proxy authentication required."},
        {"asked", "", "", window, {0, {}, nullptr, "proxy-user", "Pr0xy-Secret"}, 200, 2, nullptr},
        {"asked and cancelled",
         "",
         "",
         window,
         {},
         0,
         1,
         u"Прокси сервер требует авторизации. Авторизация отменена пользователем."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        proxy->resetCounts();
        LoginScript script = c.script;
        g_login = &script;
        Vsk::InternalUtils::SetHttpLoginDialog(&scriptedLogin);
        Vsk::InternalUtils::SetLastSucceededProxy(CProxyData{});
        CProxySettings settings = manualProxy(proxy->address(), c.login, c.password);
        CHttp http(&settings);
        ASSERT_TRUE(http.put_Url(W(m_origin->url("/ca.crl"))));
        EXPECT_EQ(http.SendRequest(CDataBlob(), 1, W("VosKel"), CWString(), c.parent), c.status);
        EXPECT_EQ(proxy->requestCount(), c.proxyRequests);
        EXPECT_EQ(script.calls, c.parent ? 1 : 0);
        if (c.parent) {
            EXPECT_EQ(script.caption, u"Прокси сервер требует авторизации");
            EXPECT_EQ(script.parent, c.parent);
        }
        if (c.status == 200) {
            EXPECT_EQ(http.getCount(), 0u) << Utf8(errorsOf(http));
            // The credentials that worked are the shared settings' and the remembered proxy's.
            EXPECT_EQ(Utf8(settings.get_Login()), "proxy-user");
            const CProxyData last = Vsk::InternalUtils::GetLastSucceededProxy();
            EXPECT_EQ(Utf8(last.m_host), "127.0.0.1");
            EXPECT_EQ(last.m_port, proxy->port());
            EXPECT_EQ(Utf8(last.m_login), "proxy-user");
        } else {
            EXPECT_EQ(errorsOf(http).rfind(c.error, 0), 0u) << Utf8(errorsOf(http));
        }
    }
    g_login = nullptr;
}

// ---- TLS
// ----------------------------------------------------------------------------------------------------

// Server certificates are verified in spite of anything: one that does not verify fails every
// attempt with 12175.
TEST_F(HttpTest, TlsServerCertificateIsVerified) {
    vsk::http::SetTestCaFile(HttpTestCa::get().caFile());
    const auto& ca = HttpTestCa::get();
    struct Case {
        const char* what;
        const HttpTestCa::Pair& identity;
        int status;
    };
    const Case cases[] = {
        {"trusted", ca.server(), 200},
        {"self-signed", ca.selfSigned(), 0},
        {"another host name", ca.wrongHost(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto server = HttpTestServer::tls(c.identity);
        server->setResponse("/update.exe", answer(200, "program"));
        VskTest::LogCapture log(4);
        CHttp http;
        ASSERT_TRUE(http.put_Url(W(server->url("/update.exe"))));
        EXPECT_EQ(http.getScheme(), INTERNET_SCHEME_HTTPS);
        EXPECT_EQ(http.SendRequest(CDataBlob(), 1, CWString(u"Кестрован"), CWString(), nullptr), c.status);
        if (c.status == 200) {
            EXPECT_TRUE(
                log.any(u"Сертификат сервера: Subject =\r\nlocalhost\r\nIssuer =\r\nKestrovan HTTP Test CA"));
            continue;
        }
        EXPECT_EQ(server->requestCount(), 0u);
        EXPECT_EQ(http.getCount(), 1u) << "the automatic mode's sources all lead to one route, no proxy";
        const CError errors = http.format(CWString(u"\r\n"));
        EXPECT_EQ(errors.getCode(), 12175);
        EXPECT_NE(Utf8(errors.getText()).find("URL: " + server->url("/update.exe")), std::string::npos);
    }
}

// A handshake that fails (https to a server that speaks plain HTTP) fails alike through every proxy:
// the fall-back stops at the first attempt.
TEST_F(HttpTest, FailedHandshakeStopsTheFallBack) {
    // Answers every connection at once with plain text and closes it.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::atomic<int> connections{0};
    std::thread plainText([&] {
        for (int fd; (fd = accept(listener, nullptr, nullptr)) >= 0; close(fd)) {
            ++connections;
            const char answer[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
            send(fd, answer, sizeof(answer) - 1, MSG_NOSIGNAL);
        }
    });
    CHttp http;
    ASSERT_TRUE(http.put_Url(W("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/ca.crl")));
    EXPECT_EQ(http.SendRequest(CDataBlob(), 1, W("VosKel"), CWString(), nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(SEC_E_ILLEGAL_MESSAGE));
    EXPECT_EQ(http.getCount(), 1u) << Utf8(errorsOf(http));
    EXPECT_EQ(http.getRequest()->m_triedSources, 0x09u) << "only the browser's settings (no proxy in them)";
    EXPECT_EQ(connections.load(), 1);
    shutdown(listener, SHUT_RDWR);
    close(listener);
    plainText.join();
}

// ---- No password in the log
// ---------------------------------------------------------------------------------

TEST_F(HttpTest, NoPasswordInTheLogAtLevelFive) {
    VskTest::LogCapture log(5);
    auto proxy = HttpTestServer::proxy("proxy-user", "Pr0xy-Secret");
    m_origin->setResponse("/ca.crl", answer(200, "crl"));
    const std::string withPassword = "http://url-user:Url-Secret@127.0.0.1:";
    {
        // Through the proxy, its credentials given in its address.
        CProxySettings settings;
        settings.put_Address(W("http://proxy-user:Pr0xy-Secret@" + proxy->address()));
        CHttp http(&settings);
        ASSERT_TRUE(http.put_Url(W(withPassword + std::to_string(m_origin->port()) + "/ca.crl")));
        ASSERT_EQ(http.SendRequest(CDataBlob(), 1, W("VosKel"), CWString(), nullptr), 200)
            << Utf8(errorsOf(http));
        http.Download(nullptr);
    }
    std::u16string errors;
    {
        // A failed send names the URL and the proxy.
        CProxySettings settings;
        settings.put_Address(W("127.0.0.1:" + std::to_string(closedPort())));
        settings.put_Login(W("proxy-user"));
        settings.put_Password(W("Pr0xy-Secret"));
        CHttp http(&settings);
        ASSERT_TRUE(http.put_Url(W(withPassword + std::to_string(m_origin->port()) + "/ca.crl")));
        EXPECT_EQ(http.SendRequest(CDataBlob(), 1, W("VosKel"), CWString(), nullptr), 0);
        errors = errorsOf(http);
        EXPECT_FALSE(http.put_Url(W("ftp://url-user:Url-Secret@127.0.0.1/")));
        errors += errorsOf(http);
    }
    EXPECT_NE(errors.find(u"URL: http://url-user:***@127.0.0.1:"), std::u16string::npos) << Utf8(errors);
    EXPECT_NE(errors.find(u"\nProxy server: proxy-user:***@127.0.0.1:"), std::u16string::npos)
        << Utf8(errors);
    EXPECT_NE(errors.find(u"Неверный URL \"ftp://url-user:***@127.0.0.1/\"."), std::u16string::npos)
        << Utf8(errors);
    EXPECT_TRUE(log.any(u"proxy-user:***@127.0.0.1")) << "the proxy is named, its password masked";
    EXPECT_TRUE(log.any(u"HTTP Status Code = 200"));
    EXPECT_EQ(errors.find(u"Pr0xy-Secret"), std::u16string::npos);
    EXPECT_EQ(errors.find(u"Url-Secret"), std::u16string::npos);
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find(u"Pr0xy-Secret"), std::u16string::npos) << Utf8(line);
        EXPECT_EQ(line.find(u"Url-Secret"), std::u16string::npos) << Utf8(line);
        EXPECT_EQ(line.find(u"UHIweHktU2VjcmV0"), std::u16string::npos) << "nor in Base64";
    }
}

}  // namespace
