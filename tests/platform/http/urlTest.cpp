// WinHttpCrackUrl as the HTTP client calls it (host, user, password and path into buffers of 256
// characters, no scheme text, no extra information), and the escaping of request paths.
#include "winhttpImpl.h"

#include <vsk/platform/kernel.h>

#include <testSupport.h>

#include <gtest/gtest.h>

namespace {

using VskTest::Utf16;
using VskTest::Utf8;

struct Cracked {
    BOOL ok = FALSE;
    DWORD error = 0;
    INTERNET_SCHEME scheme = 0;
    INTERNET_PORT port = 0;
    std::string host, user, password, path, extra;
};

// The client's call; `extra` also asks for the extra information.
Cracked crack(const std::string& url, bool extra = false, DWORD partChars = 256) {
    std::vector<WCHAR> host(partChars), user(partChars), password(partChars), path(partChars),
        info(partChars);
    URL_COMPONENTS c{};
    c.dwStructSize = sizeof(c);
    c.lpszHostName = host.data();
    c.dwHostNameLength = partChars;
    c.lpszUserName = user.data();
    c.dwUserNameLength = partChars;
    c.lpszPassword = password.data();
    c.dwPasswordLength = partChars;
    c.lpszUrlPath = path.data();
    c.dwUrlPathLength = partChars;
    if (extra) {
        c.lpszExtraInfo = info.data();
        c.dwExtraInfoLength = partChars;
    }
    const std::u16string wide = Utf16(url);
    SetLastError(0);
    Cracked out;
    out.ok = WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &c);
    out.error = GetLastError();
    if (!out.ok) return out;
    out.scheme = c.nScheme;
    out.port = c.nPort;
    out.host = Utf8(std::u16string_view(c.lpszHostName, c.dwHostNameLength));
    out.user = Utf8(std::u16string_view(c.lpszUserName, c.dwUserNameLength));
    out.password = Utf8(std::u16string_view(c.lpszPassword, c.dwPasswordLength));
    out.path = Utf8(std::u16string_view(c.lpszUrlPath, c.dwUrlPathLength));
    if (extra) out.extra = Utf8(std::u16string_view(c.lpszExtraInfo, c.dwExtraInfoLength));
    return out;
}

struct UrlCase {
    const char* url;
    bool extra;
    DWORD error;  // 0: splits
    INTERNET_SCHEME scheme = 0;
    INTERNET_PORT port = 0;
    const char* host = "";
    const char* user = "";
    const char* password = "";
    const char* path = "";
    const char* extraInfo = "";
};

