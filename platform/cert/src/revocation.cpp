// Revocation of chain elements from CRLs, done here rather than by OpenSSL's CRL flags so that the
// scope (end certificate, chain, chain without root) and the difference between "unknown" and
// "offline" are exact.
//
// For one certificate the sources are asked in order until its status is known: the CRLs of the CA,
// ROOT and MY views, of the certificate's own store and of the extra store; the URL cache (one file
// per distribution-point URL, named by the URL's SHA-1); and, unless only cached data may be used,
// the http and https distribution points themselves, each download going into the cache.
//
// A base CRL counts for a certificate as RFC 5280 (6.3.3) says: the certificate is in its scope
// (issuer or named CRL issuer, distribution point, kind of certificates listed), it carries no
// critical extension that is not understood, and it was signed by the certificate's issuer or by
// another certificate of the CRL's issuer that may sign CRLs and chains to the trust anchor of the
// chain being judged.
// The newest current delta CRL of a base in the stores is applied to it. The status is known when the
// fresh CRLs in scope cover every revocation reason together, or one lists the certificate.
#include "chainImpl.h"

#include <vsk/platform/diagnostics.h>
#include <vsk/platform/winhttp.h>

#include "winhttpImpl.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

namespace vsk::cert {

namespace {

// The largest CRL body taken from the network, as for any download of the HTTP client: CRL
// addresses come from certificates, and a hostile one must not exhaust memory (chainTest
// "FailedDownloadsAreReportedAndNotCached", huge.crl).
constexpr curl_off_t kMaxCrlDownload = 256 * 1024 * 1024;
// Redirects followed, as WinHTTP does.
constexpr long kMaxRedirects = 10;
// How far an issuer's clock may run ahead of ours: a CRL issued that much "in the future" still counts.
constexpr time_t kClockSkew = 5 * 60;
// Parsed cache files kept in memory, keyed by path and checked against the file's identity and time.
constexpr size_t kCacheFilesKept = 16;

std::string absoluteEnv(const char* name) {
    const char* value = std::getenv(name);
    return value && value[0] == '/' ? value : "";
}

std::string homeFolder() {
    std::string home = absoluteEnv("HOME");
    if (!home.empty()) return home;
    passwd pw{};
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(geteuid(), &pw, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

bool makeFolders(const std::string& path) {
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') continue;
        const std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

std::string cacheFileName(const std::string& url) {
    const Sha1 h = ComputeSha1(reinterpret_cast<const BYTE*>(url.data()), url.size());
    return HexUpper(h.data(), h.size()) + ".crl";
}

// "scheme://login:password@host/..." as "scheme://login:***@host/...": addresses come from
// certificates and go to the developer log.
std::string maskedUrl(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const size_t authorityEnd = url.find_first_of("/?#", scheme + 3);
    const size_t at = url.rfind('@', authorityEnd == std::string::npos ? url.size() : authorityEnd);
    if (at == std::string::npos || at < scheme + 3) return url;
    const size_t colon = url.find(':', scheme + 3);
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}

bool isHttp(const std::string& url) {
    return strncasecmp(url.c_str(), "http://", 7) == 0 || strncasecmp(url.c_str(), "https://", 8) == 0;
}

// The URIs of the full names of the certificate's CRL distribution points, in order.
std::vector<std::string> distributionPoints(X509* cert) {
    std::vector<std::string> urls;
    auto* points = static_cast<STACK_OF(DIST_POINT)*>(
        X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr));
    ERR_clear_error();
    if (!points) return urls;
    for (int i = 0; i < sk_DIST_POINT_num(points); ++i) {
        const DIST_POINT* point = sk_DIST_POINT_value(points, i);
        if (!point->distpoint || point->distpoint->type != 0) continue;
        const GENERAL_NAMES* names = point->distpoint->name.fullname;
        for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, j);
            if (name->type != GEN_URI) continue;
            const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
            urls.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                              ASN1_STRING_length(uri));
        }
    }
    sk_DIST_POINT_pop_free(points, DIST_POINT_free);
    return urls;
}

// ---- The URL cache ----------------------------------------------------------------------------------

struct CachedFile {
    dev_t device = 0;
    ino_t inode = 0;
    timespec time{};
    off_t size = 0;
    ParsedCrlPtr crl;
};

std::mutex g_cacheLock;
// Never destroyed, like the store views: OpenSSL is torn down at exit before static objects are.
std::map<std::string, CachedFile>& g_cacheFiles = *new std::map<std::string, CachedFile>;

bool readWhole(const std::string& path, off_t size, Bytes& out) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.resize(static_cast<size_t>(size));
    size_t done = 0;
    bool ok = true;
    while (ok && done < out.size()) {
        const ssize_t n = read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<size_t>(n);
    }
    close(fd);
    return ok;
}

ParsedCrlPtr readCacheFile(const std::string& path);

}  // namespace

