// The HTTP client over WinHTTP bound at run time: the URL split, the three handles of a request and
// their reuse, one attempt with its authentication rounds, the proxy fall-back, the Last-Modified
// time and the body download.
//
// Every failure but those of the body download goes into the client's error list. Texts that show a
// URL or a proxy carry its password as "***" (MaskUrlPassword): the error texts are logged as they
// are built and shown to the user.
#include <vsk/utils/http.h>

#include <vsk/platform/cert.h>
#include <vsk/utils/base64.h>
#include <vsk/utils/file.h>
#include <vsk/utils/global.h>
#include <vsk/utils/lib.h>
#include <vsk/utils/log.h>
#include <vsk/utils/logScope.h>

#include <algorithm>
#include <atomic>
#include <cstring>

// The server certificate's context is freed by the certificate area, which every program that
// downloads CRLs links; the foundation does not depend on it. Without it the stand-in gives no
// context either.
[[gnu::weak]] BOOL CertFreeCertificateContext(PCCERT_CONTEXT context);

namespace Vsk::InternalUtils {

using Utils::CAString;
using Utils::CDataBlob;
using Utils::CError;
using Utils::CProxySettings;
using Utils::CRefPtr;
using Utils::CWString;
using Utils::IProgress;
using Utils::LastErrorCode;
using Utils::NoErrorCode;
using Utils::ToWString;

namespace {

// The table of WinHTTP entry points that bindWinHttp fills; every WinHTTP call in this file goes
// through it, so a bind must have run first, which the constructors and SplitUrl see to.
CWinHttpFunctions g_winHttp;
// Set while the windows' static objects are made: constinit keeps them ready before any of those run.
constinit std::atomic<LoginDialogFunction> g_loginDialog{nullptr};
// Read once by each CWaitCursor when it is built; null means no cursor is shown.
constinit std::atomic<WaitCursorFunction> g_waitCursor{nullptr};
// Read by DownloadWithProgress; null means the download runs with no progress window.
constinit std::atomic<DownloadWithProgressFunction> g_downloadProgress{nullptr};

// Indexed by CHttpRequest::m_verb, so a verb number is its position here (1 is GET); Open refuses
// any index outside 0 to 6 before a handle is opened.
const WCHAR* const Verbs[] = {u"OPTIONS", u"GET", u"HEAD", u"POST", u"PUT", u"DELETE", u"TRACE"};

// The parts WinHttpCrackUrl gives, each into a buffer of this many characters with its NUL.
constexpr DWORD UrlPartChars = 256;

// The schemes in the order they are preferred, with their names for a refusal.
struct SchemeName {
    // One of the WINHTTP_AUTH_SCHEME_* bits.
    DWORD scheme;
    // Begins with a blank, so chooseAuthScheme can append the names one after another in a
    // refusal.
    const WCHAR* name;
};
// chooseAuthScheme walks this array front to back, so for a server offering NTLM and BASIC, both
// allowed, NTLM wins.
constexpr SchemeName SchemePreference[] = {
    {WINHTTP_AUTH_SCHEME_NEGOTIATE, u" NEGOTIATE"}, {WINHTTP_AUTH_SCHEME_NTLM, u" NTLM"},
    {WINHTTP_AUTH_SCHEME_PASSPORT, u" PASSPORT"},   {WINHTTP_AUTH_SCHEME_DIGEST, u" DIGEST"},
    {WINHTTP_AUTH_SCHEME_BASIC, u" BASIC"},
};
// Every scheme bit, the value the proxy data allows by default.
constexpr DWORD AllSchemes = 255;

// One HTTP status code and the text shown after it in the log and in errors.
struct StatusText {
    unsigned status;
    const char* text;
};
// Searched linearly by GetHttpStatusText; a code not listed, such as 418, gets an empty text.
constexpr StatusText StatusTexts[] = {
    {100, "The request can be continued."},
    {101, "The server has switched protocols in an upgrade header."},
    {200, "The request completed successfully."},
    {201, "The request has been fulfilled and resulted in the creation of a new resource."},
    {202, "The request has been accepted for processing, but the processing has not been completed."},
    {203,
     "The returned meta information in the entity-header is not the definitive set available from the "
     "originating server."},
    {204, "The server has fulfilled the request, but there is no new information to send back."},
    {205,
     "The request has been completed, and the client program should reset the document view that caused the "
     "request to be sent to allow the user to easily initiate another input action."},
    {206, "The server has fulfilled the partial GET request for the resource."},
    {207,
     "During a World Wide Web Distributed Authoring and Versioning (WebDAV) operation, this indicates "
     "multiple status codes for a single response. The response body contains Extensible Markup Language "
     "(XML) that describes the status codes. For more information, see HTTP Extensions for Distributed "
     "Authoring."},
    {300, "The requested resource is available at one or more locations."},
    {301,
     "The requested resource has been assigned to a new permanent Uniform Resource Identifier (URI), and any "
     "future references to this resource should be done using one of the returned URIs."},
    {302, "The requested resource resides temporarily under a different URI."},
    {303,
     "The response to the request can be found under a different URI and should be retrieved using a GET "
     "HTTP verb on that resource."},
    {304, "The requested resource has not been modified."},
    {305, "The requested resource must be accessed through the proxy given by the location field."},
    {307, "The redirected request keeps the same HTTP verb. HTTP/1.1 behavior."},
    {400, "The request could not be processed by the server due to invalid syntax."},
    {401, "The requested resource requires user authentication."},
    {402, "Not implemented in the HTTP protocol."},
    {403, "The server understood the request, but cannot fulfill it."},
    {404, "The server has not found anything that matches the requested URI."},
    {405, "The HTTP verb used is not allowed."},
    {406, "No responses acceptable to the client were found."},
    {407, "Proxy authentication required."},
    {408, "The server timed out waiting for the request."},
    {409,
     "The request could not be completed due to a conflict with the current state of the resource. The user "
     "should resubmit with more information."},
    {410, "The requested resource is no longer available at the server, and no forwarding address is known."},
    {411, "The server cannot accept the request without a defined content length."},
    {412,
     "The precondition given in one or more of the request header fields evaluated to false when it was "
     "tested on the server."},
    {413,
     "The server cannot process the request because the request entity is larger than the server is able to "
     "process."},
    {414,
     "The server cannot service the request because the request URI is longer than the server can "
     "interpret."},
    {415,
     "The server cannot service the request because the entity of the request is in a format not supported "
     "by the requested resource for the requested method."},
    {449, "The request should be retried after doing the appropriate action."},
    {500, "The server encountered an unexpected condition that prevented it from fulfilling the request."},
    {501, "The server does not support the functionality required to fulfill the request."},
    {502,
     "The server, while acting as a gateway or proxy, received an invalid response from the upstream server "
     "it accessed in attempting to fulfill the request."},
    {503, "The service is temporarily overloaded."},
    {504, "The request was timed out waiting for a gateway."},
    {505, "The server does not support the HTTP protocol version that was used in the request message."},
};

// A line of the developer log: the function's name without "Vsk::", a blank and the message.
void logLine(int level, const char* function, const CWString& message) {
    // Returns before the string is built, so a quiet log costs no formatting.
    if (GetLogLevel() < level) return;
    // Logging may change the thread's last error; callers such as sendRequest read GetLastError
    // after logging a failure, so it is kept.
    Utils::CLastErrorGuard keep;
    LogAt(level, CWString(Utils::StripNamespacePrefix(function), Utils::CP_PROGRAM) + u" " + message);
}

// The blanks that trimmed and LeadingNumber skip.
bool isWhite(WCHAR c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f';
}

CWString trimmed(const CWString& text) {
    const WCHAR* s = text.c_str();
    size_t begin = 0, end = text.getLength();
    while (begin < end && isWhite(s[begin])) ++begin;
    while (end > begin && isWhite(s[end - 1])) --end;
    return CWString(s + begin, end - begin);
}

// The wait cursor while a request is sent, through the window part when the program has one.
class CWaitCursor {
public:
    // The function is fetched once and kept, so the destructor switches off the same cursor even
    // if another function is registered meanwhile.
    CWaitCursor() : m_cursor(g_waitCursor.load()) {
        if (m_cursor) m_cursor(true);
    }
    // Runs on every return path of SendRequest, so the cursor never stays on after a failure.
    ~CWaitCursor() {
        if (m_cursor) m_cursor(false);
    }
    // Not copyable, so the cursor is switched off exactly once.
    CWaitCursor(const CWaitCursor&) = delete;
    CWaitCursor& operator=(const CWaitCursor&) = delete;

private:
    // The cursor function fetched at construction, or null when none was registered.
    WaitCursorFunction m_cursor;
};

// A slot already bound is left as it is, so a repeated bind only looks up slots that are still
// empty.
template <class F>
void bindOne(CLib& holder, F& slot, const char* name) {
    // The address goes into the slot as is; a name the module does not export leaves the slot
    // empty, and the next bind looks it up again.
    if (!slot) slot = reinterpret_cast<F>(holder.getProcAddress(name));
}

}  // namespace

// A signed decimal number at the start of `text` (leading blanks and a sign allowed; the first other
// character ends it), as wcstol reads it.
int64_t LeadingNumber(const WCHAR* text) {
    // A null text counts as 0.
    if (!text) return 0;
    while (isWhite(*text)) ++text;
    bool negative = false;
    // The sign is consumed only when it is the first non-blank; the flag records whether it was a
    // minus.
    if (*text == u'+' || *text == u'-') negative = *text++ == u'-';
    int64_t value = 0;
    // Digits are read until the first other character, for example "  -123abc" gives -123 and
    // "abc" gives 0.
    for (; *text >= u'0' && *text <= u'9'; ++text) {
        value = value * 10 + (*text - u'0');
        // Beyond any length a header or a port can mean; wcstol would clamp.
        if (value > INT32_MAX) value = INT32_MAX;
    }
    // The clamp applies before the sign, so a very long negative number gives -INT32_MAX.
    return negative ? -value : value;
}

// ---- Binding ----------------------------------------------------------------------------------------

void bindWinHttp() {
    // Loading the module probes with calls that leave a last error behind; a binding that works
    // leaves the caller's.
    const DWORD callersError = GetLastError();
    // Held for the whole bind, so two threads binding at once do not write the same slots
    // together.
    CCommonInfoLock guard;
    // Lives until process exit, so the bound pointers stay valid.
    static CLib holder(u"Winhttp.dll");
    // All slots are filled in the shared table that WinHttp() returns.
    CWinHttpFunctions& f = g_winHttp;
    bindOne(holder, f.crackUrl, "WinHttpCrackUrl");
    bindOne(holder, f.getDefaultProxyConfiguration, "WinHttpGetDefaultProxyConfiguration");
    bindOne(holder, f.getIEProxyConfigForCurrentUser, "WinHttpGetIEProxyConfigForCurrentUser");
    bindOne(holder, f.open, "WinHttpOpen");
    bindOne(holder, f.getProxyForUrl, "WinHttpGetProxyForUrl");
    bindOne(holder, f.closeHandle, "WinHttpCloseHandle");
    bindOne(holder, f.queryAuthSchemes, "WinHttpQueryAuthSchemes");
    bindOne(holder, f.openRequest, "WinHttpOpenRequest");
    bindOne(holder, f.connect, "WinHttpConnect");
    bindOne(holder, f.queryDataAvailable, "WinHttpQueryDataAvailable");
    bindOne(holder, f.readData, "WinHttpReadData");
    bindOne(holder, f.queryHeaders, "WinHttpQueryHeaders");
    bindOne(holder, f.receiveResponse, "WinHttpReceiveResponse");
    bindOne(holder, f.sendRequest, "WinHttpSendRequest");
    bindOne(holder, f.setCredentials, "WinHttpSetCredentials");
    bindOne(holder, f.queryOption, "WinHttpQueryOption");
    bindOne(holder, f.setOption, "WinHttpSetOption");
    // Restores the error the caller had before the bind, whatever the lookups left.
    SetLastError(callersError);
}

// Does not bind; only the pointers that an earlier bindWinHttp filled are available.
const CWinHttpFunctions& WinHttp() {
    return g_winHttp;
}

// Installed by the window part; challenge reads it when a 401 or 407 arrives with a parent window.
void SetHttpLoginDialog(LoginDialogFunction function) {
    g_loginDialog.store(function);
}

// Takes effect for the next CWaitCursor; a cursor already shown keeps the function it started
// with.
void SetHttpWaitCursor(WaitCursorFunction function) {
    g_waitCursor.store(function);
}

// The stored function, or null when none was set.
LoginDialogFunction GetHttpLoginDialog() {
    return g_loginDialog.load();
}

// Registers the function that DownloadWithProgress hands the download to.
void SetHttpDownloadProgress(DownloadWithProgressFunction function) {
    g_downloadProgress.store(function);
}

CDataBlob DownloadWithProgress(CHttp& http, HWND parent) {
    // With a registered function, the download and its window belong to that function.
    if (DownloadWithProgressFunction function = g_downloadProgress.load()) return function(http, parent);
    // Without one, the body is read with no progress reporting and no way to cancel.
    return http.Download(nullptr);
}

// ---- Texts and URLs -------------------------------------------------------------------------------

const char* GetHttpStatusText(unsigned status) {
    // The first entry with the same code gives the text.
    for (const StatusText& entry : StatusTexts)
        if (entry.status == status) return entry.text;
    // An unknown code gives "", so messages built as "HTTP Status Code = N. " + text simply end
    // after the dot.
    return "";
}

// Any output pointer may be null; user and password are written only when the URL has them, while
// host, path, port and scheme are written whenever the split succeeds.
bool SplitUrl(const CWString& url, CWString* host, CWString* path, CWString* user, CWString* password,
              WORD* port, int* scheme) {
    // An empty URL fails before WinHTTP is even bound.
    if (url.getLength() == 0) return false;
    bindWinHttp();
    // Each part must fit in 256 characters including its NUL; WinHttpCrackUrl fails when a part is
    // longer.
    WCHAR hostPart[UrlPartChars] = {}, userPart[UrlPartChars] = {}, passwordPart[UrlPartChars] = {},
          pathPart[UrlPartChars] = {};
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.lpszHostName = hostPart;
    parts.dwHostNameLength = UrlPartChars;
    parts.lpszUserName = userPart;
    parts.dwUserNameLength = UrlPartChars;
    parts.lpszPassword = passwordPart;
    parts.dwPasswordLength = UrlPartChars;
    parts.lpszUrlPath = pathPart;
    parts.dwUrlPathLength = UrlPartChars;
    // The length is given explicitly and no flags are passed.
    const bool split = g_winHttp.crackUrl(url.c_str(), url.getLength(), 0, &parts);
    if (split) {
        // On success the length fields hold the number of characters written, without the NUL.
        if (host) *host = CWString(hostPart, static_cast<size_t>(parts.dwHostNameLength));
        if (path) *path = CWString(pathPart, static_cast<size_t>(parts.dwUrlPathLength));
        if (user && parts.dwUserNameLength != 0)
            *user = CWString(userPart, static_cast<size_t>(parts.dwUserNameLength));
        if (password && parts.dwPasswordLength != 0)
            *password = CWString(passwordPart, static_cast<size_t>(parts.dwPasswordLength));
        // WinHttpCrackUrl fills in the scheme's default port when the URL gives none.
        if (port) *port = parts.nPort;
        if (scheme) {
            *scheme = parts.nScheme;
            // A URL beginning with "http:" or "https:" takes its scheme from that prefix, over
            // what WinHttpCrackUrl reported.
            if (url.startsWith(CWString(u"http:")))
                *scheme = INTERNET_SCHEME_HTTP;
            else if (url.startsWith(CWString(u"https:")))
                *scheme = INTERNET_SCHEME_HTTPS;
        }
    }
    // The password leaves no copy on the stack.
    std::memset(passwordPart, 0, sizeof(passwordPart));
    // When this is false, none of the outputs was written.
    return split;
}

// ---- CHttpRequest -----------------------------------------------------------------------------------

CHttpRequest::CHttpRequest() {
    // Binds here so that Close, and so the destructor, can call closeHandle even if no CHttp bound
    // first.
    bindWinHttp();
}

CHttpRequest::~CHttpRequest() {
    // Closes all three handles, request first.
    Close();
}

// Null handles are skipped; a failed close goes into the owner's error list only while an owner is
// attached. The handle is set to null either way, so closing twice does nothing the second time.
void CHttpRequest::closeHandle(HINTERNET& handle, int line) {
    if (!handle) return;
    if (!g_winHttp.closeHandle(handle) && m_owner) m_owner->pushErrorFileLine("http", line, CWString());
    handle = nullptr;
}

void CHttpRequest::closeRequest() {
    // Drops only the request handle, so the session and the connection are reused by the next
    // Open.
    closeHandle(m_request, 759);
}

// Children before parents: the request, then the connection, then the session.
void CHttpRequest::Close() {
    closeHandle(m_request, 759);
    closeHandle(m_connection, 745);
    closeHandle(m_session, 750);
}

// Builds whatever is missing of session, connection and request, reusing each level that is still
// open. A failure leaves the levels already opened in place and puts the reason into the owner's
// error list.
bool CHttpRequest::Open() {
    CLogScope scope("Vsk::InternalUtils::CHttpRequest::Open", 4);
    // Raises when no CHttp is attached, because the host, path and proxy all come from the owner.
    if (!m_owner) Utils::raiseNotCreated(typeid(CHttp));
    CHttp& owner = *m_owner;
    const CProxySettings::CImpl& proxy = *owner.m_proxy.getImpl();
    if (!m_session) {
        // The proxy host and port become one text, for example "proxy" with 8080 gives
        // "proxy:8080"; port 0 leaves the host text alone.
        CWString proxyText = proxy.m_host;
        if (proxyText.getLength() != 0 && proxy.m_port != 0)
            proxyText = proxyText + u":" + ToWString(static_cast<uint32_t>(proxy.m_port));
        // The session carries the agent and the proxy, so changing either needs Close, as
        // SendRequest and its proxy loop do.
        m_session =
            g_winHttp.open(m_agent.c_str(), proxy.m_accessType,
                           proxyText.getLength() ? proxyText.c_str() : WINHTTP_NO_PROXY_NAME,
                           proxy.m_bypass.getLength() ? proxy.m_bypass.c_str() : WINHTTP_NO_PROXY_BYPASS, 0);
        if (!m_session) {
            owner.pushErrorFileLine("http", 690, CWString());
            return false;
        }
    }
    if (!m_connection) {
        // The connection carries host and port; put_Url closes it when those change.
        m_connection = g_winHttp.connect(m_session, owner.m_host.c_str(), owner.m_port, 0);
        if (!m_connection) {
            owner.pushErrorFileLine("http", 701, CWString());
            return false;
        }
    }
    if (!m_request) {
        // Checked before anything is opened, so an unknown verb leaves no request handle behind.
        if (m_verb < 0 || m_verb >= static_cast<int>(std::size(Verbs))) {
            owner.push(CError("Unknown http method", NoErrorCode));
            return false;
        }
        // WINHTTP_FLAG_REFRESH asks that no cached copy be used; https adds WINHTTP_FLAG_SECURE.
        const DWORD flags =
            WINHTTP_FLAG_REFRESH | (owner.m_scheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
        m_request = g_winHttp.openRequest(m_connection, Verbs[m_verb], owner.m_path.c_str(), nullptr,
                                          WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
        if (!m_request) {
            owner.pushErrorFileLine("http", 735, CWString());
            return false;
        }
    }
    // Every failure above has already returned, so reaching this line means success.
    return m_request != nullptr;
}

namespace {

// The way a request with this proxy data reaches the network: the proxy with its bypass list and
// login, or empty for no proxy. The default proxy is the one WinHTTP reports for the machine.
CWString routeOf(const CProxySettings::CImpl& proxy) {
    // Starts from the stored access type, host, port and bypass; the default-proxy case below may
    // replace them.
    DWORD access = proxy.m_accessType;
    CWString host = proxy.m_host;
    if (host.getLength() != 0 && proxy.m_port != 0)
        host = host + u":" + ToWString(static_cast<uint32_t>(proxy.m_port));
    CWString bypass = proxy.m_bypass;
    // With the default access type and no host of its own, the machine's WinHTTP proxy
    // configuration decides; if that query fails, the route counts as direct.
    if (access == WINHTTP_ACCESS_TYPE_DEFAULT_PROXY && host.getLength() == 0) {
        WINHTTP_PROXY_INFO info{};
        access = WINHTTP_ACCESS_TYPE_NO_PROXY;
        if (g_winHttp.getDefaultProxyConfiguration(&info)) {
            access = info.dwAccessType;
            host = info.lpszProxy ? CWString(info.lpszProxy) : CWString();
            bypass = info.lpszProxyBypass ? CWString(info.lpszProxyBypass) : CWString();
            // WinHTTP allocates these strings with GlobalAlloc, so GlobalFree releases them.
            if (info.lpszProxy) GlobalFree(info.lpszProxy);
            if (info.lpszProxyBypass) GlobalFree(info.lpszProxyBypass);
        }
    }
    // Direct access, or a proxy type with no host, gives the empty route.
    if (access == WINHTTP_ACCESS_TYPE_NO_PROXY || host.getLength() == 0) return CWString();
    // For example "proxy:8080|*.local|user"; because the login is part of it, the same proxy with
    // another login counts as another route.
    return host + u"|" + bypass + u"|" + proxy.m_login;
}

}  // namespace

// Moves the owner's proxy settings on to the next candidate and returns whether there is one.
// m_triedSources and m_triedRoutes remember what this sequence of attempts has used; SendRequest
// clears them when it starts with no session.
bool CHttpRequest::SetNextProxy() {
    CLogScope scope("Vsk::InternalUtils::CHttpRequest::SetNextProxy", 4);
    if (!m_owner) Utils::raiseNotCreated(typeid(CHttp));
    CProxySettings::CImpl& proxy = *m_owner->m_proxy.getImpl();
    bool next = false;
    switch (proxy.m_mode) {
        case CProxySettings::ModeNoProxy:
        case CProxySettings::ModeManual: {
            // The no-proxy and manual modes each give one attempt: the first call returns true and
            // sets the bit, and every later call finds it set.
            const DWORD bit = proxy.m_mode == CProxySettings::ModeNoProxy ? ProxyTriedNone : ProxyTriedManual;
            next = !(m_triedSources & bit);
            m_triedSources |= bit;
            break;
        }
        case CProxySettings::ModeAutomatic: {
            // The first source not tried yet that produces a configuration; one that fails is asked
            // again next time. A source whose route was taken already is passed over: asking the
            // same server the same way again only waits out the same failure once more.
            for (;;) {
                DWORD produced = 0;
                // Each setProxy* call rewrites the proxy data in place; the chain stops at the
                // first source that is not marked and succeeds.
                if (!(m_triedSources & ProxyTriedBrowser) && proxy.setProxyFromIE())
                    produced = ProxyTriedBrowser;
                else if (!(m_triedSources & ProxyTriedForUrl) && proxy.setProxyByUrl(m_owner->m_url))
                    produced = ProxyTriedForUrl;
                else if (!(m_triedSources & ProxyTriedLastSucceeded) && proxy.setProxyLastSucceed())
                    produced = ProxyTriedLastSucceeded;
                else if (!(m_triedSources & ProxyTriedDefault) && proxy.setProxyDefault())
                    produced = ProxyTriedDefault;
                // When no source produced anything, the direct try comes once and then the
                // sequence ends.
                if (produced == 0) {
                    if (m_triedSources & ProxyTriedNone) break;
                    // The last step goes without a proxy for this attempt only: the settings stay
                    // automatic, so that the next request (and a later save) sees the user's choice.
                    proxy.useNoProxy();
                    produced = ProxyTriedNone;
                } else if (produced != ProxyTriedLastSucceeded) {
                    // A system source's proxy may be answered as the automatic mode allows, also after
                    // an earlier no-proxy step left the schemes at 0.
                    proxy.m_schemes = AllSchemes;
                }
                // A source is marked whether or not its route turns out to be new, so the loop
                // ends: every pass marks a new bit or breaks.
                m_triedSources |= produced;
                const CWString route = routeOf(proxy);
                // A source that yields a direct route also counts as the direct try, so the
                // closing no-proxy step does not repeat it.
                if (route.getLength() == 0) m_triedSources |= ProxyTriedNone;
                // A route already taken is skipped; for example, when the browser settings and the
                // URL lookup both give "p:80||", the URL lookup's turn passes on to the last
                // succeeded proxy.
                if (std::find(m_triedRoutes.begin(), m_triedRoutes.end(), route) != m_triedRoutes.end())
                    continue;
                m_triedRoutes.push_back(route);
                next = true;
                break;
            }
            break;
        }
        // Any other mode offers no candidate, so the proxy loop in SendRequest ends at once.
        default:
            break;
    }
    // Records the result only when the log scope was entered at level 4.
    if (scope.isEntered()) scope.setResult(next);
    return next;
}

// ---- CHttp ------------------------------------------------------------------------------------------

CHttp::CHttp(const CProxySettings* proxy) : m_proxy(proxy ? *proxy : CProxySettings(true)) {
    // The request object exists from construction on; the methods still call checkCreated before
    // using it.
    m_request = CRefPtr<CHttpRequest>::create();
    // Binds here as well, so that WinHttp() and SplitUrl see filled slots after any CHttp is made.
    bindWinHttp();
}

// Only the first step needs the request; it may be shared through its reference count and can
// outlive this client.
CHttp::~CHttp() {
    // The request's handles go first, while the error list can still take a failed close.
    if (m_request) {
        m_request->Close();
        // Detached, so later closes of a request that outlives this client report nowhere.
        m_request->m_owner = nullptr;
    }
    m_request.release();
}

// The code is read before push, which may change it, and restored afterwards, because SendRequest
// tests GetLastError after sendRequest returns, as with SEC_E_ILLEGAL_MESSAGE; a code of 0 becomes
// NoErrorCode.
void CHttp::pushLastError(const CWString& text) {
    const DWORD code = GetLastError();
    push(CError(text, code == 0 ? Utils::NoErrorCode : code));
    SetLastError(code);
}

CWString CHttp::getErrorContext() const {
    // Without m_showUrl the context is empty, so a failed send adds an error with no text.
    if (!m_showUrl) return CWString();
    CWString text = u"URL: " + MaskUrlPassword(m_url);
    const CWString proxy = m_proxy.get_ProxyText();
    if (proxy.getLength() != 0) text = text + u"\nProxy server: " + proxy;
    return text;
}

// Splits the URL into the parts the handles use and closes only the handles that the change makes
// stale.
bool CHttp::put_Url(const CWString& url) {
    static constexpr char ScopeName[] = "Vsk::InternalUtils::CHttp::put_Url";
    CLogScope scope;
    // Only the masked URL reaches the log.
    if (GetLogLevel() >= 4) scope.enter(ScopeName, MaskUrlPassword(url));
    // The check runs before trimming, so a URL of blanks passes it, becomes empty and then fails
    // in SplitUrl.
    if (url.getLength() == 0) {
        push(CError("URL пуст.", NoErrorCode));
        return false;
    }
    m_url = trimmed(url);
    CWString host, path, user, password;
    WORD port = 0;
    int scheme = 0;
    const bool split = SplitUrl(m_url, &host, &path, &user, &password, &port, &scheme);
    m_request.checkCreated();
    CHttpRequest& request = *m_request;
    if (split) {
        // A new host or port needs a new connection; the session is kept.
        const bool hostChanged = host != m_host || port != m_port;
        if (request.m_connection && hostChanged) {
            // Closed directly, so a failed close here is not reported.
            g_winHttp.closeHandle(request.m_connection);
            request.m_connection = nullptr;
        }
        // Any change of host, port, path or scheme makes the open request stale.
        if (hostChanged || path != m_path || scheme != m_scheme) request.closeRequest();
    } else {
        // The masked URL and the thread's last error go into the list.
        push(CError(u"Неверный URL \"" + MaskUrlPassword(url) + u"\".", LastErrorCode));
    }
    // The parts are stored even after a failed split, which leaves them empty, so a later
    // SendRequest stops at the empty host.
    m_host = host;
    m_path = path;
    m_user = user;
    m_password = password;
    m_port = port;
    m_scheme = scheme;
    if (scope.isEntered()) scope.setResult(split);
    return split;
}

// Returns the final HTTP status, or 0 when nothing succeeded; errors go to the list. A request
// that fails through one proxy is repeated through the next one SetNextProxy offers.
int CHttp::SendRequest(const CDataBlob& body, int verb, const CWString& agent, const CWString& headers,
                       HWND parent) {
    static constexpr char ScopeName[] = "Vsk::InternalUtils::CHttp::SendRequest";
    CLogScope scope;
    // The body is logged as Base64 at level 4.
    if (GetLogLevel() >= 4) scope.enter(ScopeName, u"requestData=" + Utils::ToBase64Text(body));
    // Every return passes through here, so the log scope records the status that is returned.
    auto result = [&](int status) {
        if (scope.isEntered()) scope.m_result = ToWString(status);
        return status;
    };
    if (m_url.getLength() == 0) {
        push(CError("Не был задан URL(Uniform Resource Locator).", NoErrorCode));
        return result(0);
    }
    // A failed put_Url has already pushed its reason, so nothing is added here.
    if (m_host.getLength() == 0) return result(0);
    CWaitCursor cursor;
    m_request.checkCreated();
    CHttpRequest& request = *m_request;
    // The agent goes to WinHttpOpen, so a new agent needs a new session; with the same agent only
    // the request handle is replaced.
    if (agent != request.m_agent)
        request.Close();
    else
        request.closeRequest();
    // Attached before Open, so failed opens and closes are reported to this client.
    request.m_owner = this;
    request.m_verb = verb;
    request.m_agent = agent;

    int status = 0;
    // A session still open means an earlier request; it is tried once more through the same proxy
    // before the proxy list moves on.
    if (request.m_session) {
        // The session of an earlier request goes on with the proxy it used.
        status = request.Open() ? sendRequest(body, headers, parent) : 0;
        // Otherwise the loop below continues with the sources and routes already marked, so a
        // proxy that was tried is not asked again.
        if (status == 200) return result(200);
        if (status == 0 && GetLastError() == SEC_E_ILLEGAL_MESSAGE) return result(0);
    } else {
        // A new sequence of attempts: every source and route may be tried again.
        request.m_triedSources = 0;
        request.m_triedRoutes.clear();
    }
    do {
        // When no candidate is left the result is 0; the list holds each attempt's reason.
        if (!request.SetNextProxy()) return result(0);
        // The proxy is set when the session opens, so all three handles are dropped before each
        // new candidate.
        request.Close();
        status = request.Open() ? sendRequest(body, headers, parent) : 0;
        // A handshake that fails fails the same way through every proxy.
        if (status == 0 && GetLastError() == SEC_E_ILLEGAL_MESSAGE) return result(0);
    } while (status != 200);
    return result(status);
}

namespace {

// The server's certificate, for the log only (level 4): its names and its encoding.
void logServerCertificate(HINTERNET request, const char* function) {
    // At lower log levels the queries are not made at all.
    if (GetLogLevel() < 4) return;
    // The option queries below may set a last error, and the caller still needs its own.
    Utils::CLastErrorGuard keep;
    WINHTTP_CERTIFICATE_INFO info{};
    DWORD size = sizeof(info);
    // WinHTTP allocates the subject and issuer strings, and LocalFree releases them.
    if (g_winHttp.queryOption(request, WINHTTP_OPTION_SECURITY_CERTIFICATE_STRUCT, &info, &size)) {
        logLine(4, function,
                u"Сертификат сервера: Subject =\r\n" + CWString(info.lpszSubjectInfo) + u"\r\nIssuer =\r\n" +
                    CWString(info.lpszIssuerInfo));
        if (info.lpszSubjectInfo) LocalFree(info.lpszSubjectInfo);
        if (info.lpszIssuerInfo) LocalFree(info.lpszIssuerInfo);
    } else {
        logLine(1, function, u"get SECURITY_CERTIFICATE " + Utils::GetSystemErrorText(GetLastError()));
    }
    PCCERT_CONTEXT context = nullptr;
    size = sizeof(context);
    // The context is released only when the certificate area provides CertFreeCertificateContext.
    if (g_winHttp.queryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &context, &size) && context) {
        const CDataBlob encoded(context->pbCertEncoded, context->cbCertEncoded, false);
        logLine(4, function, u"Тело cертификата сервера:\r\n" + Utils::ToBase64Text(encoded));
        if (CertFreeCertificateContext) CertFreeCertificateContext(context);
    } else {
        logLine(1, function, u"get SERVER_CERT_CONTEXT " + Utils::GetSystemErrorText(GetLastError()));
    }
}

}  // namespace

// One attempt on the request handle Open made, with as many authentication rounds as the server or
// proxy asks for. It returns 200, another status, or 0 when a call failed.
int CHttp::sendRequest(const CDataBlob& body, const CWString& headers, HWND parent) {
    static constexpr char ScopeName[] = "Vsk::InternalUtils::CHttp::sendRequest";
    CProxySettings::CImpl& proxy = *m_proxy.getImpl();
    CLogScope scope;
    if (GetLogLevel() >= 4) scope.enter(ScopeName, proxy.proxyText());
    // Taken once: every authentication round resends on this same handle.
    const HINTERNET request = m_request->m_request;
    // The errors of this attempt carry what its own calls left, not what came before it.
    SetLastError(0);
    // Both keep the scheme of the last round across the rounds of this attempt.
    DWORD proxyScheme = proxy.m_schemes;
    // The same for the server's scheme.
    DWORD serverScheme = m_allowedServerSchemes;
    for (;;) {
        // Credentials are set only when there is both a scheme and a login.
        if (proxyScheme != 0 && proxy.m_login.getLength() != 0) {
            // The default mask 255 becomes NEGOTIATE for the first round; a single bit that
            // challenge chose is used as is.
            if (proxyScheme == AllSchemes) proxyScheme = WINHTTP_AUTH_SCHEME_NEGOTIATE;
            // The proxy host can carry a password, so only its masked form is logged or shown.
            const CWString who = proxy.m_login + u"@" + MaskUrlPassword(proxy.m_host);
            if (!g_winHttp.setCredentials(request, WINHTTP_AUTH_TARGET_PROXY, proxyScheme,
                                          proxy.m_login.c_str(), proxy.m_password.c_str(), nullptr)) {
                pushLastError(u"Ошибка установки авторизации прокси " + who);
                return 0;
            }
            logLine(4, ScopeName, u"Установка AUTH_TARGET_PROXY " + who + u" - ok");
        }
        // The server's login comes from the URL or from an earlier login dialog.
        if (serverScheme != 0 && m_user.getLength() != 0) {
            if (serverScheme == AllSchemes) serverScheme = WINHTTP_AUTH_SCHEME_NEGOTIATE;
            const CWString who = m_user + u"@" + m_host;
            if (!g_winHttp.setCredentials(request, WINHTTP_AUTH_TARGET_SERVER, serverScheme, m_user.c_str(),
                                          m_password.c_str(), nullptr)) {
                pushLastError(u"Ошибка установки авторизации сервера " + who);
                return 0;
            }
            logLine(4, ScopeName, u"Установка AUTH_TARGET_SERVER " + who + u" - ok");
        }
        // The server certificate is verified: no security flags switch that off.
        const DWORD bodySize = body.getSize();
        // The body size is passed as both the optional and the total length, so the whole body
        // goes out in this one call.
        if (!g_winHttp.sendRequest(request,
                                   headers.getLength() ? headers.c_str() : WINHTTP_NO_ADDITIONAL_HEADERS,
                                   headers.getLength(), bodySize ? body.getData() : WINHTTP_NO_REQUEST_DATA,
                                   bodySize, bodySize, 0)) {
            logLine(4, ScopeName, CWString(u"Посылка запроса - failed"));
            pushLastError(getErrorContext());
            return 0;
        }
        logLine(4, ScopeName, CWString(u"Посылка запроса - ok"));
        // The certificate is logged only for https, and only at level 4.
        if (m_scheme == INTERNET_SCHEME_HTTPS) logServerCertificate(request, ScopeName);
        if (!g_winHttp.receiveResponse(request, nullptr)) {
            logLine(4, ScopeName, CWString(u"Получение ответа - failed"));
            // ERROR_WINHTTP_RESEND_REQUEST is not listed as an error; the 0 that follows sends
            // SendRequest on to the next candidate.
            if (GetLastError() != ERROR_WINHTTP_RESEND_REQUEST)
                pushLastError(CWString(u"Ошибка получения ответа"));
            return 0;
        }
        logLine(4, ScopeName, CWString(u"Получение ответа - ok"));
        DWORD status = 0;
        DWORD size = sizeof(status);
        // WINHTTP_QUERY_FLAG_NUMBER returns the status as a DWORD, not as text.
        if (!g_winHttp.queryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                    WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
            pushLastError(CWString(u"Ошибка получения http-статус кода"));
            return 0;
        }
        WriteLog(GetLog(), CWString(Utils::StripNamespacePrefix(ScopeName), Utils::CP_PROGRAM) +
                               u" HTTP Status Code = " + ToWString(status) + u" " +
                               CWString(GetHttpStatusText(status), std::strlen(GetHttpStatusText(status)),
                                        Utils::CP_PROGRAM));
        if (scope.isEntered()) scope.m_result = ToWString(status);
        // A 200 records this proxy, which the last succeeded source can later offer.
        if (status == 200) {
            SetLastSucceededProxy(proxy);
            return 200;
        }
        // 407: challenge may change the scheme or the login, both written into the proxy data, and
        // then the request is sent again.
        if (status == 407) {
            if (!challenge(true, proxy.m_schemes, proxyScheme, proxy.m_login, proxy.m_password, parent))
                return static_cast<int>(status);
            // The proxy is recorded once it asks for a login, before the round that sends that
            // login.
            SetLastSucceededProxy(proxy);
            continue;
        }
        // 401: the server's login and password are updated in place, and the request is sent
        // again.
        if (status == 401) {
            if (!challenge(false, m_allowedServerSchemes, serverScheme, m_user, m_password, parent))
                return static_cast<int>(status);
            continue;
        }
        // Any other status is listed and returned, and SendRequest tries the next candidate.
        push(CError(
            CAString("HTTP Status Code = ") + Utils::ToAString(status) + ". " + GetHttpStatusText(status),
            NoErrorCode));
        return static_cast<int>(status);
    }
}

// Returns the single scheme to use, or 0 with a reason in refusal. When allowed and supported
// share no scheme, the refusal names every allowed scheme that is known.
DWORD CHttp::chooseAuthScheme(DWORD allowed, DWORD current, CWString& refusal) {
    refusal = CWString();
    if (allowed == 0) {
        // An allowed mask of 0 means no scheme may be answered.
        refusal = CWString(u"Анонимная авторизация не поддерживается.");
        return 0;
    }
    DWORD supported = 0, first = 0, target = 0;
    // When the server's schemes cannot be read, the current scheme stays and refusal stays empty.
    if (!g_winHttp.queryAuthSchemes(m_request->m_request, &supported, &first, &target)) return current;
    for (const SchemeName& entry : SchemePreference)
        if (allowed & supported & entry.scheme) return entry.scheme;
    for (const SchemeName& entry : SchemePreference)
        if (allowed & entry.scheme) refusal = refusal + entry.name + u" авторизация не поддерживается.";
    if (refusal.getLength() == 0)
        refusal = u"Заданы неизвестные типы авторизации: 0x" + ToWString(static_cast<uint32_t>(allowed), 16);
    return 0;
}

// Decides whether to send the request again after a 401 or 407; on true, scheme, login and
// password hold what the next round uses. On false, the list has the reason.
bool CHttp::challenge(bool proxyTarget, DWORD allowed, DWORD& scheme, CWString& login, CWString& password,
                      HWND parent) {
    // A proxy host may carry a password, so only its masked form goes into messages.
    const CWString host = proxyTarget ? MaskUrlPassword(m_proxy.getImpl()->m_host) : m_host;
    CWString refusal;
    const DWORD chosen = chooseAuthScheme(allowed, scheme, refusal);
    // Listed with the thread's last error, then the status is returned without another round.
    if (refusal.getLength() != 0) {
        pushLastError((proxyTarget ? u"Прокси сервер \"" : u"Сервер \"") + host +
                      u"\" требует авторизации. " + refusal);
        return false;
    }
    // Known credentials that were sent with another scheme are tried with the server's choice first.
    if (chosen != 0 && login.getLength() != 0 && chosen != scheme) {
        scheme = chosen;
        return true;
    }
    const LoginDialogFunction dialog = GetHttpLoginDialog();
    // The dialog needs both a parent window and a registered function; it edits login and password
    // in place.
    if (chosen != 0 && parent && dialog) {
        const CWString prompt = proxyTarget ? CWString(u"Прокси сервер требует авторизации")
                                            : u"Сервер \"" + host + u"\" требует авторизации";
        // A cancelled dialog ends the rounds, and the 401 or 407 is returned.
        if (!dialog(this, prompt, login, password, parent)) return false;
        scheme = chosen;
        return true;
    }
    // Nobody to ask: the answer itself is the reason, so that a failed request never leaves the
    // list empty.
    const DWORD status = proxyTarget ? 407 : 401;
    push(CError(CAString("HTTP Status Code = ") + Utils::ToAString(status) + ". " + GetHttpStatusText(status),
                NoErrorCode));
    return false;
}

// Reads the Last-Modified header of the request last sent; an all-zero time means that no request
// was sent or the header could not be read.
SYSTEMTIME CHttp::getLastModified() {
    CLogScope scope("Vsk::InternalUtils::CHttp::getLastModified", 4);
    SYSTEMTIME time{};
    m_request.checkCreated();
    if (!m_request->m_request) {
        push(CError("Запрос не был послан!", NoErrorCode));
        return time;
    }
    DWORD size = sizeof(time);
    if (!g_winHttp.queryHeaders(m_request->m_request,
                                WINHTTP_QUERY_LAST_MODIFIED | WINHTTP_QUERY_FLAG_SYSTEMTIME,
                                WINHTTP_HEADER_NAME_BY_INDEX, &time, &size, WINHTTP_NO_HEADER_INDEX)) {
        // Cleared so that a failed query never returns partly written fields.
        time = SYSTEMTIME{};
        push(CError("last modified header", LastErrorCode));
    } else if (scope.isEntered()) {
        // The time is recorded in the log only when the scope was entered.
        scope.m_result = Utils::SystemTimeToText(time);
    }
    return time;
}

// Returns the Content-Length header as a number, or -1 when no request was sent or the header is
// missing.
int64_t CHttp::getContentLength() {
    m_request.checkCreated();
    WCHAR text[32] = {};
    // The size is in bytes, and the header is read into the buffer as text.
    DWORD size = sizeof(text);
    DWORD index = 0;
    if (!m_request->m_request || !g_winHttp.queryHeaders(m_request->m_request, WINHTTP_QUERY_CONTENT_LENGTH,
                                                         WINHTTP_HEADER_NAME_BY_INDEX, text, &size, &index))
        return -1;
    // For example "1048576" gives 1048576; text that does not start with a number gives 0.
    return LeadingNumber(text);
}

// Reads the response body of the request last sent, chunk by chunk, until WinHTTP reports nothing
// more. Failures are thrown as CError, not listed.
CDataBlob CHttp::Download(IProgress* progress) {
    CLogScope scope("Vsk::InternalUtils::CHttp::Download", 4);
    m_request.checkCreated();
    const HINTERNET request = m_request->m_request;
    if (!request) {
        push(CError("Запрос не был послан!", NoErrorCode));
        return CDataBlob();
    }
    const CWString url = MaskUrlPassword(m_url);
    // Sets the code first so that the CError built with LastErrorCode carries it.
    auto failed = [&](DWORD code) {
        SetLastError(code);
        return CError(u"Не удалось скачать данные c " + url, LastErrorCode);
    };
    const int64_t length = getContentLength();
    // A declared length above the limit is refused before anything is read.
    if (length > static_cast<int64_t>(MaxDownloadSize)) throw failed(ERROR_NOT_ENOUGH_MEMORY);
    // Progress needs a known, positive length; without one the download still runs, unreported.
    if (progress && length > 0) {
        progress->start((u"Скачивание " + GetFileNamePartW(url)).c_str());
        progress->setRange(static_cast<uint32_t>(length));
    }
    CDataBlob body;
    for (;;) {
        DWORD available = 0;
        if (!g_winHttp.queryDataAvailable(request, &available)) throw failed(GetLastError());
        if (available == 0) break;
        // Summed as 64 bits, so a large chunk cannot wrap the total past the check.
        if (uint64_t{body.getSize()} + available > MaxDownloadSize) throw failed(ERROR_NOT_ENOUGH_MEMORY);
        CDataBlob buffer(static_cast<size_t>(available));
        DWORD read = 0;
        // At most the available count is read into a fresh buffer, and only the bytes actually
        // read are appended.
        if (!g_winHttp.readData(request, buffer.getData(), available, &read)) throw failed(GetLastError());
        body.appendData(read, buffer.getData());
        // A short read is only logged at level 2; the loop asks again for what is left.
        if (read < available)
            logLine(
                2, "Vsk::InternalUtils::CHttp::Download",
                u"WinHttpReadData dwDataAvailable=" + ToWString(available) + u" dwRead=" + ToWString(read));
        if (progress) {
            progress->setPos(body.getSize());
            // Cancelling throws, so the part already read is discarded.
            if (progress->isCancelled())
                throw CError("Скачивание отменено пользователем.", HRESULT_FROM_WIN32(ERROR_CANCELLED));
        }
    }
    // The byte count is recorded only when the scope was entered.
    if (scope.isEntered()) scope.m_result = ToWString(body.getSize()) + u" bytes";
    return body;
}

}  // namespace Vsk::InternalUtils
