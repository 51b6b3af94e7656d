// Inner structures of chain building: the system store views kept open between chains, CRLs parsed
// for OpenSSL once, the chain object behind CERT_CHAIN_CONTEXT, and revocation checking.
#pragma once

#include "certImpl.h"

#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vsk::cert {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct X509CrlFree {
    void operator()(X509_CRL* c) const { X509_CRL_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509CrlPtr = std::unique_ptr<X509_CRL, X509CrlFree>;

X509Ptr ToX509(const BYTE* der, size_t size);
inline X509Ptr ToX509(PCCERT_CONTEXT cert) {
    return ToX509(cert->pbCertEncoded, cert->cbCertEncoded);
}

// The key under which a distinguished name is looked up: two names have the same key when they are
// the same name as RFC 5280 7.1 and OpenSSL's name comparison see it, so that an issuer or a CRL is
// found when its authority wrote the name again with other letter case, other spacing or another
// string type. Directory strings count as their UTF-8 text with ASCII letters in lower case, leading
// and trailing white space left out and every inner run of it made one space; other values count by
// their DER; the attributes of one RDN in any order. The key is the DER of the RDNs so made; a name
// that cannot be read keys by its bytes.
std::string NameKey(const CERT_NAME_BLOB& name);
// Every critical extension of `cert` that OpenSSL does not handle is one of the Russian qualified
// certificates' extensions that say nothing a chain check must enforce (sign tools, identification
// kind); and the verify callback that accepts such a certificate, for chains built outside the main
// chain engine (a CRL signer's).
bool OnlyKnownUnhandled(X509* cert);
int AcceptKnownUnhandled(int ok, X509_STORE_CTX* ctx);
// The name keys of a store's certificate subject and CRL issuer, kept with the context: a search of a
// store that no view indexes compares every element's name. Called under Lock().
const std::string& SubjectKey(CertCtx* cert);
const std::string& IssuerKey(CrlCtx* crl);

// Hashing and comparing of name keys that also take a string_view, so that look-ups need no copy.
struct NameKeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};
template <class T>
using NameIndex = std::unordered_multimap<std::string, T, NameKeyHash, std::equal_to<>>;

// Seconds since 1970 <-> FILETIME.
time_t TimeFromFileTime(const FILETIME& time);

// ---- CRLs --------------------------------------------------------------------------------------------

// A CRL parsed for OpenSSL once (sorting its entries for look-ups happens once too), with the keys
// its signature was checked against: the check is made once per key.
class ParsedCrl {
public:
    explicit ParsedCrl(X509CrlPtr crl);
    X509_CRL* get() const { return m_crl.get(); }
    // The CRL or one of its entries carries a critical extension this code does not process: the
    // CRL must not decide any certificate's status.
    bool HasUnknownCriticalExtension() const { return m_unknownCritical; }
    // The signature verifies with the public key of `issuer`.
    bool SignedBy(X509* issuer);
    // Forgets the keys checked.
    void ForgetChecks();

private:
    X509CrlPtr m_crl;
    bool m_unknownCritical = false;
    std::mutex m_lock;
    std::vector<std::pair<Bytes, bool>> m_checked;  // SubjectPublicKeyInfo DER, outcome
};
using ParsedCrlPtr = std::shared_ptr<ParsedCrl>;

// Null when the bytes are not a CRL (DER, or PEM for downloads).
ParsedCrlPtr ParseCrl(const BYTE* data, size_t size, bool allowPem);

// ---- System store views ---------------------------------------------------------------------------

// One system store opened read-only and kept while its folders are unchanged, with its certificates
// indexed by subject and its CRLs by issuer. The OpenSSL forms are made when first asked for.
class View {
public:
    View(HCERTSTORE store, std::string dir, std::string machineDir);
    ~View();
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    HCERTSTORE store() const { return m_store; }
    const std::string& dir() const { return m_dir; }
    // The certificates whose subject is `name` (a NameKey).
    void Subjects(std::string_view name, std::vector<CertCtx*>& out) const;
    // The OpenSSL form of one of its certificates; null when OpenSSL cannot read it.
    X509* X509Of(CertCtx* cert);
    // Its CRLs (base and delta) whose issuer is `name`, parsed (those OpenSSL cannot read are left out).
    void Crls(std::string_view name, std::vector<std::pair<CrlCtx*, ParsedCrlPtr>>& out);
    // The certificate (same DER) is in the view.
    bool Holds(PCCERT_CONTEXT cert) const;
    // Forgets the signature checks of its CRLs (they are made again when next asked).
    void ForgetCrlChecks();
    // Every certificate as a trust anchor (made once); the contexts beside their OpenSSL forms.
    X509_STORE* Anchors();
    CertCtx* ContextOf(const X509* cert) const;