void ForgetCachedCrlFiles() {
    std::map<std::string, CachedFile> dropped;
    std::lock_guard guard(g_cacheLock);
    dropped.swap(g_cacheFiles);
}

namespace {

ParsedCrlPtr readCacheFile(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxCrlDownload) return nullptr;
    {
        std::lock_guard guard(g_cacheLock);
        auto it = g_cacheFiles.find(path);
        if (it != g_cacheFiles.end() && it->second.device == st.st_dev && it->second.inode == st.st_ino &&
            it->second.size == st.st_size && it->second.time.tv_sec == st.st_mtim.tv_sec &&
            it->second.time.tv_nsec == st.st_mtim.tv_nsec)
            return it->second.crl;
    }
    Bytes data;
    if (!readWhole(path, st.st_size, data)) return nullptr;
    ParsedCrlPtr crl = ParseCrl(data.data(), data.size(), false);
    if (!crl) return nullptr;
    std::lock_guard guard(g_cacheLock);
    if (g_cacheFiles.size() >= kCacheFilesKept && !g_cacheFiles.count(path))
        g_cacheFiles.erase(g_cacheFiles.begin());
    g_cacheFiles[path] = CachedFile{st.st_dev, st.st_ino, st.st_mtim, st.st_size, crl};
    return crl;
}

// Written to a temporary file and renamed, so that a reader never sees half a CRL. The cache is only
// a cache: a failure is reported and verification goes on.
void writeCacheFile(const std::string& folder, const std::string& name, const Bytes& data) {
    std::string temp = folder + "/.tmp-XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    int err = fd < 0 ? errno : 0;
    size_t done = 0;
    while (!err && done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n > 0) done += static_cast<size_t>(n);
    }
    if (fd >= 0) close(fd);
    if (!err && rename(temp.c_str(), (folder + "/" + name).c_str()) != 0) err = errno;
    if (err) {
        if (fd >= 0) unlink(temp.c_str());
        ReportPlatformDiagnostic("certificate chain: CRL cache " + folder + ": " + std::strerror(err));
    }
}

// ---- Downloads --------------------------------------------------------------------------------------

// An address that gave no usable CRL is not asked again for this long: verifying the many
// certificates of one issuer must not wait out the time-out for each of them (chainTest
// "FailedDownloadsAreReportedAndNotCached").
constexpr auto kRetryAfter = std::chrono::seconds(60);
// Failed addresses remembered at most; the ones whose time is up go first.
constexpr size_t kFailuresKept = 256;

std::mutex g_failedLock;
std::map<std::string, std::chrono::steady_clock::time_point> g_failedUntil;

bool failedRecently(const std::string& url) {
    std::lock_guard guard(g_failedLock);
    auto it = g_failedUntil.find(url);
    return it != g_failedUntil.end() && std::chrono::steady_clock::now() < it->second;
}

void rememberFailure(const std::string& url) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard guard(g_failedLock);
    if (g_failedUntil.size() >= kFailuresKept) {
        std::erase_if(g_failedUntil, [&](const auto& entry) { return entry.second <= now; });
        if (g_failedUntil.size() >= kFailuresKept) g_failedUntil.erase(g_failedUntil.begin());
    }
    g_failedUntil[url] = now + kRetryAfter;
}

struct Body {
    Bytes data;
    bool tooLarge = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    const size_t n = size * count;
    if (body->data.size() + n > static_cast<size_t>(kMaxCrlDownload)) {
        body->tooLarge = true;
        return 0;
    }
    body->data.insert(body->data.end(), data, data + n);
    return n;
}

struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// The body of a 200 response through `proxy` ("": none); on failure false and the reason in `error`.
bool downloadVia(const std::string& url, const std::string& proxy, long timeoutMs, Bytes& out,
                 std::string& error) {
    static const bool initialized = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    std::unique_ptr<CURL, CurlFree> curl(initialized ? curl_easy_init() : nullptr);
    if (!curl) {
        error = "no transfer could be started";
        return false;
    }
    Body body;
    char message[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Set in every case, so that libcurl does not make a choice of its own from the environment.
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, kMaxCrlDownload);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Kestrovan CRL retrieval");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
    const CURLcode code = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (body.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
        error = "larger than " + std::to_string(kMaxCrlDownload) + " bytes";
        return false;
    }
    if (code != CURLE_OK) {
        error = message[0] ? message : curl_easy_strerror(code);
        return false;
    }
    if (status != 200) {
        error = "HTTP status " + std::to_string(status);
        return false;
    }
    out = std::move(body.data);
    return true;
}

