// Which CRLs decide a certificate's status: scope (issuing distribution point, kinds of certificates,
// reasons), critical extensions, delta CRLs, named and indirect CRL issuers, and CRLs signed by
// another certificate of the authority. The certificates are made at test time with openssl, the CRLs
// with OpenSSL's CRL encoder (openssl ca cannot write entry extensions such as certificateIssuer);
// `openssl verify -crl_check_all -extended_crl -use_deltas` judges the same files in each case.
#include <gtest/gtest.h>
#include <vsk/platform/cert.h>
#include <vsk/platform/kernel.h>

#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "coreFixtures.h"
#include "testSupport.h"

namespace {

using Bytes = std::vector<BYTE>;
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// root; inter under root (distribution point root.crl); inter2, inter's renewed key under root, and
// internocrl, one whose key may not sign CRLs; crlsign, a CRL-signing certificate of inter's name
// issued by inter, and crlsignru, one that also carries the critical sign-tool extension of Russian
// qualified certificates; fake, a self-signed certificate of inter's name; root2, another root, and
// crlsign2, a CRL-signing certificate of inter's name under it; rootagain, root issued again with its
// key and name, and crlsignagain, a CRL-signing certificate of inter's name under that copy; indirect,
// a CRL issuer under root.
// Leaves of inter: good and bad (distribution point inter.crl), other (other.crl), named and namedbad
// (indirect.crl, CRL issuer "indirect"); rel (the point "OU=CRL Part One" relative to inter), fullrel
// (the same point as a full directory name) and namedrel (that point relative to "indirect", its CRL
// issuer). ncold, an authority under root whose name constraints do not take in its own name; ncnew,
// its new key certified by its earlier one; ncleaf, a leaf of the new key within the constraints.
const char* const kScript = R"SH(set -e
cd "$1"
q() { out=$("$@" 2>&1) || { echo "failed: $* : $out" >&2; exit 1; }; }
URL=http://127.0.0.1:1/crl
cat > ext.cnf <<EOC
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid,issuer:always
crlDistributionPoints = URI:$URL/root.crl
[root_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[signer_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[signer_pinned_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid,issuer:always
[signer_ru_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
1.2.643.100.111 = critical,ASN1:UTF8String:Sign tool
[leaf_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
authorityKeyIdentifier = keyid
crlDistributionPoints = URI:$URL/inter.crl
[other_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
crlDistributionPoints = URI:$URL/other.crl
[named_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
crlDistributionPoints = named_dp
[named_dp]
fullname = URI:$URL/indirect.crl
CRLissuer = dirName:indirect_dn
[indirect_dn]
CN = CRL Indirect Issuer
[ca_nocrl_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[nc_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
nameConstraints = critical,permitted;dirName:nc_permitted
[nc_permitted]
O = CRL Permitted
[rel_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
crlDistributionPoints = rel_dp
[rel_dp]
relativename = rel_rdn
[rel_rdn]
OU = CRL Part One
[fullrel_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
crlDistributionPoints = fullrel_dp
[fullrel_dp]
fullname = dirName:fullrel_dn
[fullrel_dn]
CN = CRL Inter
OU = CRL Part One
[namedrel_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
crlDistributionPoints = namedrel_dp
[namedrel_dp]
relativename = rel_rdn
CRLissuer = dirName:indirect_dn
EOC
key() { q openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out $1.key; }
selfsigned() { key $1; q openssl req -x509 -new -key $1.key -subj "/CN=$2" -days 3650 -sha256 -config ext.cnf -extensions root_ext -out $1.pem; }
# issue <name> <common name or /subject> <issuer> <section> <serial> [key]
issue() {
  [ -f ${6:-$1}.key ] || key ${6:-$1}
  subject="/CN=$2"
  case $2 in /*) subject=$2 ;; esac
  q openssl req -new -key ${6:-$1}.key -subj "$subject" -out $1.csr
  q openssl x509 -req -in $1.csr -CA $3.pem -CAkey $3.key -set_serial $5 -days 365 -sha256 -extfile ext.cnf -extensions $4 -out $1.pem
}
selfsigned root "CRL Root"
issue inter "CRL Inter" root ca_ext 0x11
issue inter2 "CRL Inter" root ca_ext 0x12
issue crlsign "CRL Inter" inter signer_ext 0x13
issue crlsignru "CRL Inter" inter signer_ru_ext 0x15
issue indirect "CRL Indirect Issuer" root signer_ext 0x14
selfsigned fake "CRL Inter"
issue good "CRL good" inter leaf_ext 0x101 leaf
issue bad "CRL bad" inter leaf_ext 0x102 leaf
issue other "CRL other" inter other_ext 0x103 leaf
issue named "CRL named" inter named_ext 0x104 leaf
issue namedbad "CRL namedbad" inter named_ext 0x105 leaf
issue internocrl "CRL Inter" root ca_nocrl_ext 0x18
selfsigned root2 "CRL Root Two"
issue crlsign2 "CRL Inter" root2 signer_ext 0x19
cp root.key rootagain.key
q openssl req -x509 -new -key rootagain.key -subj "/CN=CRL Root" -days 3650 -sha256 -config ext.cnf -extensions root_ext -out rootagain.pem
issue crlsignagain "CRL Inter" rootagain signer_pinned_ext 0x1A
issue rel "CRL rel" inter rel_ext 0x106 leaf
issue fullrel "CRL fullrel" inter fullrel_ext 0x107 leaf
issue namedrel "CRL namedrel" inter namedrel_ext 0x108 leaf
issue ncold "CRL NC Authority" root nc_ext 0x16
issue ncnew "CRL NC Authority" ncold ca_ext 0x17
issue ncleaf "/O=CRL Permitted/CN=CRL nc leaf" ncnew leaf_ext 0x109 leaf
for f in *.pem; do q openssl x509 -in $f -outform DER -out ${f%.pem}.der; done
)SH";

std::string folder() {
    static std::once_flag once;
    static std::string path;
    std::call_once(once, [] {
        path = VskTest::TempDir() + "/crl-scope-fixtures";
        std::filesystem::create_directories(path);
        { std::ofstream(path + "/gen.sh") << kScript; }
        if (std::system(("bash '" + path + "/gen.sh' '" + path + "'").c_str()) != 0)
            throw std::runtime_error("CRL scope fixtures not made");
    });
    return path;
}

Bytes readBytes(const std::string& file) {
    const std::string s = CoreFixtures::ReadFile(folder() + "/" + file);
    if (s.empty()) throw std::runtime_error("fixture missing: " + file);
    return Bytes(s.begin(), s.end());
}

// ---- CRLs -----------------------------------------------------------------------------------------

constexpr int kKeyCompromise = 1, kCertificateHold = 6, kRemoveFromCrl = 8;

struct Entry {
    long serial;
    int reason = -1;                          // none
    const char* certificateIssuer = nullptr;  // the subject of this certificate
    bool unknownCritical = false;
    bool criticalInvalidityDate = false;  // a known extension that only informs, made critical
};

struct CrlSpec {
    const char* file;
    const char* signer;  // certificate and key: the CRL's issuer name and authority key identifier
    long number = 1;
    long deltaBase = -1;  // a delta CRL on this base CRL number
    std::vector<Entry> entries = {};
    // Issuing distribution point. Its name is a URI, or the RDN "OU=<idpRdn>": relative to the CRL's
    // issuer, or appended to the subject of `idpBase` (the signer's by default) as a full name.
    const char* idpUri = nullptr;
    const char* idpRdn = nullptr;
    bool idpRelative = false;
    const char* idpBase = nullptr;
    bool onlyUser = false, onlyCa = false, onlyAttr = false, indirect = false;
    std::vector<int> someReasons = {};
    bool unknownCritical = false;
    bool criticalIssuerAltName = false;  // a known extension that only informs, made critical
    const char* freshestUri = nullptr;   // where its delta CRLs are
    const char* aiaUri = nullptr;        // authorityInfoAccess: where its issuer's certificate is
    int criticalNid = 0;                 // this extension of the CRL made critical
};

X509* loadCert(const std::string& name) {
    FILE* f = std::fopen((folder() + "/" + name + ".pem").c_str(), "r");
    if (!f) throw std::runtime_error("no " + name);
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!x) throw std::runtime_error("bad " + name);
    return x;
}

EVP_PKEY* loadKey(const std::string& name) {
    FILE* f = std::fopen((folder() + "/" + name + ".key").c_str(), "r");
    if (!f) throw std::runtime_error("no key " + name);
    EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return k;
}

ASN1_INTEGER* integer(long n) {
    ASN1_INTEGER* i = ASN1_INTEGER_new();
    ASN1_INTEGER_set(i, n);
    return i;
}

GENERAL_NAME* uriName(const char* uri) {
    GENERAL_NAME* n = GENERAL_NAME_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    ASN1_STRING_set(text, uri, -1);
    GENERAL_NAME_set0_value(n, GEN_URI, text);
    return n;
}

GENERAL_NAMES* directoryName(const X509_NAME* name) {
    GENERAL_NAMES* names = GENERAL_NAMES_new();
    GENERAL_NAME* n = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(n, GEN_DIRNAME, X509_NAME_dup(name));
    sk_GENERAL_NAME_push(names, n);
    return names;
}

X509_EXTENSION* unknownCriticalExtension() {
    static const unsigned char kNull[] = {0x05, 0x00};
    ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.55555.7", 1);
    ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(data, kNull, sizeof kNull);
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 1, data);
    ASN1_OBJECT_free(oid);
    ASN1_OCTET_STRING_free(data);
    return ext;
}

// Writes <file>.crl (PEM) beside the certificates.
void makeCrl(const CrlSpec& spec) {
    X509* signer = loadCert(spec.signer);
    EVP_PKEY* key = loadKey(spec.signer);
    X509_CRL* crl = X509_CRL_new();
    X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(signer));
    const time_t now = std::time(nullptr);
    ASN1_TIME* t = ASN1_TIME_set(nullptr, now - 3600);
    X509_CRL_set1_lastUpdate(crl, t);
    ASN1_TIME_set(t, now + 30 * 86400);
    X509_CRL_set1_nextUpdate(crl, t);

    AUTHORITY_KEYID* akid = AUTHORITY_KEYID_new();
    akid->keyid = ASN1_OCTET_STRING_dup(X509_get0_subject_key_id(signer));
    X509_CRL_add1_ext_i2d(crl, NID_authority_key_identifier, akid, 0, X509V3_ADD_DEFAULT);
    AUTHORITY_KEYID_free(akid);
    ASN1_INTEGER* n = integer(spec.number);
    X509_CRL_add1_ext_i2d(crl, NID_crl_number, n, 0, X509V3_ADD_DEFAULT);
    ASN1_INTEGER_free(n);
    if (spec.deltaBase >= 0) {
        n = integer(spec.deltaBase);
        X509_CRL_add1_ext_i2d(crl, NID_delta_crl, n, 1, X509V3_ADD_DEFAULT);
        ASN1_INTEGER_free(n);
    }
    if (spec.idpUri || spec.idpRdn || spec.onlyUser || spec.onlyCa || spec.onlyAttr || spec.indirect ||
        !spec.someReasons.empty()) {
        ISSUING_DIST_POINT* idp = ISSUING_DIST_POINT_new();
        if (spec.idpUri) {
            idp->distpoint = DIST_POINT_NAME_new();
            idp->distpoint->type = 0;
            idp->distpoint->name.fullname = GENERAL_NAMES_new();
            sk_GENERAL_NAME_push(idp->distpoint->name.fullname, uriName(spec.idpUri));
        }
        if (spec.idpRdn) {
            idp->distpoint = DIST_POINT_NAME_new();
            X509_NAME_ENTRY* rdn = X509_NAME_ENTRY_create_by_txt(
                nullptr, "OU", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(spec.idpRdn), -1);
            if (spec.idpRelative) {
                idp->distpoint->type = 1;
                idp->distpoint->name.relativename = sk_X509_NAME_ENTRY_new_null();
                sk_X509_NAME_ENTRY_push(idp->distpoint->name.relativename, rdn);
            } else {
                X509* base = spec.idpBase ? loadCert(spec.idpBase) : nullptr;
                X509_NAME* full = X509_NAME_dup(X509_get_subject_name(base ? base : signer));
                X509_NAME_add_entry(full, rdn, -1, 0);
                idp->distpoint->type = 0;
                idp->distpoint->name.fullname = directoryName(full);
                X509_NAME_free(full);
                X509_NAME_ENTRY_free(rdn);
                X509_free(base);
            }
        }
        idp->onlyuser = spec.onlyUser ? 0xFF : 0;
        idp->onlyCA = spec.onlyCa ? 0xFF : 0;
        idp->onlyattr = spec.onlyAttr ? 0xFF : 0;
        idp->indirectCRL = spec.indirect ? 0xFF : 0;
        if (!spec.someReasons.empty()) {
            idp->onlysomereasons = ASN1_BIT_STRING_new();
            for (int r : spec.someReasons) ASN1_BIT_STRING_set_bit(idp->onlysomereasons, r, 1);
        }
        X509_CRL_add1_ext_i2d(crl, NID_issuing_distribution_point, idp, 1, X509V3_ADD_DEFAULT);
        ISSUING_DIST_POINT_free(idp);
    }
    if (spec.freshestUri) {
        CRL_DIST_POINTS* points = sk_DIST_POINT_new_null();
        DIST_POINT* point = DIST_POINT_new();
        point->distpoint = DIST_POINT_NAME_new();
        point->distpoint->type = 0;
        point->distpoint->name.fullname = GENERAL_NAMES_new();
        sk_GENERAL_NAME_push(point->distpoint->name.fullname, uriName(spec.freshestUri));
        sk_DIST_POINT_push(points, point);
        X509_CRL_add1_ext_i2d(crl, NID_freshest_crl, points, 0, X509V3_ADD_DEFAULT);
        sk_DIST_POINT_pop_free(points, DIST_POINT_free);
    }
    if (spec.aiaUri) {
        AUTHORITY_INFO_ACCESS* access = sk_ACCESS_DESCRIPTION_new_null();
        ACCESS_DESCRIPTION* description = ACCESS_DESCRIPTION_new();
        description->method = OBJ_nid2obj(NID_ad_ca_issuers);
        GENERAL_NAME_free(description->location);
        description->location = uriName(spec.aiaUri);
        sk_ACCESS_DESCRIPTION_push(access, description);
        X509_CRL_add1_ext_i2d(crl, NID_info_access, access, 0, X509V3_ADD_DEFAULT);
        AUTHORITY_INFO_ACCESS_free(access);
    }
    if (spec.criticalNid && !X509_EXTENSION_set_critical(
                                X509_CRL_get_ext(crl, X509_CRL_get_ext_by_NID(crl, spec.criticalNid, -1)), 1))
        throw std::runtime_error(std::string("no extension to make critical: ") + spec.file);
    if (spec.unknownCritical) {
        X509_EXTENSION* ext = unknownCriticalExtension();
        X509_CRL_add_ext(crl, ext, -1);
        X509_EXTENSION_free(ext);
    }
    if (spec.criticalIssuerAltName) {
        GENERAL_NAMES* names = directoryName(X509_get_subject_name(signer));
        X509_CRL_add1_ext_i2d(crl, NID_issuer_alt_name, names, 1, X509V3_ADD_DEFAULT);
        GENERAL_NAMES_free(names);
    }
    for (const Entry& e : spec.entries) {
        X509_REVOKED* r = X509_REVOKED_new();
        n = integer(e.serial);
        X509_REVOKED_set_serialNumber(r, n);
        ASN1_INTEGER_free(n);
        ASN1_TIME_set(t, now - 7200);
        X509_REVOKED_set_revocationDate(r, t);
        if (e.reason >= 0) {
            ASN1_ENUMERATED* reason = ASN1_ENUMERATED_new();
            ASN1_ENUMERATED_set(reason, e.reason);
            X509_REVOKED_add1_ext_i2d(r, NID_crl_reason, reason, 0, X509V3_ADD_DEFAULT);
            ASN1_ENUMERATED_free(reason);
        }
        if (e.certificateIssuer) {
            X509* owner = loadCert(e.certificateIssuer);
            GENERAL_NAMES* names = directoryName(X509_get_subject_name(owner));
            X509_REVOKED_add1_ext_i2d(r, NID_certificate_issuer, names, 1, X509V3_ADD_DEFAULT);
            GENERAL_NAMES_free(names);
            X509_free(owner);
        }
        if (e.unknownCritical) {
            X509_EXTENSION* ext = unknownCriticalExtension();
            X509_REVOKED_add_ext(r, ext, -1);
            X509_EXTENSION_free(ext);
        }
        if (e.criticalInvalidityDate) {
            ASN1_GENERALIZEDTIME* when = ASN1_GENERALIZEDTIME_set(nullptr, now - 86400);
            X509_REVOKED_add1_ext_i2d(r, NID_invalidity_date, when, 1, X509V3_ADD_DEFAULT);
            ASN1_GENERALIZEDTIME_free(when);
        }
        X509_CRL_add0_revoked(crl, r);
    }
    X509_CRL_sort(crl);
    const bool signedOk = X509_CRL_sign(crl, key, EVP_sha256()) > 0;
    FILE* out = std::fopen((folder() + "/" + spec.file + ".crl").c_str(), "w");
    const bool written = out && PEM_write_X509_CRL(out, crl) == 1;
    if (out) std::fclose(out);
    ASN1_TIME_free(t);
    X509_CRL_free(crl);
    EVP_PKEY_free(key);
    X509_free(signer);
    if (!signedOk || !written) throw std::runtime_error(std::string("CRL not made: ") + spec.file);
}

const char* const kInterUri = "http://127.0.0.1:1/crl/inter.crl";
constexpr long kInter2 = 0x12, kGood = 0x101, kBad = 0x102, kNamed = 0x104, kNamedBad = 0x105, kRel = 0x106,
               kFullRel = 0x107, kNamedRel = 0x108, kNcLeaf = 0x109;
const char* const kPartOne = "CRL Part One";

void makeCrls() {
    static std::once_flag once;
    std::call_once(once, [] {
        const std::vector<CrlSpec> specs = {
            {.file = "root", .signer = "root"},
            {.file = "root-onlyuser", .signer = "root", .onlyUser = true},
            {.file = "root-inter2revoked", .signer = "root", .entries = {{kInter2, kKeyCompromise}}},
            {.file = "inter", .signer = "inter", .entries = {{kBad, kKeyCompromise}}, .idpUri = kInterUri},
            {.file = "inter-onlyca", .signer = "inter", .idpUri = kInterUri, .onlyCa = true},
            {.file = "inter-onlyattr", .signer = "inter", .onlyAttr = true},
            {.file = "inter-keyreasons", .signer = "inter", .someReasons = {1, 2}},
            {.file = "inter-otherreasons", .signer = "inter", .someReasons = {3, 4, 5, 6, 7, 8}},
            {.file = "inter-critical", .signer = "inter", .unknownCritical = true},
            {.file = "inter-entrycritical", .signer = "inter", .entries = {{0x999, -1, nullptr, true}}},
            {.file = "inter-altnamecritical", .signer = "inter", .criticalIssuerAltName = true},
            {.file = "inter-invaliditycritical",
             .signer = "inter",
             .entries = {{0x999, -1, nullptr, false, true}}},
            {.file = "base",
             .signer = "inter",
             .number = 10,
             .entries = {{kGood, kCertificateHold}},
             .freshestUri = "http://127.0.0.1:1/crl/delta.crl"},
            {.file = "delta",
             .signer = "inter",
             .number = 11,
             .deltaBase = 10,
             .entries = {{kGood, kRemoveFromCrl}, {kBad, kKeyCompromise}}},
            {.file = "delta-late",
             .signer = "inter",
             .number = 13,
             .deltaBase = 12,
             .entries = {{kBad, kKeyCompromise}}},
            {.file = "renewed", .signer = "inter2", .entries = {{kBad, kKeyCompromise}}},
            {.file = "signer", .signer = "crlsign", .entries = {{kBad, kKeyCompromise}}},
            {.file = "signerru", .signer = "crlsignru", .entries = {{kBad, kKeyCompromise}}},
            {.file = "fake", .signer = "fake"},
            {.file = "indirect",
             .signer = "indirect",
             .entries = {{kNamed, kKeyCompromise, "root"}, {kNamedBad, kKeyCompromise, "inter"}},
             .idpUri = "http://127.0.0.1:1/crl/indirect.crl",
             .indirect = true},
            // Distribution points named relative to the CRL issuer.
            {.file = "inter-relfull", .signer = "inter", .idpRdn = kPartOne},
            {.file = "inter-relfull-revoked",
             .signer = "inter",
             .entries = {{kRel, kKeyCompromise}},
             .idpRdn = kPartOne},
            {.file = "inter-relidp", .signer = "inter", .idpRdn = kPartOne, .idpRelative = true},
            {.file = "inter-relidp-revoked",
             .signer = "inter",
             .entries = {{kFullRel, kKeyCompromise}},
             .idpRdn = kPartOne,
             .idpRelative = true},
            {.file = "indirect-rel", .signer = "indirect", .idpRdn = kPartOne, .indirect = true},
            {.file = "indirect-rel-revoked",
             .signer = "indirect",
             .entries = {{kNamedRel, kKeyCompromise, "inter"}},
             .idpRdn = kPartOne,
             .indirect = true},
            {.file = "indirect-rel-issuerbase",
             .signer = "indirect",
             .idpRdn = kPartOne,
             .idpBase = "inter",
             .indirect = true},
            // The earlier key of an authority whose certificates come from its new key.
            {.file = "nc", .signer = "ncold"},
            {.file = "nc-revoked", .signer = "ncold", .entries = {{kNcLeaf, kKeyCompromise}}},
            // Signers that may not sign the authority's CRLs.
            {.file = "internocrl", .signer = "internocrl"},
            {.file = "root2", .signer = "root2"},
            {.file = "crlsign2", .signer = "crlsign2"},
            {.file = "crlsignagain", .signer = "crlsignagain"},
            // A delta CRL no newer than its base.
            {.file = "delta-samenumber",
             .signer = "inter",
             .number = 10,
             .deltaBase = 10,
             .entries = {{kGood, kRemoveFromCrl}}},
            // Known extensions that only inform, made critical.
            {.file = "inter-numbercritical", .signer = "inter", .criticalNid = NID_crl_number},
            {.file = "inter-freshestcritical",
             .signer = "inter",
             .freshestUri = "http://127.0.0.1:1/crl/delta.crl",
             .criticalNid = NID_freshest_crl},
            {.file = "inter-aiacritical",
             .signer = "inter",
             .aiaUri = "http://127.0.0.1:1/crl/inter.cer",
             .criticalNid = NID_info_access},
        };
        for (const CrlSpec& spec : specs) makeCrl(spec);
        for (const CrlSpec& spec : specs) {
            const std::string base = folder() + "/" + spec.file;
            const std::string command =
                "openssl crl -in '" + base + ".crl' -outform DER -out '" + base + ".crl.der'";
            if (std::system(command.c_str()) != 0) throw std::runtime_error("no DER of " + base);
        }
    });
}

// ---- Stores, chains and the peer -------------------------------------------------------------------

std::u16string wide(const char* text) {
    return std::u16string(text, text + std::strlen(text));
}

void install(const char* store, const std::string& file, bool crl) {
    const Bytes der = readBytes(file);
    CoreFixtures::Store s(
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, wide(store).c_str()));
    ASSERT_NE(s.h, nullptr);
    const DWORD size = static_cast<DWORD>(der.size());
    const BOOL added =
        crl ? CertAddEncodedCRLToStore(s.h, kEncoding, der.data(), size, CERT_STORE_ADD_ALWAYS, nullptr)
            : CertAddEncodedCertificateToStore(s.h, kEncoding, der.data(), size,
                                               CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    ASSERT_TRUE(added) << file << ": " << GetLastError();
}

// What `openssl verify` says: 0 for OK, else the error number of its first complaint.
int opensslVerify(const std::string& arguments) {
    return CoreFixtures::OpensslVerify(folder(), arguments);
}

constexpr DWORD kFlags = CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT |
                         CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY | CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL;
constexpr DWORD kOffline = CRYPT_E_REVOCATION_OFFLINE;

// OpenSSL's error numbers.
constexpr int kUnableToGetCrl = 3, kRevoked = 23, kUnhandledCriticalExtension = 34,
              kUnhandledCriticalCrlExtension = 36, kDifferentCrlScope = 44, kSelfSignedCrlSigner = 18,
              kUnsuitablePurpose = 26, kCrlPathValidationError = 54;

struct Row {
    const char* name;
    const char* leaf;
    std::vector<const char*> ca;    // certificates in the user's CA store besides inter
    std::vector<const char*> crls;  // in the user's CA store
    DWORD leafResult, interResult;  // revocation results of the leaf and of each CA below the root
    int openssl;                    // `openssl verify` error, 0 OK
    // OpenSSL cannot check the revocation of a CRL signer whose own status is on the CRL it signs
    // (a CRL path inside a CRL path, "CRL path validation error"): for those the peer checks the end
    // certificate only.
    bool peerEndOnly = false;
    std::vector<const char*> roots = {"root"};  // in the user's ROOT store
};

const Row kRows[] = {
    // Scope.
    {"listed on a CRL of its distribution point", "bad", {}, {"root", "inter"}, CRYPT_E_REVOKED, 0, kRevoked},
    {"not listed on a CRL of its distribution point", "good", {}, {"root", "inter"}, 0, 0, 0},
    {"CRL of another distribution point", "other", {}, {"root", "inter"}, kOffline, 0, kDifferentCrlScope},
    {"user certificates only, for a CA",
     "good",
     {},
     {"root-onlyuser", "inter"},
     0,
     kOffline,
     kDifferentCrlScope},
    {"CA certificates only, for a leaf",
     "good",
     {},
     {"root", "inter-onlyca"},
     kOffline,
     0,
     kDifferentCrlScope},
    {"attribute certificates only", "good", {}, {"root", "inter-onlyattr"}, kOffline, 0, kDifferentCrlScope},
    {"some reasons only", "good", {}, {"root", "inter-keyreasons"}, kOffline, 0, kUnableToGetCrl},
    {"reasons covered by two CRLs together",
     "good",
     {},
     {"root", "inter-keyreasons", "inter-otherreasons"},
     0,
     0,
     0},
    // Critical extensions.
    {"unknown critical CRL extension",
     "good",
     {},
     {"root", "inter-critical"},
     kOffline,
     0,
     kUnhandledCriticalCrlExtension},
    {"unknown critical entry extension",
     "good",
     {},
     {"root", "inter-entrycritical"},
     kOffline,
     0,
     kUnhandledCriticalCrlExtension},
    {"critical issuerAltName on the CRL",
     "good",
     {},
     {"root", "inter-altnamecritical"},
     kOffline,
     0,
     kUnhandledCriticalCrlExtension},
    {"critical invalidityDate on an entry",
     "good",
     {},
     {"root", "inter-invaliditycritical"},
     kOffline,
     0,
     kUnhandledCriticalCrlExtension},
    // Delta CRLs.
    {"on hold on the base", "good", {}, {"root", "base"}, CRYPT_E_REVOKED, 0, kRevoked},
    {"taken off the base's list by the delta", "good", {}, {"root", "base", "delta"}, 0, 0, 0},
    {"revoked on the delta only", "bad", {}, {"root", "base", "delta"}, CRYPT_E_REVOKED, 0, kRevoked},
    {"delta on a newer base than the one held", "bad", {}, {"root", "base", "delta-late"}, 0, 0, 0},
    // Named CRL issuers and indirect CRLs.
    {"indirect CRL not listing it", "named", {"indirect"}, {"root", "inter", "indirect"}, 0, 0, 0},
    {"listed on the indirect CRL for its issuer",
     "namedbad",
     {"indirect"},
     {"root", "inter", "indirect"},
     CRYPT_E_REVOKED,
     0,
     kRevoked},
    {"named CRL issuer's CRL absent",
     "named",
     {"indirect"},
     {"root", "inter"},
     kOffline,
     0,
     kDifferentCrlScope},
    // CRLs signed by another certificate of the authority.
    {"CRL signed with the renewed key", "good", {"inter2"}, {"root", "renewed"}, 0, 0, 0},
    {"revoked on the renewed key's CRL",
     "bad",
     {"inter2"},
     {"root", "renewed"},
     CRYPT_E_REVOKED,
     0,
     kRevoked},
    {"renewed key's certificate revoked",
     "good",
     {"inter2"},
     {"root-inter2revoked", "renewed"},
     kOffline,
     0,
     kRevoked},
    {"renewed key's certificate absent", "good", {}, {"root", "renewed"}, kOffline, 0, kUnableToGetCrl},
    {"CRL signed by a CRL-signing certificate", "good", {"crlsign"}, {"root", "signer"}, 0, 0, 0, true},
    {"revoked on the CRL-signing certificate's CRL",
     "bad",
     {"crlsign"},
     {"root", "signer"},
     CRYPT_E_REVOKED,
     0,
     kRevoked,
     true},
    // The chains accept the Russian qualified certificates' critical extensions, a CRL signer's too;
    // OpenSSL does not know them.
    {"CRL-signing certificate with the sign-tool extension",
     "bad",
     {"crlsignru"},
     {"root", "signerru"},
     CRYPT_E_REVOKED,
     0,
     kUnhandledCriticalExtension,
     true},
    // The peer names the first fault of the CRL signer's path: it ends at an untrusted self-signed root.
    {"CRL signer under another anchor", "bad", {"fake"}, {"root", "fake"}, kOffline, 0, kSelfSignedCrlSigner},
    // The chain and the CRL signer's path end at two different trusted roots.
    {"CRL signer under another trusted root",
     "good",
     {"crlsign2"},
     {"root", "root2", "crlsign2"},
     kOffline,
     0,
     kCrlPathValidationError,
     false,
     {"root", "root2"}},
    // The root issued again with its key and name: the chain goes through the first copy (inter's
    // authority key identifier names its serial number), the signer's path through the second. A trust
    // anchor is a name and a key, so both paths end at the same one; the peer compares the copies.
    {"CRL signer under the root issued again",
     "good",
     {"crlsignagain"},
     {"root", "crlsignagain"},
     0,
     0,
     kCrlPathValidationError,
     false,
     {"root", "rootagain"}},
    // The peer reads the signer's key usage before it has decoded the signer's extensions, so its
    // cRLSign test passes; its CRL path check then complains of the signer's purpose, a complaint
    // `openssl verify` lets through: it takes the CRL. With the signer's extensions decoded first
    // OpenSSL refuses the CRL (35).
    {"authority's certificate that may not sign CRLs",
     "good",
     {"internocrl"},
     {"root", "internocrl"},
     kOffline,
     0,
     kUnsuitablePurpose},
    // The end certificate's issuer is the authority's new key, certified by its earlier key, which
    // signs the CRL. The earlier key's name constraints do not take in the authority's own name: the
    // new key's certificate is exempt from them on the chain, not when verified alone.
    {"CRL of the earlier key of a self-issued issuer under name constraints",
     "ncleaf",
     {"ncold", "ncnew"},
     {"root", "nc"},
     0,
     0,
     0},
    {"revoked on the CRL of the earlier key of a self-issued issuer",
     "ncleaf",
     {"ncold", "ncnew"},
     {"root", "nc-revoked"},
     CRYPT_E_REVOKED,
     0,
     kRevoked},
    // Distribution points named relative to the CRL issuer: the full name is the CRL issuer's name with
    // the relative name appended as one more RDN, whichever form each side gives. A relative name
    // carries no address, so a certificate out of every CRL's scope is not offline but unchecked.
    {"point relative to the issuer", "rel", {}, {"root", "inter-relfull"}, 0, 0, 0},
    {"revoked on the CRL of a point relative to the issuer",
     "rel",
     {},
     {"root", "inter-relfull-revoked"},
     CRYPT_E_REVOKED,
     0,
     kRevoked},
    {"issuing distribution point in relative form", "fullrel", {}, {"root", "inter-relidp"}, 0, 0, 0},
    {"both names relative", "rel", {}, {"root", "inter-relidp"}, 0, 0, 0},
    {"revoked on a CRL whose distribution point is in relative form",
     "fullrel",
     {},
     {"root", "inter-relidp-revoked"},
     CRYPT_E_REVOKED,
     0,
     kRevoked},
    {"point relative to the named CRL issuer", "namedrel", {"indirect"}, {"root", "indirect-rel"}, 0, 0, 0},
    {"revoked on the CRL of a point relative to the named CRL issuer",
     "namedrel",
     {"indirect"},
     {"root", "indirect-rel-revoked"},
     CRYPT_E_REVOKED,
     0,
     kRevoked},
    {"point relative to the named CRL issuer, taken as relative to the certificate's issuer",
     "namedrel",
     {"indirect"},
     {"root", "indirect-rel-issuerbase"},
     CRYPT_E_NO_REVOCATION_CHECK,
     0,
     kDifferentCrlScope},
    // Known extensions that only inform, made critical.
    {"critical crlNumber",
     "good",
     {},
     {"root", "inter-numbercritical"},
     kOffline,
     0,
     kUnhandledCriticalCrlExtension},
    {"critical freshestCRL",
     "good",
     {},
     {"root", "inter-freshestcritical"},
     kOffline,
     0,
     kUnhandledCriticalCrlExtension},
    {"critical authorityInfoAccess",
     "good",
     {},
     {"root", "inter-aiacritical"},
     kOffline,
     0,
     kUnhandledCriticalCrlExtension},
    // A delta CRL whose own number is not above its base's is not applied: the hold stays.
    {"delta numbered as its base",
     "good",
     {},
     {"root", "base", "delta-samenumber"},
     CRYPT_E_REVOKED,
     0,
     kRevoked},
};

// The revocation results of the leaf's chain elements below the root (cached data only).
std::vector<DWORD> revocationResults(const char* leafName, PCCERT_CHAIN_CONTEXT* kept = nullptr) {
    std::vector<DWORD> results;
    CoreFixtures::Cert leaf(readBytes(std::string(leafName) + ".der"));
    if (!leaf.p) return results;
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(nullptr, leaf.p, nullptr, nullptr, &para, kFlags, nullptr, &chain))
        return results;
    const CERT_SIMPLE_CHAIN& simple = *chain->rgpChain[0];
    for (DWORD i = 0; i + 1 < simple.cElement; ++i) {
        const CERT_REVOCATION_INFO* info = simple.rgpElement[i]->pRevocationInfo;
        results.push_back(info ? info->dwRevocationResult : 0xFFFFFFFFu);
    }
    if (kept)
        *kept = chain;
    else
        CertFreeCertificateChain(chain);
    return results;
}

// The PEM file of the row's roots, made by joining theirs when there are several.
std::string caFile(const Row& row) {
    std::string name;
    std::string text;
    for (const char* root : row.roots) {
        name += (name.empty() ? "" : "+") + std::string(root);
        text += CoreFixtures::ReadFile(folder() + "/" + root + ".pem");
    }
    name += ".pem";
    if (row.roots.size() > 1) std::ofstream(folder() + "/" + name) << text;
    return name;
}

std::string opensslArguments(const Row& row) {
    std::string args = "-CAfile '" + caFile(row) + "' -untrusted inter.pem";
    for (const char* ca : row.ca) args += std::string(" -untrusted ") + ca + ".pem";
    for (const char* crl : row.crls) args += std::string(" -CRLfile ") + crl + ".crl";
    return args + (row.peerEndOnly ? " -crl_check" : " -crl_check_all") + " -extended_crl -use_deltas " +
           row.leaf + ".pem";
}

TEST(CrlScope, RevocationResultPerCase) {
    makeCrls();
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        VskTest::TestRoot root;
        for (const char* anchor : row.roots) install("ROOT", std::string(anchor) + ".der", false);
        install("CA", "inter.der", false);
        for (const char* ca : row.ca) install("CA", std::string(ca) + ".der", false);
        for (const char* crl : row.crls) install("CA", std::string(crl) + ".crl.der", true);

        PCCERT_CHAIN_CONTEXT chain = nullptr;
        const std::vector<DWORD> results = revocationResults(row.leaf, &chain);
        ASSERT_NE(chain, nullptr);
        std::vector<DWORD> expected(std::max<size_t>(results.size(), 2), row.interResult);
        expected[0] = row.leafResult;
        EXPECT_EQ(results, expected);
        const auto unknown = [](DWORD result) {
            return result == kOffline || result == CRYPT_E_NO_REVOCATION_CHECK;
        };
        const DWORD expectedBits =
            (row.leafResult == CRYPT_E_REVOKED ? CERT_TRUST_IS_REVOKED : 0) |
            (unknown(row.leafResult) || unknown(row.interResult) ? CERT_TRUST_REVOCATION_STATUS_UNKNOWN : 0) |
            (row.leafResult == kOffline || row.interResult == kOffline ? CERT_TRUST_IS_OFFLINE_REVOCATION
                                                                       : 0);
        EXPECT_EQ(chain->TrustStatus.dwErrorStatus, expectedBits);
        CertFreeCertificateChain(chain);

        EXPECT_EQ(opensslVerify(opensslArguments(row)), row.openssl);
    }
}

}  // namespace

namespace {

// The URL cache holds CRLs fetched from distribution points; they are judged as the stores' CRLs
// are, and the stores' delta CRLs apply to them.
std::string cacheFile(const std::string& url) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(url.data()), url.size(), digest);
    static const char kHex[] = "0123456789ABCDEF";
    std::string name;
    for (unsigned char b : digest) {
        name += kHex[b >> 4];
        name += kHex[b & 15];
    }
    return std::string(std::getenv("XDG_CACHE_HOME")) + "/kestrovan/crlcache/" + name + ".crl";
}

TEST(CrlScope, CachedCrlsAreJudgedAlike) {
    makeCrls();
    const struct {
        const char* name;
        const char* leaf;
        const char* cached;  // the CRL in the cache for the leaf's distribution point
        const char* url;
        std::vector<const char*> ca;
        std::vector<const char*> crls;  // besides root.crl, in the CA store
        DWORD leafResult;
    } rows[] = {
        {"unknown critical extension", "good", "inter-critical", kInterUri, {}, {}, kOffline},
        {"base on hold, delta in the store", "good", "base", kInterUri, {}, {"delta"}, 0},
        {"base on hold alone", "good", "base", kInterUri, {}, {}, CRYPT_E_REVOKED},
        {"indirect CRL",
         "namedbad",
         "indirect",
         "http://127.0.0.1:1/crl/indirect.crl",
         {"indirect"},
         {},
         CRYPT_E_REVOKED},
        {"issuer's CRL at a named CRL issuer's point",
         "named",
         "inter",
         "http://127.0.0.1:1/crl/indirect.crl",
         {"indirect"},
         {},
         kOffline},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        VskTest::TestRoot root;
        install("ROOT", "root.der", false);
        install("CA", "inter.der", false);
        for (const char* ca : row.ca) install("CA", std::string(ca) + ".der", false);
        install("CA", "root.crl.der", true);
        for (const char* crl : row.crls) install("CA", std::string(crl) + ".crl.der", true);
        const std::string file = cacheFile(row.url);
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        std::filesystem::copy_file(folder() + "/" + row.cached + ".crl.der", file);

        EXPECT_EQ(revocationResults(row.leaf), (std::vector<DWORD>{row.leafResult, 0}));
    }
}

}  // namespace

namespace {

// Chains on several threads share the stores' certificates and trust anchors while they look for
// the signers of CRLs and follow those signers' chains.
TEST(CrlScope, OtherSignersOnThreads) {
    makeCrls();
    VskTest::TestRoot root;
    install("ROOT", "root.der", false);
    for (const char* ca : {"inter.der", "inter2.der", "crlsign.der"}) install("CA", ca, false);
    for (const char* crl : {"root.crl.der", "renewed.crl.der", "signer.crl.der"}) install("CA", crl, true);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                const bool bad = (t + i) % 2 == 0;
                const std::vector<DWORD> expected{bad ? CRYPT_E_REVOKED : 0u, 0u};
                if (revocationResults(bad ? "bad" : "good") != expected) ++wrong;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