const UrlCase urlCases[] = {
    {"http://example.org", false, 0, 1, 80, "example.org", "", "", "", ""},
    {"https://example.org/", false, 0, 2, 443, "example.org", "", "", "/", ""},
    // The scheme without regard to case; the query stays with the path; the fragment goes.
    {"HTTPS://Example.org/a/b?x=1&y=2#part", false, 0, 2, 443, "Example.org", "", "", "/a/b?x=1&y=2", ""},
    {"hTtP://host?only=query", false, 0, 1, 80, "host", "", "", "?only=query", ""},
    {"https://host#fragment", false, 0, 2, 443, "host", "", "", "", ""},
    // Asked for, the extra information takes the query and the fragment.
    {"http://host/a/b?x=1#part", true, 0, 1, 80, "host", "", "", "/a/b", "?x=1#part"},
    // Percent escapes stay; the password runs from the first ':' to the last '@'.
    {"http://us%20er:p%40ss:w@rd@host:8080/p%20q", false, 0, 1, 8080, "host", "us%20er", "p%40ss:w@rd",
     "/p%20q", ""},
    {"http://user@host/", false, 0, 1, 80, "host", "user", "", "/", ""},
    {"http://user:@host/", false, 0, 1, 80, "host", "user", "", "/", ""},
    {"http://[::1]:8443/x", false, 0, 1, 8443, "::1", "", "", "/x", ""},
    {"https://[fe80::1]/", false, 0, 2, 443, "fe80::1", "", "", "/", ""},
    {"http://host:/x", false, 0, 1, 80, "host", "", "", "/x", ""},
    {"http://host:65535", false, 0, 1, 65535, "host", "", "", "", ""},
    {"http://xn--80ak6aa92e.com/", false, 0, 1, 80, "xn--80ak6aa92e.com", "", "", "/", ""},
    // Refused: another scheme, no scheme, a broken authority or port.
    {"ftp://host/file", false, ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
    {"file:///etc/passwd", false, ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
    {"host/path", false, ERROR_WINHTTP_INVALID_URL},
    {"127.0.0.1:8080/path", false, ERROR_WINHTTP_INVALID_URL},
    {"://host/", false, ERROR_WINHTTP_INVALID_URL},
    {"http:/host/", false, ERROR_WINHTTP_INVALID_URL},
    {"http://", false, ERROR_WINHTTP_INVALID_URL},
    {"http:///path", false, ERROR_WINHTTP_INVALID_URL},
    {"http://user@/path", false, ERROR_WINHTTP_INVALID_URL},
    {"http://host:0/", false, ERROR_WINHTTP_INVALID_URL},
    {"http://host:65536/", false, ERROR_WINHTTP_INVALID_URL},
    {"http://host:8a/", false, ERROR_WINHTTP_INVALID_URL},
    {"http://a b/", false, ERROR_WINHTTP_INVALID_URL},
    {"http://[::1/", false, ERROR_WINHTTP_INVALID_URL},
    {"http://[::1]x/", false, ERROR_WINHTTP_INVALID_URL},
};

TEST(WinHttpCrackUrl, SplitsAsTheClientAsks) {
    for (const UrlCase& c : urlCases) {
        SCOPED_TRACE(c.url);
        const Cracked got = crack(c.url, c.extra);
        if (c.error) {
            EXPECT_FALSE(got.ok);
            EXPECT_EQ(got.error, c.error);
            continue;
        }
        ASSERT_TRUE(got.ok) << got.error;
        EXPECT_EQ(got.error, 0u) << "the last error stays on success";
        EXPECT_EQ(got.scheme, c.scheme);
        EXPECT_EQ(got.port, c.port);
        EXPECT_EQ(got.host, c.host);
        EXPECT_EQ(got.user, c.user);
        EXPECT_EQ(got.password, c.password);
        EXPECT_EQ(got.path, c.path);
        EXPECT_EQ(got.extra, c.extraInfo);
    }
}

// The client's buffers hold 255 characters and the NUL: a longer part fails the whole split.
TEST(WinHttpCrackUrl, PartsLongerThanTheirBufferFail) {
    const std::string longest(255, 'h');
    EXPECT_TRUE(crack("http://" + longest + "/").ok);
    EXPECT_TRUE(crack("http://host/" + std::string(254, 'p')).ok);
    for (const std::string& url : {"http://" + longest + "h/", "http://host/" + std::string(255, 'p'),
                                   "http://" + std::string(256, 'u') + ":pw@host/",
                                   "http://user:" + std::string(256, 'p') + "@host/"}) {
        const Cracked got = crack(url);
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.error, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    }
}

TEST(WinHttpCrackUrl, PointsIntoTheUrlWithoutBuffersAndReadsOnlyTheGivenLength) {
    const std::u16string url = u"https://user:secret@host.example:8443/path?q=1 trailing";
    URL_COMPONENTS c{};
    c.dwStructSize = sizeof(c);
    c.dwHostNameLength = static_cast<DWORD>(-1);
    c.dwPasswordLength = static_cast<DWORD>(-1);
    c.dwUrlPathLength = static_cast<DWORD>(-1);
    ASSERT_TRUE(WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.find(u' ')), 0, &c));
    EXPECT_EQ(std::u16string_view(c.lpszHostName, c.dwHostNameLength), u"host.example");
    EXPECT_EQ(c.lpszHostName, url.c_str() + url.find(u"host"));
    EXPECT_EQ(std::u16string_view(c.lpszPassword, c.dwPasswordLength), u"secret");
    EXPECT_EQ(std::u16string_view(c.lpszUrlPath, c.dwUrlPathLength), u"/path?q=1");
    EXPECT_EQ(c.lpszUserName, nullptr) << "not asked for";
    EXPECT_EQ(c.nPort, 8443);
}

TEST(WinHttpCrackUrl, RefusesBadArguments) {
    URL_COMPONENTS c{};
    c.dwStructSize = sizeof(c);
    SetLastError(0);
    EXPECT_FALSE(WinHttpCrackUrl(nullptr, 0, 0, &c));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(WinHttpCrackUrl(u"http://host/", 0, 0x10000000, &c)) << "no unescaping here";
    c.dwStructSize = sizeof(c) - 4;
    EXPECT_FALSE(WinHttpCrackUrl(u"http://host/", 0, 0, &c));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(WinHttpPaths, EscapesWhatAUrlCannotHold) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "/"},
        {"/", "/"},
        {"file.crl", "/file.crl"},
        {"/a b/c?x=1&y=a%20b", "/a%20b/c?x=1&y=a%20b"},
        {"/\"<>\\^`{|}", "/%22%3C%3E%5C%5E%60%7B%7C%7D"},
        {reinterpret_cast<const char*>(u8"/Ж.crl"), "/%D0%96.crl"},
        {"/ctl\x01\x7f", "/ctl%01%7F"},
        {"/-._~:@!$&'()*+,;=", "/-._~:@!$&'()*+,;="},
    };
    for (const auto& [path, escaped] : cases) EXPECT_EQ(vsk::http::EscapePath(path), escaped) << path;
}

}  // namespace