// The routes a CRL download takes, in the order the program's HTTP client tries its proxy sources:
// the proxy of the user's browser settings (the emulated "Internet Settings" key), the machine's
// default proxy (the environment's *_proxy variables), then none. Each distinct route comes once; a
// proxy whose bypass list names the host counts as none.
std::vector<std::string> proxyRoutes(const std::string& url) {
    std::string host;
    uint16_t port = 0;
    bool secure = false;
    if (CURLU* parsed = curl_url()) {
        char* part = nullptr;
        if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
            if (curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK) host = part;
            curl_free(part);
            part = nullptr;
            if (curl_url_get(parsed, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK)
                port = static_cast<uint16_t>(std::atoi(part));
            curl_free(part);
            part = nullptr;
            if (curl_url_get(parsed, CURLUPART_SCHEME, &part, 0) == CURLUE_OK)
                secure = strcasecmp(part, "https") == 0;
            curl_free(part);
        }
        curl_url_cleanup(parsed);
    }
    std::vector<std::string> routes;
    const auto add = [&](std::string proxy, std::string_view bypass) {
        if (!proxy.empty() && vsk::http::BypassMatches(bypass, host, port)) proxy.clear();
        if (std::find(routes.begin(), routes.end(), proxy) == routes.end()) routes.push_back(proxy);
    };
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG browser{};
    if (WinHttpGetIEProxyConfigForCurrentUser(&browser) && browser.lpszProxy)
        add(vsk::http::ProxyFromList(vsk::http::Utf8Of(browser.lpszProxy), secure),
            vsk::http::Utf8Of(browser.lpszProxyBypass));
    for (LPWSTR text : {browser.lpszAutoConfigUrl, browser.lpszProxy, browser.lpszProxyBypass})
        if (text) GlobalFree(text);
    const vsk::http::DefaultProxy machine = vsk::http::DefaultProxyFromEnvironment();
    if (!machine.proxy.empty()) add(vsk::http::ProxyFromList(machine.proxy, secure), machine.bypass);
    add(std::string(), {});
    return routes;
}

// The body of a 200 response, each route tried once within the time-out; on failure false and the
// reasons in `error`.
bool download(const std::string& url, long timeoutMs, Bytes& out, std::string& error) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (const std::string& proxy : proxyRoutes(url)) {
        const long left = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count());
        if (left <= 0) break;
        std::string reason;
        if (downloadVia(url, proxy, left, out, reason)) return true;
        if (!error.empty()) error += "; ";
        error += (proxy.empty() ? std::string() : "through " + maskedUrl(proxy) + ": ") + reason;
    }
    if (error.empty()) error = "no time left";
    return false;
}

// ---- Judging one CRL --------------------------------------------------------------------------------

enum class Verdict { Unusable, Revoked, Fresh, Stale };

// What one CRL says of a certificate, and for which revocation reasons it says it.
struct Judged {
    Verdict verdict = Verdict::Unusable;
    unsigned reasons = 0;
};

// The reasons of the reasonFlags bit string (bits 1 to 8); every reason when it is absent.
constexpr unsigned kAllReasons = 0x1FE;

unsigned reasonBits(const ASN1_BIT_STRING* bits) {
    if (!bits) return kAllReasons;
    unsigned mask = 0;
    for (int n = 1; n <= 8; ++n)
        if (ASN1_BIT_STRING_get_bit(bits, n)) mask |= 1u << n;
    return mask;
}

CERT_NAME_BLOB blobOf(const X509_NAME* name) {
    const unsigned char* bytes = nullptr;
    size_t size = 0;
    if (!name || !X509_NAME_get0_der(name, &bytes, &size)) return {};
    return {static_cast<DWORD>(size), const_cast<BYTE*>(bytes)};
}

bool sameName(const CERT_NAME_BLOB& a, const CERT_NAME_BLOB& b) {
    return a.cbData && b.cbData && NameKey(a) == NameKey(b);
}

// One of `names` is the directory name `name`.
bool holdsName(const GENERAL_NAMES* names, const CERT_NAME_BLOB& name) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
        if (n->type == GEN_DIRNAME && sameName(blobOf(n->d.directoryName), name)) return true;
    }
    return false;
}

// The two lists share a name.
bool namesMeet(const GENERAL_NAMES* a, const GENERAL_NAMES* b) {
    for (int i = 0; i < sk_GENERAL_NAME_num(a); ++i) {
        const GENERAL_NAME* n = sk_GENERAL_NAME_value(a, i);
        // Directory names compare as names do everywhere here; the others (URIs) as OpenSSL compares them.
        if (n->type == GEN_DIRNAME) {
            if (holdsName(b, blobOf(n->d.directoryName))) return true;
            continue;
        }
        for (int j = 0; j < sk_GENERAL_NAME_num(b); ++j)
            if (GENERAL_NAME_cmp(const_cast<GENERAL_NAME*>(n), sk_GENERAL_NAME_value(b, j)) == 0) return true;
    }
    return false;
}

struct GeneralNamesFree {
    void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};
