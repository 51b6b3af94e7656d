// Revocation of chain elements from CRLs, done here rather than by OpenSSL's CRL flags so that the
// scope (end certificate, chain, chain without root) and the difference between "unknown" and
// "offline" are exact.
//
// For one certificate the sources are asked in order until a fresh CRL is found: the CRLs of the CA,
// ROOT and MY views, of the certificate's own store and of the extra store; the URL cache (one file
// per distribution-point URL, named by the URL's SHA-1); and, unless only cached data may be used,
// the http and https distribution points themselves, each download going into the cache. A CRL
// counts only when it is a base CRL of the certificate's issuer (same issuer DER), the issuer may sign
// CRLs and the CRL's signature verifies with the issuer's key.
#include "chainImpl.h"

#include <vsk/platform/diagnostics.h>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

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

// The body of a 200 response; on failure false and the reason in `error`.
bool download(const std::string& url, long timeoutMs, Bytes& out, std::string& error) {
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

// ---- Judging one CRL --------------------------------------------------------------------------------

enum class Verdict { Unusable, Revoked, Fresh, Stale };

bool sameName(const X509_NAME* name, const CERT_NAME_BLOB& der) {
    const unsigned char* bytes = nullptr;
    size_t size = 0;
    if (!X509_NAME_get0_der(name, &bytes, &size)) return false;
    const CERT_NAME_BLOB blob{static_cast<DWORD>(size), const_cast<BYTE*>(bytes)};
    return NameKey(blob) == NameKey(der);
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
                                     const RevocationSettings& settings)
    : m_views(views),
      m_extraStores(std::move(extraStores)),
      m_settings(settings),
      m_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(settings.timeoutMs)) {}

RevocationOutcome RevocationChecker::Check(PCCERT_CONTEXT cert, X509* certX509, X509* issuer) {
    const CERT_NAME_BLOB& issuerName = cert->pCertInfo->Issuer;
    bool fresh = false, stale = false, revoked = false;

    const auto judge = [&](ParsedCrl& parsed) {
        if (!issuer) return Verdict::Unusable;
        X509_CRL* crl = parsed.get();
        if (!sameName(X509_CRL_get_issuer(crl), issuerName)) return Verdict::Unusable;
        if (X509_CRL_get_ext_by_NID(crl, NID_delta_crl, -1) >= 0) return Verdict::Unusable;
        if ((X509_get_extension_flags(issuer) & EXFLAG_KUSAGE) && !(X509_get_key_usage(issuer) & KU_CRL_SIGN))
            return Verdict::Unusable;
        // Issued later than now (beyond the clocks' disagreement): OpenSSL refuses such a CRL too.
        time_t latest = m_settings.now + kClockSkew;
        if (X509_cmp_time(X509_CRL_get0_lastUpdate(crl), &latest) > 0) return Verdict::Unusable;
        if (!parsed.SignedBy(issuer)) return Verdict::Unusable;
        X509_REVOKED* entry = nullptr;
        if (X509_CRL_get0_by_serial(crl, &entry, X509_get0_serialNumber(certX509)) == 1 &&
            ASN1_TIME_cmp_time_t(X509_REVOKED_get0_revocationDate(entry), m_settings.verifyTime) <= 0)
            return Verdict::Revoked;
        const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
        return !next || X509_cmp_time(next, &m_settings.now) > 0 ? Verdict::Fresh : Verdict::Stale;
    };
    const auto tally = [&](Verdict verdict) {
        revoked = revoked || verdict == Verdict::Revoked;
        fresh = fresh || verdict == Verdict::Fresh;
        stale = stale || verdict == Verdict::Stale;
    };

    // a. The stores.
    std::vector<std::pair<CrlCtx*, ParsedCrlPtr>> found;
    for (const ViewPtr& view : {m_views.ca, m_views.root, m_views.my}) view->Crls(NameKey(issuerName), found);
    for (auto& [ctx, parsed] : found) tally(judge(*parsed));
    for (Store* store : m_extraStores) {
        std::vector<Bytes> ders;
        {
            std::lock_guard guard(Lock());
            for (CrlCtx* crl : store->crls)
                if (!crl->isDelta && NameKey(crl->info.Issuer) == NameKey(issuerName))
                    ders.push_back(crl->state.der);
        }
        for (const Bytes& der : ders)
            if (ParsedCrlPtr parsed = ParseCrl(der.data(), der.size(), false)) tally(judge(*parsed));
    }

    std::vector<std::string> urls;
    if (!revoked && !fresh) {
        urls = distributionPoints(certX509);
        // b. The URL cache.
        const std::string folder = CrlCacheFolder(false);
        if (!folder.empty()) {
            for (const std::string& url : urls) {
                if (ParsedCrlPtr parsed = readCacheFile(folder + "/" + cacheFileName(url)))
                    tally(judge(*parsed));
                if (revoked || fresh) break;
            }
        }
        // c. The distribution points; without the issuer no CRL could be checked.
        for (const std::string& url : urls) {
            if (revoked || fresh || m_settings.cacheOnly || !issuer) break;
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
            const Verdict verdict = parsed ? judge(*parsed) : Verdict::Unusable;
            if (verdict == Verdict::Unusable) {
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
            tally(verdict);
        }
    }

    if (revoked) return {CERT_TRUST_IS_REVOKED, CRYPT_E_REVOKED};
    if (fresh) return {0, 0};
    if (stale || !urls.empty())
        return {CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION,
                CRYPT_E_REVOCATION_OFFLINE};
    return {CERT_TRUST_REVOCATION_STATUS_UNKNOWN, CRYPT_E_NO_REVOCATION_CHECK};
}

}  // namespace vsk::cert
