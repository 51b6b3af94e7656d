// Proxy lists and sources of the WinHTTP stand-in, and its error mapping: the parts that need no
// server.
#include "winhttpImpl.h"

#include <vsk/platform/kernel.h>
#include <vsk/platform/module.h>
#include <vsk/platform/registry.h>

#include <testSupport.h>

#include <gtest/gtest.h>

namespace {

using VskTest::EnvGuard;
using VskTest::Utf8;

std::string taken(LPWSTR text) {
    if (!text) return "<null>";
    std::string out = Utf8(text);
    EXPECT_EQ(GlobalFree(text), nullptr);
    return out;
}

TEST(WinHttpProxyList, PicksTheEntryForTheScheme) {
    struct Case {
        const char* list;
        bool secure;
        const char* proxy;
    };
    const Case cases[] = {
        {"proxy:3128", false, "http://proxy:3128"},
        {"proxy", true, "http://proxy:80"},
        {"http=p1:1;https=p2:2", false, "http://p1:1"},
        {"http=p1:1;https=p2:2", true, "http://p2:2"},
        {"HTTPS=p2:2 general:3", false, "http://general:3"},
        {"https=p2:2  general:3", true, "http://p2:2"},
        {"first:1; second:2", false, "http://first:1"},
        {"http://p:8080/", false, "http://p:8080"},
        {"user:password@p:8", false, "http://p:8"},
        {"[::1]:3128", false, "http://[::1]:3128"},
        // Nothing usable: another kind of proxy, another scheme, a broken port, nothing at all.
        {"socks=s:1080", false, ""},
        {"http=p1:1", true, ""},
        {"https://p:443", false, ""},
        {"p:99999", false, ""},
        {"p:x", false, ""},
        {"", false, ""},
        {" ; ", false, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vsk::http::ProxyFromList(c.list, c.secure), c.proxy)
            << c.list << (c.secure ? " https" : " http");
}

TEST(WinHttpProxyList, BypassMatchesLikeWinHttp) {
    struct Case {
        const char* bypass;
        const char* host;
        uint16_t port;
        bool match;
    };
    const Case cases[] = {
        {"<local>", "intranet", 80, true},
        {"<LOCAL>", "intranet", 80, true},
        {"<local>", "www.example.org", 80, false},
        {"<local>", "::1", 80, false},
        {"*.example.org", "www.example.org", 80, true},
        {"*.example.org", "example.org", 80, false},
        {"example.org;*.example.org", "EXAMPLE.org", 443, true},
        {"127.0.0.1", "127.0.0.1", 8080, true},
        {"127.0.0.*", "127.0.0.5", 80, true},
        {"127.0.0.*", "127.0.1.5", 80, false},
        {"host:8080", "host", 8080, true},
        {"host:8080", "host", 80, false},
        {"http://host", "host", 80, true},
        {"a, b  c", "c", 80, true},
        {"*", "anything.at.all", 80, true},
        {"", "host", 80, false},
        {"exam*le.org", "example.org", 80, true},
        {"exam*le.org", "example.org.evil", 80, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vsk::http::BypassMatches(c.bypass, c.host, c.port), c.match) << c.bypass << " / " << c.host;
}

// Every variable the machine default reads, cleared for one test.
struct ProxyEnvironment {
    EnvGuard httpsLower{"https_proxy", nullptr}, httpsUpper{"HTTPS_PROXY", nullptr};
    EnvGuard httpLower{"http_proxy", nullptr}, httpUpper{"HTTP_PROXY", nullptr};
    EnvGuard allLower{"all_proxy", nullptr}, allUpper{"ALL_PROXY", nullptr};
    EnvGuard noLower{"no_proxy", nullptr}, noUpper{"NO_PROXY", nullptr};
};

TEST(WinHttpDefaultProxy, ComesFromTheEnvironment) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> variables;
        const char* proxy;
        const char* bypass;
    };
    const Case cases[] = {
        {{}, "", ""},
        {{{"http_proxy", "http://user:secret@proxy.local:3128/"}}, "proxy.local:3128", ""},
        {{{"HTTP_PROXY", "proxy.local:8080"}}, "proxy.local:8080", ""},
        {{{"http_proxy", "proxy.local"}}, "proxy.local:80", ""},
        {{{"http_proxy", "http://plain:1"}, {"https_proxy", "http://secure:2"}}, "secure:2", ""},
        {{{"all_proxy", "http://all:3"}}, "all:3", ""},
        // A SOCKS proxy is not an HTTP proxy: the next variable, or none.
        {{{"all_proxy", "socks5://s:1080"}}, "", ""},
        {{{"https_proxy", "socks5://s:1080"}, {"http_proxy", "http://p:4"}}, "p:4", ""},
        {{{"http_proxy", "http://p:4"}, {"no_proxy", "localhost, .example.org,*"}},
         "p:4",
         "localhost;*.localhost;example.org;*.example.org;*"},
        {{{"http_proxy", "http://p:4"}, {"NO_PROXY", "corp"}}, "p:4", "corp;*.corp"},
        {{{"no_proxy", "corp"}}, "", ""},
    };
    for (const Case& c : cases) {
        ProxyEnvironment clean;
        std::vector<std::unique_ptr<EnvGuard>> set;
        std::string label;
        for (const auto& [name, value] : c.variables) {
            set.push_back(std::make_unique<EnvGuard>(name, value));
            label += std::string(name) + "=" + value + " ";
        }
        SCOPED_TRACE(label);
        const vsk::http::DefaultProxy proxy = vsk::http::DefaultProxyFromEnvironment();
        EXPECT_EQ(proxy.proxy, c.proxy);
        EXPECT_EQ(proxy.bypass, c.bypass);

        WINHTTP_PROXY_INFO info{99, nullptr, nullptr};
        ASSERT_TRUE(WinHttpGetDefaultProxyConfiguration(&info));
        EXPECT_EQ(info.dwAccessType,
                  *c.proxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY);
        EXPECT_EQ(taken(info.lpszProxy), *c.proxy ? c.proxy : "<null>");
        EXPECT_EQ(taken(info.lpszProxyBypass), *c.bypass ? c.bypass : "<null>");
    }
}

// The user's browser settings, as the registry key holds them.
class InternetSettings : public ::testing::Test {
protected:
    static constexpr const char16_t* Key = u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    void TearDown() override { RegDeleteKeyW(HKEY_CURRENT_USER, Key); }
    void setText(LPCWSTR name, const std::u16string& value) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, Key, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
        RegCloseKey(key);
    }
    void setNumber(LPCWSTR name, DWORD value) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, Key, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
        RegCloseKey(key);
    }
    struct Config {
        BOOL autoDetect;
        std::string script, proxy, bypass;
    };
    static Config read() {
        WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
        config.fAutoDetect = 7;
        SetLastError(0);
        EXPECT_TRUE(WinHttpGetIEProxyConfigForCurrentUser(&config));
        EXPECT_EQ(GetLastError(), 0u);
        return {config.fAutoDetect, taken(config.lpszAutoConfigUrl), taken(config.lpszProxy),
                taken(config.lpszProxyBypass)};
    }
};