using GeneralNames = std::unique_ptr<GENERAL_NAMES, GeneralNamesFree>;

// The full names of a distribution point: its fullName, or the name of its CRL issuer with its
// nameRelativeToCRLIssuer appended as one more RDN (RFC 5280 4.2.1.13). Null when they cannot be made.
GeneralNames fullNames(const DIST_POINT_NAME* point, const X509_NAME* crlIssuer) {
    if (point->type == 0)
        return GeneralNames(
            sk_GENERAL_NAME_deep_copy(point->name.fullname, GENERAL_NAME_dup, GENERAL_NAME_free));
    const STACK_OF(X509_NAME_ENTRY)* relative = point->name.relativename;
    X509_NAME* full = X509_NAME_dup(crlIssuer);
    bool made = full && sk_X509_NAME_ENTRY_num(relative) > 0;
    // The first attribute opens the new RDN, the others join it.
    for (int i = 0; made && i < sk_X509_NAME_ENTRY_num(relative); ++i)
        made = X509_NAME_add_entry(full, sk_X509_NAME_ENTRY_value(relative, i), -1, i ? -1 : 0);
    GeneralNames names(made ? GENERAL_NAMES_new() : nullptr);
    GENERAL_NAME* name = names ? GENERAL_NAME_new() : nullptr;
    if (name) {
        GENERAL_NAME_set0_value(name, GEN_DIRNAME, full);
        full = nullptr;
        if (!sk_GENERAL_NAME_push(names.get(), name)) {
            GENERAL_NAME_free(name);
            names.reset();
        }
    } else {
        names.reset();
    }
    X509_NAME_free(full);
    ERR_clear_error();
    return names;
}

struct DistPointsFree {
    void operator()(STACK_OF(DIST_POINT) * points) const { sk_DIST_POINT_pop_free(points, DIST_POINT_free); }
};
using DistPoints = std::unique_ptr<STACK_OF(DIST_POINT), DistPointsFree>;
struct IdpFree {
    void operator()(ISSUING_DIST_POINT* idp) const { ISSUING_DIST_POINT_free(idp); }
};
using Idp = std::unique_ptr<ISSUING_DIST_POINT, IdpFree>;

// The CRL's issuing distribution point; false when it has one that cannot be read.
bool readIdp(X509_CRL* crl, Idp& idp) {
    int critical = -1;
    idp.reset(static_cast<ISSUING_DIST_POINT*>(
        X509_CRL_get_ext_d2i(crl, NID_issuing_distribution_point, &critical, nullptr)));
    ERR_clear_error();
    return idp || critical == -1;
}

// The reasons for which the CRL decides the certificate's status, 0 when the certificate is outside
// its scope: the CRL's issuer is the certificate's issuer or, for an indirect CRL, the cRLIssuer of
// one of its distribution points; the CRL's distribution point name is one of that point's names
// (the certificate's issuer where the certificate names no point); and the kind of certificates the
// CRL lists takes this one in. Names relative to the CRL issuer extend the CRL's issuer: wherever the
// issuer test passes, that is the point's CRL issuer too.
unsigned scopeReasons(X509_CRL* crl, const ISSUING_DIST_POINT* idp, X509* cert,
                      const STACK_OF(DIST_POINT) * points, const CERT_NAME_BLOB& certIssuer) {
    if (idp) {
        const uint32_t flags = X509_get_extension_flags(cert);
        const bool isCa = (flags & EXFLAG_BCONS) && (flags & EXFLAG_CA);
        if (idp->onlyattr > 0 || (idp->onlyuser > 0 && isCa) || (idp->onlyCA > 0 && !isCa)) return 0;
    }
    const unsigned idpReasons = idp ? reasonBits(idp->onlysomereasons) : kAllReasons;
    const bool idpNamed = idp && idp->distpoint;
    const X509_NAME* crlIssuerName = X509_CRL_get_issuer(crl);
    const GeneralNames idpNames = idpNamed ? fullNames(idp->distpoint, crlIssuerName) : nullptr;
    const bool indirect = idp && idp->indirectCRL > 0;
    const CERT_NAME_BLOB crlIssuer = blobOf(crlIssuerName);

    if (sk_DIST_POINT_num(points) <= 0) {
        if (!sameName(crlIssuer, certIssuer)) return 0;
        if (idpNamed && !(idpNames && holdsName(idpNames.get(), certIssuer))) return 0;
        return idpReasons;
    }
    unsigned covered = 0;
    for (int i = 0; i < sk_DIST_POINT_num(points); ++i) {
        const DIST_POINT* point = sk_DIST_POINT_value(points, i);
        if (point->CRLissuer) {
            if (!indirect || !holdsName(point->CRLissuer, crlIssuer)) continue;
        } else if (!sameName(crlIssuer, certIssuer)) {
            continue;
        }
        if (idpNamed) {
            if (!idpNames) continue;
            if (point->distpoint) {
                const GeneralNames names = fullNames(point->distpoint, crlIssuerName);
                if (!names || !namesMeet(idpNames.get(), names.get())) continue;
            } else if (!point->CRLissuer || !namesMeet(idpNames.get(), point->CRLissuer)) {
                continue;
            }
        }
        covered |= reasonBits(point->reasons) & idpReasons;
    }
    return covered;
}