    // When the folders were read: the process's change count of system stores and the folders'
    // modification times.
    struct Stamp {
        uint64_t generation = 0;
        timespec dirTime{}, machineTime{};
        bool operator==(const Stamp& o) const;
    };
    Stamp stamp;

private:
    HCERTSTORE m_store;
    std::string m_dir, m_machineDir;
    NameIndex<CertCtx*> m_subjects;
    NameIndex<CrlCtx*> m_crls;
    mutable std::mutex m_lock;
    std::unordered_map<const CertCtx*, X509*> m_x509;
    std::unordered_map<const X509*, CertCtx*> m_byX509;
    std::unordered_map<const CrlCtx*, ParsedCrlPtr> m_parsed;
    X509_STORE* m_anchors = nullptr;
};
using ViewPtr = std::shared_ptr<View>;

struct Views {
    ViewPtr root, ca, my, trust, disallowed;
};
// The views of the current user (with the computer's ROOT and CA elements) or of the computer, as
// they are now on disk. A view whose store cannot be opened is empty.
Views CurrentViews(bool machine);

// How many changes this process made to system store folders (CountSystemStoreChange), so that
// views see them at once.
uint64_t SystemStoreGeneration();
// Drops every view kept (chains still holding one keep it until they end), or, with `keepStores`,
// only the CRL signature checks of the views.
void ForgetViews(bool keepStores);

// ---- Revocation -------------------------------------------------------------------------------------

struct RevocationSettings {
    bool cacheOnly = false;
    bool accumulative = false;
    DWORD timeoutMs = 15000;
    time_t verifyTime = 0;  // revocation dates are compared with it
    time_t now = 0;         // freshness of CRLs
};

struct RevocationOutcome {
    DWORD errorBits = 0;  // CERT_TRUST_IS_REVOKED, _REVOCATION_STATUS_UNKNOWN, _IS_OFFLINE_REVOCATION
    DWORD result = 0;     // 0, CRYPT_E_REVOKED, CRYPT_E_REVOCATION_OFFLINE, CRYPT_E_NO_REVOCATION_CHECK
};

// The revocation checks of one chain: CRL sources in order, and one time budget for downloads when
// it is accumulative.
class RevocationChecker {
public:
    // `anchor` is the chain's trust anchor (its top, a certificate of the ROOT view), null when it
    // ends at none: a CRL signed by a certificate other than the issuer counts only when that signer
    // chains to it.
    RevocationChecker(const Views& views, std::vector<Store*> extraStores, const RevocationSettings& settings,
                      X509* anchor);
    // `issuer` is the next element of the chain (the certificate itself for a self-signed root), null
    // when the chain ends below its issuer.
    RevocationOutcome Check(PCCERT_CONTEXT cert, X509* certX509, X509* issuer);

private:
    const Views& m_views;
    std::vector<Store*> m_extraStores;
    RevocationSettings m_settings;
    X509* m_anchor;
    std::chrono::steady_clock::time_point m_deadline;
};

// The folder of the URL cache, made when `create` (empty when no home is known).
std::string CrlCacheFolder(bool create);
// Drops the URL cache files kept parsed in memory.
void ForgetCachedCrlFiles();

// ---- Chains -----------------------------------------------------------------------------------------

constexpr DWORD kChainMagic = 0x43484E21;

// The chain context callers see is the first member.
struct ChainObject {
    CERT_CHAIN_CONTEXT pub{};
    DWORD magic = kChainMagic;
    std::atomic<int> refs{1};
    CERT_SIMPLE_CHAIN simple{};
    PCERT_SIMPLE_CHAIN simplePtr = nullptr;
    std::vector<CERT_CHAIN_ELEMENT> elements;
    std::vector<PCERT_CHAIN_ELEMENT> elementPtrs;
    std::vector<CERT_REVOCATION_INFO> revocation;
    std::vector<X509Ptr> x509;  // beside the elements
    time_t verifyTime = 0;
    bool topSelfSigned = false;  // the last element is a self-signed root

    ~ChainObject();
};

ChainObject* AsChain(PCCERT_CHAIN_CONTEXT chain);

}  // namespace vsk::cert