TEST_F(InternetSettings, NothingSetIsAnEmptyConfiguration) {
    const Config config = read();
    EXPECT_EQ(config.autoDetect, FALSE);
    EXPECT_EQ(config.script, "<null>");
    EXPECT_EQ(config.proxy, "<null>");
    EXPECT_EQ(config.bypass, "<null>");
}

TEST_F(InternetSettings, ProxyOnlyWhenEnabled) {
    setText(u"ProxyServer", u"proxy.corp:8080");
    setText(u"ProxyOverride", u"<local>;*.corp");
    setText(u"AutoConfigURL", u"http://wpad.corp/proxy.pac");
    Config config = read();
    EXPECT_EQ(config.proxy, "<null>") << "ProxyEnable absent";
    EXPECT_EQ(config.bypass, "<null>");
    EXPECT_EQ(config.script, "http://wpad.corp/proxy.pac");

    setNumber(u"ProxyEnable", 1);
    setNumber(u"AutoDetect", 1);
    config = read();
    EXPECT_EQ(config.autoDetect, TRUE);
    EXPECT_EQ(config.proxy, "proxy.corp:8080");
    EXPECT_EQ(config.bypass, "<local>;*.corp");

    setNumber(u"ProxyEnable", 0);
    EXPECT_EQ(read().proxy, "<null>");
}