// 1 when the certificate is listed as revoked by the verification time, 2 when a delta CRL takes it
// off the list (removeFromCRL), else 0. An indirect CRL's entries belong to the issuer their
// certificateIssuer extension names (the CRL's issuer until the first one).
int lookUp(X509_CRL* crl, X509* cert, bool indirect, time_t verifyTime) {
    X509_REVOKED* entry = nullptr;
    const int found = indirect ? X509_CRL_get0_by_cert(crl, &entry, cert)
                               : X509_CRL_get0_by_serial(crl, &entry, X509_get0_serialNumber(cert));
    ERR_clear_error();
    if (found == 2) return 2;
    if (found != 1 || !entry) return 0;
    return ASN1_TIME_cmp_time_t(X509_REVOKED_get0_revocationDate(entry), verifyTime) <= 0 ? 1 : 0;
}

struct IntegerFree {
    void operator()(ASN1_INTEGER* n) const { ASN1_INTEGER_free(n); }
};
using Integer = std::unique_ptr<ASN1_INTEGER, IntegerFree>;

Integer crlInteger(X509_CRL* crl, int nid) {
    Integer n(static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(crl, nid, nullptr, nullptr)));
    ERR_clear_error();
    return n;
}

bool isDelta(X509_CRL* crl) {
    return X509_CRL_get_ext_by_NID(crl, NID_delta_crl, -1) >= 0;
}

// The DER of the CRL's issuing distribution point, empty when it has none: a delta applies to a base
// of the same scope only.
Bytes idpDer(X509_CRL* crl) {
    const int at = X509_CRL_get_ext_by_NID(crl, NID_issuing_distribution_point, -1);
    if (at < 0) return {};
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_CRL_get_ext(crl, at));
    const unsigned char* p = ASN1_STRING_get0_data(data);
    return Bytes(p, p + ASN1_STRING_length(data));
}

bool mayIssueCrls(X509* cert) {
    return !(X509_get_extension_flags(cert) & EXFLAG_KUSAGE) || (X509_get_key_usage(cert) & KU_CRL_SIGN);
}

// The CRL's authority key identifier does not exclude `signer`.
bool keyIdFits(X509_CRL* crl, X509* signer) {
    AUTHORITY_KEYID* akid = static_cast<AUTHORITY_KEYID*>(
        X509_CRL_get_ext_d2i(crl, NID_authority_key_identifier, nullptr, nullptr));
    ERR_clear_error();
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(signer);
    const bool fits = !akid || !akid->keyid || !ski || ASN1_OCTET_STRING_cmp(akid->keyid, ski) == 0;
    AUTHORITY_KEYID_free(akid);
    return fits;
}

struct StackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct StoreCtxFree {
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};

// A trust anchor is a name and a key: a root issued again with both is the same anchor, whichever
// copy a path ends at.
bool sameAnchor(X509* a, X509* b) {
    return X509_cmp(a, b) == 0 ||
           (sameName(blobOf(X509_get_subject_name(a)), blobOf(X509_get_subject_name(b))) &&
            X509_PUBKEY_eq(X509_get_X509_PUBKEY(a), X509_get_X509_PUBKEY(b)) == 1);
}

// The certificates of the CA, ROOT and MY views and of the extra stores whose subject is `name`; those
// not held by a view are kept in `owned`.
void certificatesNamed(const Views& views, const std::vector<Store*>& extraStores, const CERT_NAME_BLOB& name,
                       std::vector<X509*>& out, std::vector<X509Ptr>& owned) {
    const std::string key = NameKey(name);
    for (const ViewPtr& view : {views.ca, views.root, views.my}) {
        std::vector<CertCtx*> found;
        view->Subjects(key, found);
        for (CertCtx* c : found)
            if (X509* x = view->X509Of(c)) out.push_back(x);
    }
    for (Store* store : extraStores) {
        std::vector<Bytes> ders;
        {
            std::lock_guard guard(Lock());
            for (CertCtx* c : store->certs)
                if (SubjectKey(c) == key) ders.push_back(c->state.der);
        }
        for (const Bytes& der : ders) {
            if (X509Ptr x = ToX509(der.data(), der.size())) {
                X509_check_purpose(x.get(), -1, 0);
                out.push_back(x.get());
                owned.push_back(std::move(x));
            }
        }
    }
}

// The CRLs (base and delta) of the CA, ROOT and MY views and of the extra stores whose issuer is `name`.
void crlsNamed(const Views& views, const std::vector<Store*>& extraStores, const CERT_NAME_BLOB& name,
               std::vector<ParsedCrlPtr>& out) {
    const std::string key = NameKey(name);
    std::vector<std::pair<CrlCtx*, ParsedCrlPtr>> found;
    for (const ViewPtr& view : {views.ca, views.root, views.my}) view->Crls(key, found);
    for (auto& [ctx, parsed] : found) out.push_back(parsed);
    for (Store* store : extraStores) {
        std::vector<Bytes> ders;
        {
            std::lock_guard guard(Lock());
            for (CrlCtx* crl : store->crls)
                if (IssuerKey(crl) == key) ders.push_back(crl->state.der);
        }
        for (const Bytes& der : ders)
            if (ParsedCrlPtr parsed = ParseCrl(der.data(), der.size(), false)) out.push_back(parsed);
    }
}

// The trust anchor (a certificate of the ROOT view) that `cert` chains to at `at` through the
// certificates of the stores, and its issuer on that chain when `issuerOut` is given; null when it
// chains to none.
X509Ptr anchorOf(X509* cert, const Views& views, const std::vector<Store*>& extraStores, time_t at,
                 X509Ptr* issuerOut = nullptr) {
    X509_STORE* anchors = views.root->Anchors();
    std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
    if (!anchors || !untrusted) return nullptr;
    // The issuers, their issuers and so on, as far as a chain may reach.
    std::vector<X509Ptr> owned;
    std::vector<CERT_NAME_BLOB> names{blobOf(X509_get_issuer_name(cert))};
    std::set<std::string, std::less<>> seen{std::string(NameKey(names[0]))};
    for (size_t i = 0; i < names.size() && i < 32; ++i) {
        std::vector<X509*> found;
        certificatesNamed(views, extraStores, names[i], found, owned);
        for (X509* x : found) {
            if (!sk_X509_push(untrusted.get(), x)) return nullptr;
            X509_up_ref(x);
            const CERT_NAME_BLOB next = blobOf(X509_get_issuer_name(x));
            if (seen.insert(std::string(NameKey(next))).second) names.push_back(next);
        }
    }
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    X509Ptr top;
    if (ctx && X509_STORE_CTX_init(ctx.get(), anchors, cert, untrusted.get())) {
        X509_STORE_CTX_set_time(ctx.get(), 0, at);
        X509_STORE_CTX_set_verify_cb(ctx.get(), AcceptKnownUnhandled);
        if (X509_verify_cert(ctx.get()) == 1) {
            STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
            X509* last = sk_X509_value(chain, sk_X509_num(chain) - 1);
            if (last && X509_up_ref(last)) top.reset(last);
            X509* up = sk_X509_value(chain, 1);
            if (issuerOut && up && X509_up_ref(up)) issuerOut->reset(up);
        }
    }
    ERR_clear_error();
    return top;
}

// A CRL of the stores that `issuer` signed itself lists `cert` as revoked. The certificate of a CRL
// signer other than the certificate's issuer is checked this far: its issuer's CRLs signed by yet
// another certificate are not followed, so that judging a CRL never goes round in a circle.
bool listedByIssuer(X509* cert, X509* issuer, const Views& views, const std::vector<Store*>& extraStores,
                    time_t verifyTime, time_t latest) {
    const CERT_NAME_BLOB issuerName = blobOf(X509_get_issuer_name(cert));
    std::vector<ParsedCrlPtr> crls;
    crlsNamed(views, extraStores, issuerName, crls);
    if (crls.empty() || !mayIssueCrls(issuer)) return false;
    const DistPoints points(static_cast<STACK_OF(DIST_POINT)*>(
        X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr)));
    ERR_clear_error();
    for (const ParsedCrlPtr& parsed : crls) {
        X509_CRL* crl = parsed->get();
        if (isDelta(crl) || parsed->HasUnknownCriticalExtension() ||
            X509_cmp_time(X509_CRL_get0_lastUpdate(crl), &latest) > 0)
            continue;
        Idp idp;
        if (!readIdp(crl, idp) || !scopeReasons(crl, idp.get(), cert, points.get(), issuerName) ||
            !parsed->SignedBy(issuer))
            continue;
        if (lookUp(crl, cert, idp && idp->indirectCRL > 0, verifyTime) == 1) return true;
    }
    return false;
}

}  // namespace

std::string CrlCacheFolder(bool create) {
    std::string base = absoluteEnv("XDG_CACHE_HOME");
    if (base.empty()) {
        const std::string home = homeFolder();
        if (home.empty()) return {};
        base = home + "/.cache";
    }
    const std::string folder = base + "/kestrovan/crlcache";
    if (create && !makeFolders(folder)) return {};
    return folder;
}