TEST(WinHttpProxyForUrl, NoDiscoveryAndNoScripts) {
    HINTERNET session = WinHttpOpen(u"", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    ASSERT_NE(session, nullptr);
    WINHTTP_PROXY_INFO info{};
    WINHTTP_AUTOPROXY_OPTIONS detect{WINHTTP_AUTOPROXY_AUTO_DETECT,
                                     WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A,
                                     nullptr,
                                     nullptr,
                                     0,
                                     TRUE};
    WINHTTP_AUTOPROXY_OPTIONS script{
        WINHTTP_AUTOPROXY_CONFIG_URL, 0, u"http://wpad.corp/proxy.pac", nullptr, 0, TRUE};
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(WinHttpGetProxyForUrl(session, u"http://example.org/", &detect, &info));
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_AUTODETECTION_FAILED);
    EXPECT_FALSE(WinHttpGetProxyForUrl(session, u"http://example.org/", &script, &info));
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << "no network asked";
    EXPECT_FALSE(WinHttpGetProxyForUrl(session, u"http://example.org/", nullptr, &info));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(WinHttpCloseHandle(session));
    EXPECT_FALSE(WinHttpGetProxyForUrl(session, u"http://example.org/", &detect, &info));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(WinHttpOpen, RefusesWhatItCannotDo) {
    const struct {
        DWORD access;
        LPCWSTR proxy;
        DWORD flags;
    } refused[] = {
        {WINHTTP_ACCESS_TYPE_NAMED_PROXY, nullptr, 0},
        {WINHTTP_ACCESS_TYPE_NAMED_PROXY, u"", 0},
        {4, nullptr, 0},
        {2, nullptr, 0},
        {WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, WINHTTP_FLAG_ASYNC},
    };
    for (const auto& c : refused) {
        SetLastError(0);
        EXPECT_EQ(WinHttpOpen(u"agent", c.access, c.proxy, nullptr, c.flags), nullptr) << c.access;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    EXPECT_FALSE(WinHttpCloseHandle(reinterpret_cast<HINTERNET>(0x1234)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(WinHttpHandles, KindsAreChecked) {
    HINTERNET session = WinHttpOpen(u"agent", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(WinHttpOpenRequest(session, nullptr, nullptr, nullptr, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    HINTERNET connection = WinHttpConnect(session, u"127.0.0.1", 1, 0);
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(WinHttpConnect(session, u"", 80, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    HINTERNET request = WinHttpOpenRequest(connection, u"GET", u"/", nullptr, nullptr, nullptr, 0);
    ASSERT_NE(request, nullptr);
    EXPECT_FALSE(WinHttpReceiveResponse(request, nullptr)) << "not sent";
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    DWORD status = 0, size = sizeof(status);
    EXPECT_FALSE(WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr,
                                     &status, &size, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    EXPECT_FALSE(WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_PASSPORT, u"u",
                                       u"p", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(WinHttpSetCredentials(request, 2, WINHTTP_AUTH_SCHEME_BASIC, u"u", u"p", nullptr));
    EXPECT_FALSE(WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_SERVER, 3, u"u", u"p", nullptr))
        << "one scheme at a time";
    DWORD flags = 0x3300;
    EXPECT_FALSE(WinHttpSetOption(connection, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof(flags)));
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    EXPECT_FALSE(WinHttpSetOption(request, 12345, &flags, sizeof(flags)));
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INVALID_OPTION);
    EXPECT_FALSE(WinHttpSetTimeouts(request, 0, -2, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Closed in any order: the request keeps its connection and session.
    EXPECT_TRUE(WinHttpCloseHandle(session));
    EXPECT_TRUE(WinHttpCloseHandle(connection));
    EXPECT_TRUE(WinHttpCloseHandle(request));
    EXPECT_FALSE(WinHttpCloseHandle(request));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(WinHttpErrors, LibcurlResultsMapToWinHttpCodes) {
    const std::pair<CURLcode, DWORD> cases[] = {
        {CURLE_COULDNT_RESOLVE_HOST, ERROR_WINHTTP_NAME_NOT_RESOLVED},
        {CURLE_COULDNT_RESOLVE_PROXY, ERROR_WINHTTP_NAME_NOT_RESOLVED},
        {CURLE_COULDNT_CONNECT, ERROR_WINHTTP_CANNOT_CONNECT},
        {CURLE_OPERATION_TIMEDOUT, ERROR_WINHTTP_TIMEOUT},
        {CURLE_SSL_CONNECT_ERROR, SEC_E_ILLEGAL_MESSAGE},
        {CURLE_PEER_FAILED_VERIFICATION, ERROR_WINHTTP_SECURE_FAILURE},
        {CURLE_SSL_CACERT_BADFILE, ERROR_WINHTTP_SECURE_FAILURE},
        {CURLE_GOT_NOTHING, ERROR_WINHTTP_CONNECTION_ERROR},
        {CURLE_SEND_ERROR, ERROR_WINHTTP_CONNECTION_ERROR},
        {CURLE_RECV_ERROR, ERROR_WINHTTP_CONNECTION_ERROR},
        {CURLE_PARTIAL_FILE, ERROR_WINHTTP_CONNECTION_ERROR},
        {CURLE_WEIRD_SERVER_REPLY, ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
        {CURLE_TOO_MANY_REDIRECTS, ERROR_WINHTTP_REDIRECT_FAILED},
        {CURLE_ABORTED_BY_CALLBACK, ERROR_WINHTTP_OPERATION_CANCELLED},
        {CURLE_OUT_OF_MEMORY, static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY)},
        {CURLE_UNSUPPORTED_PROTOCOL, ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
        {CURLE_URL_MALFORMAT, ERROR_WINHTTP_INVALID_URL},
        {CURLE_FAILED_INIT, ERROR_WINHTTP_INTERNAL_ERROR},
    };
    for (const auto& [code, error] : cases) EXPECT_EQ(vsk::http::ErrorOfCurl(code), error) << code;
}

// The texts of the codes the client shows, read through the module's handle as the library does.
TEST(WinHttpErrors, TextsComeThroughTheModule) {
    HMODULE module = LoadLibraryW(u"Winhttp.dll");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(WinHttpMessageModule(), module);
    for (DWORD code :
         {ERROR_WINHTTP_TIMEOUT, ERROR_WINHTTP_NAME_NOT_RESOLVED, ERROR_WINHTTP_CANNOT_CONNECT,
          ERROR_WINHTTP_CONNECTION_ERROR, ERROR_WINHTTP_SECURE_FAILURE, ERROR_WINHTTP_INVALID_URL,
          ERROR_WINHTTP_UNRECOGNIZED_SCHEME, ERROR_WINHTTP_HEADER_NOT_FOUND,
          ERROR_WINHTTP_AUTODETECTION_FAILED, ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT}) {
        WCHAR text[256] = {};
        EXPECT_GT(FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS | 0xFF, module,
                                 code, LANG_USER_DEFAULT, text, 256, nullptr),
                  0u)
            << code;
    }
    WCHAR text[256] = {};
    EXPECT_GT(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | 0xFF, nullptr,
                             SEC_E_ILLEGAL_MESSAGE, LANG_USER_DEFAULT, text, 256, nullptr),
              0u);
    FreeLibrary(module);
}

// The library binds each function by name from the module, as from the system's.
TEST(WinHttpModule, ExportsWhatTheClientBinds) {
    HMODULE module = LoadLibraryW(u"winhttp.dll");
    ASSERT_NE(module, nullptr);
    const std::pair<const char*, FARPROC> exports[] = {
        {"WinHttpCrackUrl", StandInAddress(&WinHttpCrackUrl)},
        {"WinHttpGetDefaultProxyConfiguration", StandInAddress(&WinHttpGetDefaultProxyConfiguration)},
        {"WinHttpGetIEProxyConfigForCurrentUser", StandInAddress(&WinHttpGetIEProxyConfigForCurrentUser)},
        {"WinHttpOpen", StandInAddress(&WinHttpOpen)},
        {"WinHttpGetProxyForUrl", StandInAddress(&WinHttpGetProxyForUrl)},
        {"WinHttpCloseHandle", StandInAddress(&WinHttpCloseHandle)},
        {"WinHttpQueryAuthSchemes", StandInAddress(&WinHttpQueryAuthSchemes)},
        {"WinHttpOpenRequest", StandInAddress(&WinHttpOpenRequest)},
        {"WinHttpConnect", StandInAddress(&WinHttpConnect)},
        {"WinHttpQueryDataAvailable", StandInAddress(&WinHttpQueryDataAvailable)},
        {"WinHttpReadData", StandInAddress(&WinHttpReadData)},
        {"WinHttpQueryHeaders", StandInAddress(&WinHttpQueryHeaders)},
        {"WinHttpReceiveResponse", StandInAddress(&WinHttpReceiveResponse)},
        {"WinHttpSendRequest", StandInAddress(&WinHttpSendRequest)},
        {"WinHttpSetCredentials", StandInAddress(&WinHttpSetCredentials)},
        {"WinHttpQueryOption", StandInAddress(&WinHttpQueryOption)},
        {"WinHttpSetOption", StandInAddress(&WinHttpSetOption)},
        {"WinHttpSetTimeouts", StandInAddress(&WinHttpSetTimeouts)},
    };
    for (const auto& [name, address] : exports) EXPECT_EQ(GetProcAddress(module, name), address) << name;
    EXPECT_EQ(GetProcAddress(module, "WinHttpWebSocketSend"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    FreeLibrary(module);
}

}  // namespace