RevocationChecker::RevocationChecker(const Views& views, std::vector<Store*> extraStores,
                                     const RevocationSettings& settings, X509* anchor)
    : m_views(views),
      m_extraStores(std::move(extraStores)),
      m_settings(settings),
      m_anchor(anchor),
      m_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(settings.timeoutMs)) {}

RevocationOutcome RevocationChecker::Check(PCCERT_CONTEXT cert, X509* certX509, X509* issuer) {
    const CERT_NAME_BLOB& issuerName = cert->pCertInfo->Issuer;
    const DistPoints points(static_cast<STACK_OF(DIST_POINT)*>(
        X509_get_ext_d2i(certX509, NID_crl_distribution_points, nullptr, nullptr)));
    ERR_clear_error();
    // Revoked on a CRL in scope; the reasons that fresh CRLs in scope cover together (the status is
    // known only when they cover all); a CRL in scope that is out of date.
    bool revoked = false, stale = false;
    unsigned covered = 0;
    const auto fresh = [&] { return covered == kAllReasons; };

    // The CRL was signed by the certificate's issuer, or by another certificate of the CRL's issuer
    // that may sign CRLs and chains to the trust anchor of the chain being judged: the authority's
    // renewed or earlier key, its CRL-signing certificate, the named CRL issuer of an indirect CRL.
    const auto signedByAuthority = [&](ParsedCrl& parsed) {
        X509_CRL* crl = parsed.get();
        const CERT_NAME_BLOB crlIssuer = blobOf(X509_CRL_get_issuer(crl));
        if (sameName(crlIssuer, issuerName) && mayIssueCrls(issuer) && parsed.SignedBy(issuer)) return true;
        if (!m_anchor) return false;
        std::vector<X509*> signers;
        std::vector<X509Ptr> owned;
        certificatesNamed(m_views, m_extraStores, crlIssuer, signers, owned);
        for (X509* signer : signers) {
            if (X509_cmp(signer, issuer) == 0 || !mayIssueCrls(signer) || !keyIdFits(crl, signer) ||
                !parsed.SignedBy(signer))
                continue;
            X509Ptr signerIssuer;
            const X509Ptr signerAnchor =
                anchorOf(signer, m_views, m_extraStores, m_settings.verifyTime, &signerIssuer);
            if (!signerAnchor || !sameAnchor(signerAnchor.get(), m_anchor)) continue;
            // A signer revoked on its issuer's CRL signs nothing that counts.
            if (signerIssuer && listedByIssuer(signer, signerIssuer.get(), m_views, m_extraStores,
                                               m_settings.verifyTime, m_settings.now + kClockSkew))
                continue;
            return true;
        }
        return false;
    };

    time_t latest = m_settings.now + kClockSkew;
    const auto current = [&](X509_CRL* crl) {
        const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
        return !next || X509_cmp_time(next, &m_settings.now) > 0;
    };

    // The CRLs of the stores, base and delta.
    std::vector<ParsedCrlPtr> stored;

    // The newest current delta CRL of `base` among the stored ones: same issuer, same scope, based on
    // a CRL not newer than the base and itself newer than the base.
    const auto deltaOf = [&](ParsedCrl& base) -> ParsedCrl* {
        const Integer baseNumber = crlInteger(base.get(), NID_crl_number);
        if (!baseNumber) return nullptr;
        const Bytes scope = idpDer(base.get());
        const CERT_NAME_BLOB baseIssuer = blobOf(X509_CRL_get_issuer(base.get()));
        ParsedCrl* best = nullptr;
        Integer bestNumber;
        for (const ParsedCrlPtr& candidate : stored) {
            X509_CRL* crl = candidate->get();
            if (!isDelta(crl) || candidate->HasUnknownCriticalExtension()) continue;
            if (!sameName(blobOf(X509_CRL_get_issuer(crl)), baseIssuer) || idpDer(crl) != scope) continue;
            Integer onBase = crlInteger(crl, NID_delta_crl), number = crlInteger(crl, NID_crl_number);
            if (!onBase || !number || ASN1_INTEGER_cmp(onBase.get(), baseNumber.get()) > 0 ||
                ASN1_INTEGER_cmp(number.get(), baseNumber.get()) <= 0)
                continue;
            if (bestNumber && ASN1_INTEGER_cmp(number.get(), bestNumber.get()) <= 0) continue;
            if (X509_cmp_time(X509_CRL_get0_lastUpdate(crl), &latest) > 0 || !current(crl)) continue;
            if (!signedByAuthority(*candidate)) continue;
            best = candidate.get();
            bestNumber = std::move(number);
        }
        return best;
    };

    const auto judge = [&](ParsedCrl& parsed) -> Judged {
        if (!issuer) return {};
        X509_CRL* crl = parsed.get();
        // A delta CRL counts only beside its base; a CRL with a critical extension not understood
        // decides nothing.
        if (isDelta(crl) || parsed.HasUnknownCriticalExtension()) return {};
        // Issued later than now (beyond the clocks' disagreement): OpenSSL refuses such a CRL too.
        if (X509_cmp_time(X509_CRL_get0_lastUpdate(crl), &latest) > 0) return {};
        Idp idp;
        if (!readIdp(crl, idp)) return {};
        const unsigned reasons = scopeReasons(crl, idp.get(), certX509, points.get(), issuerName);
        if (!reasons || !signedByAuthority(parsed)) return {};
        const bool indirect = idp && idp->indirectCRL > 0;
        // removeFromCRL means something on a delta CRL only.
        int listed = lookUp(crl, certX509, indirect, m_settings.verifyTime) == 1 ? 1 : 0;
        if (ParsedCrl* delta = deltaOf(parsed)) {
            const int change = lookUp(delta->get(), certX509, indirect, m_settings.verifyTime);
            if (change) listed = change;
        }
        if (listed == 1) return {Verdict::Revoked, reasons};
        return {current(crl) ? Verdict::Fresh : Verdict::Stale, reasons};
    };
    const auto tally = [&](const Judged& judged) {
        revoked = revoked || judged.verdict == Verdict::Revoked;
        if (judged.verdict == Verdict::Fresh) covered |= judged.reasons;
        stale = stale || judged.verdict == Verdict::Stale;
    };

    // a. The stores: the CRLs of the certificate's issuer and of the named CRL issuers of its
    // distribution points.
    std::vector<CERT_NAME_BLOB> crlIssuers{issuerName};
    for (int i = 0; i < sk_DIST_POINT_num(points.get()); ++i) {
        const GENERAL_NAMES* names = sk_DIST_POINT_value(points.get(), i)->CRLissuer;
        for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, j);
            if (name->type != GEN_DIRNAME) continue;
            const CERT_NAME_BLOB blob = blobOf(name->d.directoryName);
            if (std::none_of(crlIssuers.begin(), crlIssuers.end(),
                             [&](const CERT_NAME_BLOB& known) { return sameName(known, blob); }))
                crlIssuers.push_back(blob);
        }
    }
    for (const CERT_NAME_BLOB& name : crlIssuers) crlsNamed(m_views, m_extraStores, name, stored);
    for (const ParsedCrlPtr& parsed : stored) tally(judge(*parsed));

    std::vector<std::string> urls;
    if (!revoked && !fresh()) {
        urls = distributionPoints(certX509);
        // b. The URL cache.
        const std::string folder = CrlCacheFolder(false);
        if (!folder.empty()) {
            for (const std::string& url : urls) {
                if (ParsedCrlPtr parsed = readCacheFile(folder + "/" + cacheFileName(url)))
                    tally(judge(*parsed));
                if (revoked || fresh()) break;
            }
        }
        // c. The distribution points; without the issuer no CRL could be checked.
        for (const std::string& url : urls) {
            if (revoked || fresh() || m_settings.cacheOnly || !issuer) break;
            if (!isHttp(url) || failedRecently(url)) continue;
            long timeoutMs = m_settings.timeoutMs;
            if (m_settings.accumulative) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    m_deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    ReportPlatformDiagnostic("certificate chain: no time left to fetch the CRL at " +
                                             maskedUrl(url));
                    break;
                }
                timeoutMs = static_cast<long>(left.count());
            }
            Bytes body;
            std::string error;
            if (!download(url, timeoutMs, body, error)) {
                rememberFailure(url);
                ReportPlatformDiagnostic("certificate chain: CRL from " + maskedUrl(url) + ": " + error);
                continue;
            }
            ParsedCrlPtr parsed = ParseCrl(body.data(), body.size(), true);
            const Judged judged = parsed ? judge(*parsed) : Judged{};
            if (judged.verdict == Verdict::Unusable) {
                rememberFailure(url);
                ReportPlatformDiagnostic(
                    "certificate chain: CRL from " + maskedUrl(url) +
                    (parsed ? ": not a CRL of the certificate's issuer" : ": not a CRL"));
                continue;
            }
            // Kept in DER whatever the server sent.
            unsigned char* der = nullptr;
            const int size = i2d_X509_CRL(parsed->get(), &der);
            const std::string cache = CrlCacheFolder(true);
            if (size > 0 && !cache.empty()) writeCacheFile(cache, cacheFileName(url), Bytes(der, der + size));
            OPENSSL_free(der);
            tally(judged);
        }
    }

    if (revoked) return {CERT_TRUST_IS_REVOKED, CRYPT_E_REVOKED};
    if (fresh()) return {0, 0};
    if (stale || !urls.empty())
        return {CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION,
                CRYPT_E_REVOCATION_OFFLINE};
    return {CERT_TRUST_REVOCATION_STATUS_UNKNOWN, CRYPT_E_NO_REVOCATION_CHECK};
}

}  // namespace vsk::cert
