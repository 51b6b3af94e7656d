// Chain building, revocation and chain policies, on hierarchies made at test time with openssl and
// the GOST engine (GOST R 34.10-2012 256 and 512, RSA-2048): root, intermediate (path length 0) and
// leaves of every kind of fault; `openssl verify -crl_check_all` says what it thinks of the same files.
#include <gtest/gtest.h>
#include <vsk/platform/diagnostics.h>
#include <vsk/platform/identity.h>
#include <vsk/platform/kernel.h>
#include <vsk/platform/registry.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "childProcess.h"
#include "coreFixtures.h"
#include "httpTestServer.h"
#include "testSupport.h"

namespace {

using Bytes = std::vector<BYTE>;
// Both encoding types together, passed to every add-to-store call here so the stores take the DER
// certificates and CRLs the script writes.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// ---- Fixtures -----------------------------------------------------------------------------------------

// One hierarchy per key kind, in <folder>/<kind>: root, inter (path length 0, CDP root.crl), sub
// (a CA under inter, which inter's path length forbids), fake (a self-signed "Inter" with another
// key), leaves issued by inter (CDP inter.crl unless said otherwise) and CRLs. Leaves share one key.
const char* const kScript = R"SH(set -e
cd "$1"
K=$2
case $K in
  g256) ENG="-engine gost"; NEWKEY="-newkey gost2012_256 -pkeyopt paramset:A"; MD=md_gost12_256;;
  g512) ENG="-engine gost"; NEWKEY="-newkey gost2012_512 -pkeyopt paramset:A"; MD=md_gost12_512;;
  rsa) ENG=""; NEWKEY="-newkey rsa:2048"; MD=sha256;;
esac
q() { out=$("$@" 2>&1) || { echo "failed: $* : $out" >&2; exit 1; }; }
when() { date -u -d "$1" +%Y%m%d%H%M%SZ; }
hex() { printf %s "$1" | od -An -tx1 -v | tr -d ' \n' | sed 's/../&:/g;s/:$//'; }
URL=http://127.0.0.1:1/$K
mkdir -p $K && cd $K
cat > ext.cnf <<EOC
[root_req]
distinguished_name = dn
x509_extensions = root_ext
prompt = no
[dn]
CN = Root $K
[root_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[fake_req]
distinguished_name = fake_dn
x509_extensions = root_ext
prompt = no
[fake_dn]
CN = Inter $K
[inter_ext]
basicConstraints = critical,CA:TRUE,pathlen:0
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
crlDistributionPoints = URI:$URL/root.crl
[sub_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
crlDistributionPoints = URI:$URL/inter.crl
[leaf_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
crlDistributionPoints = URI:$URL/inter.crl
[deep_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
crlDistributionPoints = URI:$URL/sub.crl
[nocdp_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
[unknown_ext]
keyUsage = critical,digitalSignature
crlDistributionPoints = URI:$URL/inter.crl
1.2.3.4.5.6.7 = critical,DER:05:00
[russian_ext]
keyUsage = critical,digitalSignature
crlDistributionPoints = URI:$URL/inter.crl
1.2.643.100.111 = critical,ASN1:UTF8String:Sign tool
1.2.643.100.114 = critical,ASN1:INTEGER:0
[pkupold_ext]
keyUsage = critical,digitalSignature
crlDistributionPoints = URI:$URL/inter.crl
2.5.29.16 = DER:30:22:80:0f:$(hex 20200101000000Z):81:0f:$(hex 20210101000000Z)
[pkupnew_ext]
keyUsage = critical,digitalSignature
crlDistributionPoints = URI:$URL/inter.crl
2.5.29.16 = DER:30:11:80:0f:$(hex 20900101000000Z)
[nosign_ext]
keyUsage = critical,keyAgreement
crlDistributionPoints = URI:$URL/inter.crl
EOC
cadb() {
  mkdir -p db-$1; : > db-$1/index.txt; echo 1000 > db-$1/serial; echo 01 > db-$1/crlnumber
  cat > $1.cnf <<EOC
[ca]
default_ca = d
[d]
database = db-$1/index.txt
serial = db-$1/serial
crlnumber = db-$1/crlnumber
new_certs_dir = db-$1
certificate = $1.pem
private_key = $1.key
default_md = $MD
policy = any
unique_subject = no
email_in_dn = no
[any]
commonName = supplied
EOC
}
csr() { q openssl req $ENG -new $NEWKEY -nodes -keyout $1.key -subj "/CN=$2" -out $1.csr; }
leafcsr() { q openssl req $ENG -new -key leaf.key -subj "/CN=$2" -out $1.csr; }
issue() { q openssl ca $ENG -batch -config $2.cnf -extfile ext.cnf -extensions $3 -in $1.csr -out $1.pem -startdate $4 -enddate $5 -notext; }
NOW=$(when '-1 day'); END=$(when '+1 year')
q openssl req $ENG -x509 -new $NEWKEY -nodes -keyout root.key -config ext.cnf -section root_req -days 3650 -$MD -out root.pem
cadb root
csr inter "Inter $K"; issue inter root inter_ext $NOW $END
cadb inter
csr sub "Sub $K"; issue sub inter sub_ext $NOW $END
cadb sub
q openssl req $ENG -x509 -new $NEWKEY -nodes -keyout fake.key -config ext.cnf -section fake_req -days 3650 -$MD -out fake.pem
cadb fake
q openssl req $ENG -new $NEWKEY -nodes -keyout leaf.key -subj "/CN=unused" -out unused.csr
for l in good revoked badsig; do leafcsr $l "Leaf $l $K"; issue $l inter leaf_ext $NOW $END; done
leafcsr expired "Leaf expired $K"; issue expired inter leaf_ext 20200101000000Z 20210101000000Z
leafcsr notyet "Leaf notyet $K"; issue notyet inter leaf_ext 20900101000000Z 20910101000000Z
for e in nocdp unknown russian pkupold pkupnew nosign; do leafcsr $e "Leaf $e $K"; issue $e inter ${e}_ext $NOW $END; done
leafcsr deep "Leaf deep $K"; issue deep sub deep_ext $NOW $END
q openssl ca $ENG -config inter.cnf -revoke revoked.pem -crl_reason keyCompromise
CRLNOW=$(when '-1 hour'); CRLEND=$(when '+30 days')
q openssl ca $ENG -config inter.cnf -gencrl -crl_lastupdate $CRLNOW -crl_nextupdate $CRLEND -out inter.crl
q openssl ca $ENG -config inter.cnf -gencrl -crl_lastupdate 20200101000000Z -crl_nextupdate 20200201000000Z -out inter-stale.crl
q openssl ca $ENG -config inter.cnf -gencrl -crl_lastupdate $(when '+1 day') -crl_nextupdate $(when '+30 days') -out inter-future.crl
q openssl ca $ENG -config inter.cnf -gencrl -crl_lastupdate $(when '+2 minutes') -crl_nextupdate $(when '+30 days') -out inter-soon.crl
q openssl ca $ENG -config fake.cnf -gencrl -crl_lastupdate $CRLNOW -crl_nextupdate $CRLEND -out inter-other.crl
q openssl ca $ENG -config root.cnf -gencrl -crl_lastupdate $CRLNOW -crl_nextupdate $CRLEND -out root.crl
q openssl ca $ENG -config sub.cnf -gencrl -crl_lastupdate $CRLNOW -crl_nextupdate $CRLEND -out sub.crl
for f in *.pem; do q openssl x509 -in $f -outform DER -out ${f%.pem}.der; done
for f in *.crl; do q openssl crl -in $f -outform DER -out $f.der; done
# A signature byte flipped: the certificate's last octet is its signature's.
flip() {
  [ $1 = $2 ] || cp $1.der $2.der
  size=$(stat -c %s $2.der)
  last=$(od -An -tu1 -j $((size - 1)) $2.der | tr -d ' ')
  printf "$(printf '\\%03o' $((last ^ 1)))" | dd of=$2.der bs=1 seek=$((size - 1)) conv=notrunc status=none
  q openssl x509 -inform DER -in $2.der -out $2.pem
}
flip badsig badsig
flip inter interbad
)SH";

// Each entry names the folder of one hierarchy under the fixture root and is the parameter of both
// parameterised suites; "rsa" is the one kind for which no `-engine gost` is passed to openssl.
const char* const kKinds[] = {"g256", "g512", "rsa"};

// Returns the fixture folder, generating the three hierarchies at most once per process. If the
// lambda throws, std::call_once does not count the call as done, so a later call tries again; the
// "ready" marker is written only after every check passed.
std::string fixtureRoot() {
    static std::once_flag once;
    static std::string folder;
    std::call_once(once, [] {
        // Both the folder and the marker test depend only on TempDir(), so a child process sees
        // the same files as long as it is given the same temporary folder.
        folder = VskTest::TempDir() + "/chain-fixtures";
        // A copy of this executable started by a test finds them made.
        if (std::filesystem::exists(folder + "/ready")) return;
        // The script text is written to gen.sh and run by bash with the folder and a kind as its
        // two arguments, so the R-string needs no quoting.
        std::filesystem::create_directories(folder);
        { std::ofstream(folder + "/gen.sh") << kScript; }
        // The three hierarchies are made side by side.
        std::string command;
        // For g256 this appends "bash '<folder>/gen.sh' '<folder>' g256 & ", so the three scripts
        // run as background jobs of one shell.
        for (const char* kind : kKinds)
            command += "bash '" + folder + "/gen.sh' '" + folder + "' " + kind + " & ";
        // A bare `wait` returns 0 whatever the jobs exited with, so success is judged by the `test
        // -s` checks that follow: interbad.pem is the script's last output and is non-empty only
        // if every earlier step ran.
        command += "wait";
        // One check per kind, chained with &&, so a single missing hierarchy makes the whole
        // command fail.
        for (const char* kind : kKinds) command += " && test -s '" + folder + "/" + kind + "/interbad.pem'";
        // A failure throws out of call_once, leaving no "ready" file behind; partly written
        // folders stay and are overwritten by the next attempt.
        if (std::system(command.c_str()) != 0) throw std::runtime_error("chain fixtures not made");
        // Written last, so its presence tells later processes that all three hierarchies are
        // complete.
        std::ofstream(folder + "/ready") << "made\n";
    });
    return folder;
}

// Calling this makes the fixtures if they are not made yet, so every helper that reads a fixture
// goes through generation first.
std::string path(const std::string& kind, const std::string& file) {
    return fixtureRoot() + "/" + kind + "/" + file;
}

// An empty read is taken as a missing fixture and throws, so a test stops with the file's name
// instead of parsing zero bytes.
Bytes readBytes(const std::string& file) {
    const std::string s = CoreFixtures::ReadFile(file);
    if (s.empty()) throw std::runtime_error("fixture missing: " + file);
    return Bytes(s.begin(), s.end());
}

// The script converts each <name>.pem into <name>.der, so certificate names here are the script's
// base names ("good", "inter", "interbad").
Bytes certDer(const std::string& kind, const std::string& name) {
    return readBytes(path(kind, name + ".der"));
}
// CRLs become <name>.crl.der in the script's second loop, e.g. "inter-stale" reads
// inter-stale.crl.der.
Bytes crlDer(const std::string& kind, const std::string& name) {
    return readBytes(path(kind, name + ".crl.der"));
}

// Widens each byte to one UTF-16 unit, which is only right for ASCII text such as the store names
// "ROOT", "CA" and "DISALLOWED".
std::u16string wide(const char* text) {
    return std::u16string(text, text + std::strlen(text));
}

// Opens the named system store of the current user and adds the DER certificate. REPLACE_EXISTING
// means installing the same certificate twice leaves one copy. The ASSERTs return from this helper
// only; the calling test keeps running, with the failure recorded.
void installCert(const char* store, const Bytes& der) {
    CoreFixtures::Store s(
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, wide(store).c_str()));
    ASSERT_NE(s.h, nullptr);
    ASSERT_TRUE(CertAddEncodedCertificateToStore(s.h, kEncoding, der.data(), static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
}

// Unlike certificates, CRLs are added with ADD_ALWAYS, so installing the same CRL twice leaves two
// copies in the store.
void installCrl(const char* store, const Bytes& der) {
    CoreFixtures::Store s(
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, wide(store).c_str()));
    ASSERT_NE(s.h, nullptr);
    ASSERT_TRUE(CertAddEncodedCRLToStore(s.h, kEncoding, der.data(), static_cast<DWORD>(der.size()),
                                         CERT_STORE_ADD_ALWAYS, nullptr));
}

// ---- Chains and policies ----------------------------------------------------------------------------

// The library's flags: chain without root, cached data only (revocation mode 3), the default; and the
// same with downloads allowed (mode 2).
constexpr DWORD kCacheOnly = CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY |
                             CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT | CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL;
// Checks every element but the root, using only what is already in stores or the cache.
constexpr DWORD kDefaultFlags = CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | kCacheOnly;
// Same scope without the cache-only bits, so the chain engine may fetch CRLs from the distribution
// points.
constexpr DWORD kOnlineFlags =
    CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT;
// The pair of bits an element carries when a revocation check was asked for but no usable CRL was
// found; the tables use it as one value per element.
constexpr DWORD kOffline = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;

// Owns one chain context and frees it on destruction; copying is deleted so each context is freed
// once. A chain never built keeps p null, and that null goes to CertFreeCertificateChain as is.
struct Chain {
    PCCERT_CHAIN_CONTEXT p = nullptr;
    Chain() = default;
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;
    ~Chain() { CertFreeCertificateChain(p); }
    // Only the first simple chain is read; every caller must have a built chain with at least one
    // simple chain.
    const CERT_SIMPLE_CHAIN& simple() const { return *p->rgpChain[0]; }
    // No bounds check: i must stay below simple().cElement, which the tables guarantee by listing
    // one value per element.
    const CERT_CHAIN_ELEMENT& element(size_t i) const { return *simple().rgpElement[i]; }
    DWORD bits(size_t i) const { return element(i).TrustStatus.dwErrorStatus; }
    // Error bits from the leaf (index 0) up to the top element. Comparing the whole vector also
    // checks the element count, e.g. {PARTIAL|kOffline} for a chain that stops at the leaf.
    std::vector<DWORD> allBits() const {
        std::vector<DWORD> out;
        for (DWORD i = 0; i < simple().cElement; ++i) out.push_back(bits(i));
        return out;
    }
};

// The zeroed usage list with AND matching asks for no usage, so only the timeout changes between
// callers.
CERT_CHAIN_PARA chainPara(DWORD timeoutMs = 5000) {
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.dwUrlRetrievalTimeout = timeoutMs;
    return para;
}

// Parses the DER into a context and returns false if that fails; otherwise returns
// CertGetCertificateChain's result. A null engine is the default one, a null time means now, and
// `extra` is searched besides the system stores. The leaf's own context ends with this function;
// the chain keeps its elements.
bool buildChain(Chain& chain, const Bytes& leaf, DWORD flags, const FILETIME* time = nullptr,
                HCERTSTORE extra = nullptr, DWORD timeoutMs = 5000) {
    CoreFixtures::Cert cert(leaf);
    if (!cert.p) return false;
    const CERT_CHAIN_PARA para = chainPara(timeoutMs);
    return CertGetCertificateChain(nullptr, cert.p, time, extra, &para, flags, nullptr, &chain.p);
}

// What one policy call reports: whether it ran, its error, the element it blames, and the
// signature policy's extra error.
struct PolicyOutcome {
    BOOL ran;
    DWORD error;
    LONG element;
    DWORD extra;
};

// Every status field starts at a value a policy does not normally leave there (0xFFFFFFFF for
// errors, -2 for the element), so a field the policy never wrote shows up in the comparisons. The
// extra status is passed to both policies; only the signature policy's extra value is checked.
PolicyOutcome policy(const Chain& chain, LPCSTR oid, DWORD flags = 0x10000) {
    CERT_CHAIN_POLICY_PARA para{sizeof para, flags, nullptr};
    CPSIGNATURE_EXTRA_CERT_CHAIN_POLICY_STATUS extra{sizeof extra, 0xFFFFFFFF, nullptr};
    CERT_CHAIN_POLICY_STATUS status{sizeof status, 0xFFFFFFFF, -2, -2, &extra};
    const BOOL ran = CertVerifyCertificateChainPolicy(oid, chain.p, &para, &status);
    return {ran, status.dwError, status.lElementIndex, extra.dwError};
}

// What `openssl verify` says: 0 for OK, else the error number of its first complaint.
int opensslVerify(const std::string& kind, const std::string& arguments) {
    // The kind's folder is passed along with the arguments, because opensslArguments names files
    // by bare name ("root.pem", "inter.crl"); GOST kinds get the engine option in front.
    return CoreFixtures::OpensslVerify(fixtureRoot() + "/" + kind,
                                       (kind == "rsa" ? "" : "-engine gost ") + arguments);
}

// Where the root goes.
enum class Root { Trusted, InCa };

// One scenario: where the root goes, which certificates and CRLs sit in the user's CA store, the
// chain flags, the expected per-element bits, the base policy's error and blamed element (-1 when
// it reports none), and what openssl says.
struct Case {
    const char* name;
    const char* leaf;
    Root root;
    std::vector<const char*> ca;    // certificates in the user's CA store
    std::vector<const char*> crls;  // CRLs in the user's CA store
    DWORD flags;
    std::vector<DWORD> bits;  // per element
    DWORD policyError;
    LONG element;
    int openssl;  // `openssl verify -crl_check_all` error, 0 OK; -1 when it cannot say
};

// root.crl covers the intermediate and inter.crl the leaves, so these two make every element below
// the root checkable.
const std::vector<const char*> kGoodCrls = {"root", "inter"};

// Run once per kind, in order. For "no CRL, distribution point named" nothing is installed, so
// leaf and intermediate are both offline while the excluded root stays clean. For "path length
// exceeded" the chain is leaf, sub, inter, root, and the fault sits on inter (element 2), whose
// path length 0 forbids a CA below it. "Missing intermediate" has a single element carrying both
// partial-chain and offline bits.
const Case kCases[] = {
    {"valid three-level chain",
     "good",
     Root::Trusted,
     {"inter"},
     kGoodCrls,
     kDefaultFlags,
     {0, 0, 0},
     0,
     -1,
     0},
    {"valid, whole chain checked",
     "good",
     Root::Trusted,
     {"inter"},
     kGoodCrls,
     CERT_CHAIN_REVOCATION_CHECK_CHAIN | kCacheOnly,
     {0, 0, 0},
     0,
     -1,
     0},
    {"expired end certificate",
     "expired",
     Root::Trusted,
     {"inter"},
     kGoodCrls,
     kDefaultFlags,
     {CERT_TRUST_IS_NOT_TIME_VALID, 0, 0},
     CERT_E_EXPIRED,
     0,
     10},
    {"not yet valid",
     "notyet",
     Root::Trusted,
     {"inter"},
     kGoodCrls,
     kDefaultFlags,
     {CERT_TRUST_IS_NOT_TIME_VALID, 0, 0},
     CERT_E_EXPIRED,
     0,
     9},
    {"revoked by an installed CRL",
     "revoked",
     Root::Trusted,
     {"inter"},
     kGoodCrls,
     kDefaultFlags,
     {CERT_TRUST_IS_REVOKED, 0, 0},
     CRYPT_E_REVOKED,
     0,
     23},
    {"revoked, but revocation not asked for",
     "revoked",
     Root::Trusted,
     {"inter"},
     kGoodCrls,
     0,
     {0, 0, 0},
     0,
     -1,
     -1},
    {"revoked, end certificate checked",
     "revoked",
     Root::Trusted,
     {"inter"},
     kGoodCrls,
     CERT_CHAIN_REVOCATION_CHECK_END_CERT | kCacheOnly,
     {CERT_TRUST_IS_REVOKED, 0, 0},
     CRYPT_E_REVOKED,
     0,
     23},
    {"CRL stale",
     "good",
     Root::Trusted,
     {"inter"},
     {"root", "inter-stale"},
     kDefaultFlags,
     {kOffline, 0, 0},
     CRYPT_E_REVOCATION_OFFLINE,
     0,
     12},
    {"CRL signed by another key",
     "good",
     Root::Trusted,
     {"inter"},
     {"root", "inter-other"},
     kDefaultFlags,
     {kOffline, 0, 0},
     CRYPT_E_REVOCATION_OFFLINE,
     0,
     8},
    {"CRL issued tomorrow",
     "good",
     Root::Trusted,
     {"inter"},
     {"root", "inter-future"},
     kDefaultFlags,
     {kOffline, 0, 0},
     CRYPT_E_REVOCATION_OFFLINE,
     0,
     11},
    // Within the clocks' disagreement allowed (OpenSSL refuses it until its time has come).
    {"CRL issued in two minutes",
     "revoked",
     Root::Trusted,
     {"inter"},
     {"root", "inter-soon"},
     kDefaultFlags,
     {CERT_TRUST_IS_REVOKED, 0, 0},
     CRYPT_E_REVOKED,
     0,
     -1},
    {"no CRL, distribution point named",
     "good",
     Root::Trusted,
     {"inter"},
     {},
     kDefaultFlags,
     {kOffline, kOffline, 0},
     CRYPT_E_REVOCATION_OFFLINE,
     0,
     3},
    {"no CRL, no distribution point",
     "nocdp",
     Root::Trusted,
     {"inter"},
     {"root"},
     kDefaultFlags,
     {CERT_TRUST_REVOCATION_STATUS_UNKNOWN, 0, 0},
     CRYPT_E_NO_REVOCATION_CHECK,
     0,
     3},
    {"untrusted root",
     "good",
     Root::InCa,
     {"inter"},
     kGoodCrls,
     kDefaultFlags,
     {0, 0, CERT_TRUST_IS_UNTRUSTED_ROOT},
     CERT_E_UNTRUSTEDROOT,
     2,
     19},
    {"missing intermediate",
     "good",
     Root::Trusted,
     {},
     kGoodCrls,
     kDefaultFlags,
     {CERT_TRUST_IS_PARTIAL_CHAIN | kOffline},
     CERT_E_CHAINING,
     0,
     20},
    {"bad signature",
     "badsig",
     Root::Trusted,
     {"inter"},
     kGoodCrls,
     kDefaultFlags,
     {CERT_TRUST_IS_NOT_SIGNATURE_VALID, 0, 0},
     TRUST_E_CERT_SIGNATURE,
     0,
     7},
    // Seen after the good intermediate, whose signature is known good by then.
    {"intermediate with a bad signature",
     "good",
     Root::Trusted,
     {"interbad"},
     kGoodCrls,
     kDefaultFlags,
     {0, CERT_TRUST_IS_NOT_SIGNATURE_VALID, 0},
     TRUST_E_CERT_SIGNATURE,
     1,
     7},
    {"path length exceeded",
     "deep",
     Root::Trusted,
     {"inter", "sub"},
     {"root", "inter", "sub"},
     kDefaultFlags,
     {0, 0, CERT_TRUST_INVALID_BASIC_CONSTRAINTS, 0},
     TRUST_E_BASIC_CONSTRAINTS,
     2,
     25},
    {"unknown critical extension",
     "unknown",
     Root::Trusted,
     {"inter"},
     kGoodCrls,
     kDefaultFlags,
     {CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT, 0, 0},
     CERT_E_CRITICAL,
     0,
     34},
    // OpenSSL does not know these extensions; Russian qualified certificates carry them critical.
    {"known Russian critical extensions",
     "russian",
     Root::Trusted,
     {"inter"},
     kGoodCrls,
     kDefaultFlags,
     {0, 0, 0},
     0,
     -1,
     34},
};

std::string opensslArguments(const Case& c) {
    std::string args = c.root == Root::Trusted ? "-CAfile root.pem" : "-no-CAfile -untrusted root.pem";
    for (const char* ca : c.ca) args += std::string(" -untrusted ") + ca + ".pem";
    for (const char* crl : c.crls) args += std::string(" -CRLfile ") + crl + ".crl";
    return args + " -crl_check_all " + c.leaf + ".pem";
}

// The parameter is a key kind from kKinds.
class ChainCases : public ::testing::TestWithParam<const char*> {};

// All cases run inside one test per kind; SCOPED_TRACE names the failing case in each message.
TEST_P(ChainCases, StatusAndPolicyPerCase) {
    const std::string kind = GetParam();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop, so its lifetime is one case and the stores filled below belong
        // to this case alone.
        VskTest::TestRoot root;
        installCert(c.root == Root::Trusted ? "ROOT" : "CA", certDer(kind, "root"));
        for (const char* ca : c.ca) installCert("CA", certDer(kind, ca));
        for (const char* crl : c.crls) installCrl("CA", crlDer(kind, crl));

        Chain chain;
        // On failure the Windows error code is printed with the message.
        ASSERT_TRUE(buildChain(chain, certDer(kind, c.leaf), c.flags)) << GetLastError();
        EXPECT_EQ(chain.allBits(), c.bits);
        // The chain-wide and simple-chain error status must be the OR of the element bits, e.g.
        // PARTIAL|kOffline for the missing intermediate.
        DWORD all = 0;
        for (DWORD b : c.bits) all |= b;
        EXPECT_EQ(chain.p->TrustStatus.dwErrorStatus, all);
        EXPECT_EQ(chain.simple().TrustStatus.dwErrorStatus, all);

        // The base policy must name the case's error and the element it blames.
        const PolicyOutcome base = policy(chain, CERT_CHAIN_POLICY_BASE);
        EXPECT_TRUE(base.ran);
        EXPECT_EQ(base.error, c.policyError);
        EXPECT_EQ(base.element, c.element);
        // The signature policy must agree with the base policy on the error and leave its extra
        // status at 0 for every case in the table.
        const PolicyOutcome gost = policy(chain, CPCERT_CHAIN_POLICY_SIGNATURE);
        EXPECT_TRUE(gost.ran);
        EXPECT_EQ(gost.error, c.policyError);
        EXPECT_EQ(gost.extra, 0u);

        // Rows marked -1 are those where openssl reports nothing comparable.
        if (c.openssl >= 0) {
            EXPECT_EQ(opensslVerify(kind, opensslArguments(c)), c.openssl);
        }
    }
}

// Runs ChainCases once per key kind.
INSTANTIATE_TEST_SUITE_P(Kinds, ChainCases, ::testing::ValuesIn(kKinds));

// Per-kind tests; m_root lives as long as the test, so everything one test installs is gone before
// the next.
class ChainKinds : public ::testing::TestWithParam<const char*> {
protected:
    // Root into the user's ROOT store, intermediate into CA, and with `crls` both good CRLs; tests
    // that want other CRLs pass false and add their own.
    void installHierarchy(bool crls = true) {
        installCert("ROOT", certDer(kind(), "root"));
        installCert("CA", certDer(kind(), "inter"));
        if (crls)
            for (const char* crl : kGoodCrls) installCrl("CA", crlDer(kind(), crl));
    }
    std::string kind() const { return GetParam(); }
    VskTest::TestRoot m_root;
};

INSTANTIATE_TEST_SUITE_P(Kinds, ChainKinds, ::testing::ValuesIn(kKinds));

// Built with the current-user engine named explicitly rather than the default.
TEST_P(ChainKinds, ElementsAreTheStoresContextsWithTheirRevocationResults) {
    installHierarchy();
    CoreFixtures::Cert leaf(certDer(kind(), "good"));
    const CERT_CHAIN_PARA para = chainPara();
    Chain chain;
    ASSERT_TRUE(CertGetCertificateChain(HCCE_CURRENT_USER, leaf.p, nullptr, nullptr, &para, kDefaultFlags,
                                        nullptr, &chain.p));
    // One simple chain of three elements: leaf, intermediate, root.
    ASSERT_EQ(chain.p->cChain, 1u);
    ASSERT_EQ(chain.simple().cElement, 3u);
    // Element 0 is the very context passed in, not a copy of it.
    EXPECT_EQ(chain.element(0).pCertContext, leaf.p);
    // The intermediate is compared by its encoded bytes with inter.der, since its context comes
    // from the store.
    EXPECT_EQ(CoreFixtures::Blob({chain.element(1).pCertContext->cbCertEncoded,
                                  chain.element(1).pCertContext->pbCertEncoded}),
              certDer(kind(), "inter"));
    // The root comes from the user's ROOT store: a system store element.
    DWORD access = 0, size = sizeof access;
    // The access-state property tells where the root's context came from; the system-store flag
    // marks one read from a system store.
    ASSERT_TRUE(CertGetCertificateContextProperty(chain.element(2).pCertContext, CERT_ACCESS_STATE_PROP_ID,
                                                  &access, &size));
    EXPECT_TRUE(access & CERT_ACCESS_STATE_SYSTEM_STORE_FLAG);
    // Only the root is marked self-signed; the leaf must not be.
    EXPECT_EQ(chain.element(2).TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED,
              CERT_TRUST_IS_SELF_SIGNED);
    EXPECT_EQ(chain.element(0).TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED, 0u);
    // Revocation was checked below the root only.
    ASSERT_NE(chain.element(0).pRevocationInfo, nullptr);
    EXPECT_EQ(chain.element(0).pRevocationInfo->dwRevocationResult, 0u);
    ASSERT_NE(chain.element(1).pRevocationInfo, nullptr);
    EXPECT_EQ(chain.element(2).pRevocationInfo, nullptr);

    // A duplicate outlives the first reference, and the elements outlive the leaf's own context.
    PCCERT_CHAIN_CONTEXT copy = CertDuplicateCertificateChain(chain.p);
    // Duplicating hands back the same pointer with one more reference, so freeing the original
    // below leaves the chain alive through `copy`.
    EXPECT_EQ(copy, chain.p);
    CertFreeCertificateChain(chain.p);
    // The Chain now owns the duplicate, so its destructor frees the last reference.
    chain.p = copy;
    // The leaf's own context is freed here, yet element 0 stays readable: the chain holds its own
    // reference.
    CertFreeCertificateContext(leaf.release());
    EXPECT_EQ(chain.element(0).pCertContext->pCertInfo->dwVersion, static_cast<DWORD>(CERT_V3));
}

// One revocation-scope row: flags, per-element error bits, and per-element revocation result or
// kNone.
struct ScopeRow {
    const char* name;
    DWORD flags;
    std::vector<DWORD> bits;
    std::vector<DWORD> results;  // dwRevocationResult per element, ~0 where not checked
};

// All bits set, a value no revocation result takes here, standing for an element with no
// revocation info.
constexpr DWORD kNone = ~0u;

// Only the intermediate's CRL is installed: the leaf's status is known, the intermediate's (CDP
// root.crl) is offline, and the root (no CDP) is unknown.
const ScopeRow kScopes[] = {
    {"no scope", kCacheOnly, {0, 0, 0}, {kNone, kNone, kNone}},
    {"end certificate", CERT_CHAIN_REVOCATION_CHECK_END_CERT | kCacheOnly, {0, 0, 0}, {0, kNone, kNone}},
    {"chain without root",
     CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | kCacheOnly,
     {0, kOffline, 0},
     {0, CRYPT_E_REVOCATION_OFFLINE, kNone}},
    {"whole chain",
     CERT_CHAIN_REVOCATION_CHECK_CHAIN | kCacheOnly,
     {0, kOffline, CERT_TRUST_REVOCATION_STATUS_UNKNOWN},
     {0, CRYPT_E_REVOCATION_OFFLINE, CRYPT_E_NO_REVOCATION_CHECK}},
    {"several scopes: the widest",
     CERT_CHAIN_REVOCATION_CHECK_END_CERT | CERT_CHAIN_REVOCATION_CHECK_CHAIN | kCacheOnly,
     {0, kOffline, CERT_TRUST_REVOCATION_STATUS_UNKNOWN},
     {0, CRYPT_E_REVOCATION_OFFLINE, CRYPT_E_NO_REVOCATION_CHECK}},
};

// Only inter.crl is installed, so with "chain without root" the leaf reads 0, the intermediate
// (CDP root.crl) offline and the root kNone; widening to the whole chain adds the root's unknown
// status.
TEST_P(ChainKinds, RevocationScopeFollowsTheFlags) {
    installHierarchy(false);
    installCrl("CA", crlDer(kind(), "inter"));
    for (const ScopeRow& row : kScopes) {
        SCOPED_TRACE(row.name);
        Chain chain;
        // Every row builds from the same stores; only the flags change.
        ASSERT_TRUE(buildChain(chain, certDer(kind(), "good"), row.flags));
        EXPECT_EQ(chain.allBits(), row.bits);
        std::vector<DWORD> results;
        // A null pRevocationInfo means the element was outside the checked scope.
        for (DWORD i = 0; i < chain.simple().cElement; ++i) {
            const CERT_REVOCATION_INFO* info = chain.element(i).pRevocationInfo;
            results.push_back(info ? info->dwRevocationResult : kNone);
        }
        EXPECT_EQ(results, row.results);
    }
}

// One ignore-flag row: leaf, chain flags, the policy flags added to the base flags, and the error
// and element expected.
struct IgnoreRow {
    const char* name;
    const char* leaf;
    DWORD chainFlags;
    DWORD policyFlags;
    DWORD error;
    LONG element;
};

// No CRL is installed: every element below the root is offline, the root (no CDP) unknown.
const IgnoreRow kIgnores[] = {
    {"expired", "expired", 0, 0, CERT_E_EXPIRED, 0},
    {"expired, time ignored", "expired", 0, CERT_CHAIN_POLICY_IGNORE_NOT_TIME_VALID_FLAG, 0, -1},
    {"offline end", "good", CERT_CHAIN_REVOCATION_CHECK_END_CERT | kCacheOnly, 0, CRYPT_E_REVOCATION_OFFLINE,
     0},
    {"offline end, ignored", "good", CERT_CHAIN_REVOCATION_CHECK_END_CERT | kCacheOnly,
     CERT_CHAIN_POLICY_IGNORE_END_REV_UNKNOWN_FLAG, 0, -1},
    {"end ignored, CA offline", "good", kDefaultFlags, CERT_CHAIN_POLICY_IGNORE_END_REV_UNKNOWN_FLAG,
     CRYPT_E_REVOCATION_OFFLINE, 1},
    {"end and CA ignored", "good", kDefaultFlags,
     CERT_CHAIN_POLICY_IGNORE_END_REV_UNKNOWN_FLAG | CERT_CHAIN_POLICY_IGNORE_CA_REV_UNKNOWN_FLAG, 0, -1},
    {"root unknown", "good", CERT_CHAIN_REVOCATION_CHECK_CHAIN | kCacheOnly,
     CERT_CHAIN_POLICY_IGNORE_END_REV_UNKNOWN_FLAG | CERT_CHAIN_POLICY_IGNORE_CA_REV_UNKNOWN_FLAG,
     CRYPT_E_NO_REVOCATION_CHECK, 2},
    {"all three ignored", "good", CERT_CHAIN_REVOCATION_CHECK_CHAIN | kCacheOnly,
     CERT_CHAIN_POLICY_IGNORE_END_REV_UNKNOWN_FLAG | CERT_CHAIN_POLICY_IGNORE_CA_REV_UNKNOWN_FLAG |
         CERT_CHAIN_POLICY_IGNORE_ROOT_REV_UNKNOWN_FLAG,
     0, -1},
    {"expired and offline: time first", "expired", kDefaultFlags, 0, CERT_E_EXPIRED, 0},
};

// No CRL at all, so each checked element below the root is offline and the root, checked only with
// CHECK_CHAIN, is unknown.
TEST_P(ChainKinds, PolicyIgnoreFlags) {
    installHierarchy(false);
    for (const IgnoreRow& row : kIgnores) {
        SCOPED_TRACE(row.name);
        Chain chain;
        ASSERT_TRUE(buildChain(chain, certDer(kind(), row.leaf), row.chainFlags));
        // The row's ignore flags are ORed onto the same base value policy() uses by default. E.g.
        // "end ignored, CA offline": the leaf's offline status is ignored, the intermediate's is
        // not, so the error points at element 1.
        const PolicyOutcome outcome = policy(chain, CERT_CHAIN_POLICY_BASE, 0x10000 | row.policyFlags);
        EXPECT_EQ(outcome.error, row.error);
        EXPECT_EQ(outcome.element, row.element);
    }
}

// Root only in the CA store and no revocation flags, so the untrusted root is the chain's one
// fault.
TEST_P(ChainKinds, UntrustedRootIsAllowedOnRequest) {
    installCert("CA", certDer(kind(), "root"));
    installCert("CA", certDer(kind(), "inter"));
    Chain chain;
    ASSERT_TRUE(buildChain(chain, certDer(kind(), "good"), 0));
    EXPECT_EQ(policy(chain, CERT_CHAIN_POLICY_BASE).error, CERT_E_UNTRUSTEDROOT);
    // The allow-unknown-CA flag clears exactly that fault.
    EXPECT_EQ(policy(chain, CERT_CHAIN_POLICY_BASE, CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG).error, 0u);
}

// One signature-policy row: leaf, extra policy flags, and the expected extra error.
struct SignatureRow {
    const char* leaf;
    DWORD policyFlags;
    DWORD extra;
};

// pkupold's private key usage period has already ended and pkupnew's has not begun; nosign has key
// agreement but no digital signature. With the time-invalid flag the ended period is accepted.
const SignatureRow kSignatureChecks[] = {
    {"good", 0, 0},
    {"pkupold", 0, CPSIGNATURE_KEY_USAGE_EXPIRED},
    {"pkupnew", 0, CPSIGNATURE_KEY_USAGE_NOT_YET_VALID},
    {"pkupold", CERT_CHAIN_POLICY_IGNORE_NOT_TIME_VALID_FLAG, 0},
    {"nosign", 0, CPSIGNATURE_NO_DIGITAL_SIGNATURE},
};

// The signature policy reports key-usage findings only in its extra status, leaving its main error
// 0.
TEST_P(ChainKinds, SignaturePolicyChecksTheEndCertificate) {
    installHierarchy();
    for (const SignatureRow& row : kSignatureChecks) {
        SCOPED_TRACE(std::string(row.leaf) + " " + std::to_string(row.policyFlags));
        Chain chain;
        ASSERT_TRUE(buildChain(chain, certDer(kind(), row.leaf), kDefaultFlags));
        const PolicyOutcome gost = policy(chain, CPCERT_CHAIN_POLICY_SIGNATURE, 0x10000 | row.policyFlags);
        EXPECT_TRUE(gost.ran);
        EXPECT_EQ(gost.error, 0u);
        EXPECT_EQ(gost.extra, row.extra);
        // The base policy knows nothing of them.
        EXPECT_EQ(policy(chain, CERT_CHAIN_POLICY_BASE, 0x10000 | row.policyFlags).error, 0u);
    }
    // A base fault leaves the extra status at 0.
    Chain expired;
    // An expired leaf: the main error is the time fault and the extra status is 0, not the
    // sentinel policy() starts it with.
    ASSERT_TRUE(buildChain(expired, certDer(kind(), "expired"), kDefaultFlags));
    const PolicyOutcome gost = policy(expired, CPCERT_CHAIN_POLICY_SIGNATURE);
    EXPECT_EQ(gost.error, CERT_E_EXPIRED);
    EXPECT_EQ(gost.extra, 0u);
}

// Converts Unix seconds to FILETIME's 100-nanosecond ticks counted from 1601. E.g. t = 0 gives
// 116444736000000000 ticks, split into the low and high 32 bits.
FILETIME fileTime(time_t t) {
    const uint64_t ticks = (static_cast<uint64_t>(t) + 11644473600ULL) * 10000000ULL;
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// The leaf and intermediate run for one year and the root for ten, so at two years only the first
// two have expired.
TEST_P(ChainKinds, VerificationTimeDecidesValidityAndRevocation) {
    installHierarchy();
    const time_t now = std::time(nullptr);
    {
        // Two years on, the one-year leaf and intermediate have expired.
        const FILETIME later = fileTime(now + 2 * 365 * 86400);
        Chain chain;
        // Flags 0: no revocation check, so time is the only fault looked at.
        ASSERT_TRUE(buildChain(chain, certDer(kind(), "good"), 0, &later));
        EXPECT_EQ(chain.bits(0), CERT_TRUST_IS_NOT_TIME_VALID);
        EXPECT_EQ(chain.bits(1), CERT_TRUST_IS_NOT_TIME_VALID);
        EXPECT_EQ(chain.bits(2), 0u);
    }
    {
        // Before its revocation date (when the fixtures were made) the revoked leaf was good.
        const FILETIME before = fileTime(now - 3 * 3600);
        Chain chain;
        // Three hours back the revoked leaf is already valid (it starts a day back) and not yet
        // revoked, so its bits are 0; one hour ahead the revocation applies.
        ASSERT_TRUE(buildChain(chain, certDer(kind(), "revoked"), kDefaultFlags, &before));
        EXPECT_EQ(chain.bits(0), 0u);
        const FILETIME after = fileTime(now + 3600);
        Chain revoked;
        ASSERT_TRUE(buildChain(revoked, certDer(kind(), "revoked"), kDefaultFlags, &after));
        EXPECT_EQ(revoked.bits(0), CERT_TRUST_IS_REVOKED);
    }
}

// The intermediate and both CRLs exist only in an in-memory store passed as the extra store, so
// the revoked result shows issuer lookup and CRL lookup both searched it.
TEST_P(ChainKinds, IssuersAndCrlsComeFromTheExtraStore) {
    installCert("ROOT", certDer(kind(), "root"));
    // CERT_STORE_ADD_NEW below fails on a duplicate; the store is fresh, so each add must succeed.
    CoreFixtures::Store extra(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    const Bytes inter = certDer(kind(), "inter");
    ASSERT_TRUE(CertAddEncodedCertificateToStore(
        extra.h, kEncoding, inter.data(), static_cast<DWORD>(inter.size()), CERT_STORE_ADD_NEW, nullptr));
    for (const char* name : kGoodCrls) {
        const Bytes crl = crlDer(kind(), name);
        ASSERT_TRUE(CertAddEncodedCRLToStore(extra.h, kEncoding, crl.data(), static_cast<DWORD>(crl.size()),
                                             CERT_STORE_ADD_NEW, nullptr));
    }
    Chain chain;
    ASSERT_TRUE(buildChain(chain, certDer(kind(), "revoked"), kDefaultFlags, nullptr, extra.h));
    EXPECT_EQ(chain.allBits(), (std::vector<DWORD>{CERT_TRUST_IS_REVOKED, 0, 0}));
}

// The intermediate is both in CA and in DISALLOWED; the chain still reaches the root but marks the
// intermediate explicitly distrusted.
TEST_P(ChainKinds, DisallowedCertificateIsExplicitlyDistrusted) {
    installHierarchy();
    installCert("DISALLOWED", certDer(kind(), "inter"));
    Chain chain;
    ASSERT_TRUE(buildChain(chain, certDer(kind(), "good"), kDefaultFlags));
    EXPECT_EQ(chain.allBits(), (std::vector<DWORD>{0, CERT_TRUST_IS_EXPLICIT_DISTRUST, 0}));
    const PolicyOutcome base = policy(chain, CERT_CHAIN_POLICY_BASE);
    EXPECT_EQ(base.error, CERT_E_EXPLICIT_DISTRUST);
    EXPECT_EQ(base.element, 1);
}

// The fixtures' leaves carry no extended key usage, so asking for e-mail protection adds no error
// bits.
TEST_P(ChainKinds, RequestedUsageIsCheckedAgainstExtendedKeyUsage) {
    installHierarchy();
    // The leaves have no extended key usage: any usage is allowed.
    CoreFixtures::Cert leaf(certDer(kind(), "good"));
    LPSTR usages[] = {const_cast<LPSTR>("1.3.6.1.5.5.7.3.4")};
    CERT_CHAIN_PARA para = chainPara();
    para.RequestedUsage.Usage = {1, usages};
    Chain chain;
    // Flags 0, so revocation plays no part in the zero status.
    ASSERT_TRUE(CertGetCertificateChain(nullptr, leaf.p, nullptr, nullptr, &para, 0, nullptr, &chain.p));
    EXPECT_EQ(chain.p->TrustStatus.dwErrorStatus, 0u);
}

// The DER file's name is a hash of the PEM path, so different inputs get different files and a
// repeated call rewrites the same one; a failed openssl run throws.
Bytes pemToDer(const std::string& pem) {
    const std::string der =
        VskTest::TempDir() + "/usage-" + std::to_string(std::hash<std::string>()(pem)) + ".der";
    if (std::system(("openssl x509 -in '" + pem + "' -outform DER -out '" + der + "'").c_str()) != 0)
        throw std::runtime_error("no DER of " + pem);
    return readBytes(der);
}

// One usage row: match type, requested usage OIDs, and the leaf's expected error bits.
struct UsageRow {
    const char* name;
    DWORD type;
    std::vector<const char*> usages;
    DWORD bits;
};

// The HTTP test servers' certificate allows server authentication only (1.3.6.1.5.5.7.3.1).
const UsageRow kUsages[] = {
    {"nothing asked", USAGE_MATCH_TYPE_AND, {}, 0},
    {"server authentication", USAGE_MATCH_TYPE_AND, {"1.3.6.1.5.5.7.3.1"}, 0},
    {"e-mail protection", USAGE_MATCH_TYPE_AND, {"1.3.6.1.5.5.7.3.4"}, CERT_TRUST_IS_NOT_VALID_FOR_USAGE},
    {"both",
     USAGE_MATCH_TYPE_AND,
     {"1.3.6.1.5.5.7.3.1", "1.3.6.1.5.5.7.3.4"},
     CERT_TRUST_IS_NOT_VALID_FOR_USAGE},
    {"either", USAGE_MATCH_TYPE_OR, {"1.3.6.1.5.5.7.3.4", "1.3.6.1.5.5.7.3.1"}, 0},
};

// The HTTP test CA and its server certificate form a two-element chain, so only element 0 can
// carry the usage error. AND needs every usage listed to be allowed, OR just one, so "both" fails
// and "either" passes.
TEST(ChainUsage, RequestedUsageAgainstExtendedKeyUsage) {
    VskTest::TestRoot root;
    const VskTest::HttpTestCa& ca = VskTest::HttpTestCa::get();
    installCert("ROOT", pemToDer(ca.caFile()));
    CoreFixtures::Cert server(pemToDer(ca.server().cert));
    for (const UsageRow& row : kUsages) {
        SCOPED_TRACE(row.name);
        std::vector<LPSTR> usages;
        // The OIDs are string literals; the const_cast only satisfies the LPSTR array type.
        for (const char* usage : row.usages) usages.push_back(const_cast<LPSTR>(usage));
        CERT_CHAIN_PARA para = chainPara();
        para.RequestedUsage = {row.type, {static_cast<DWORD>(usages.size()), usages.data()}};
        Chain chain;
        ASSERT_TRUE(
            CertGetCertificateChain(nullptr, server.p, nullptr, nullptr, &para, 0, nullptr, &chain.p));
        EXPECT_EQ(chain.allBits(), (std::vector<DWORD>{row.bits, 0}));
        // A usage error maps to CERT_E_WRONG_USAGE in the base policy; no error maps to 0.
        EXPECT_EQ(policy(chain, CERT_CHAIN_POLICY_BASE).error, row.bits ? CERT_E_WRONG_USAGE : 0u);
    }
}

// ---- Store changes ------------------------------------------------------------------------------------

TEST(ChainStores, ChangesToTheStoresAreSeenByTheNextChain) {
    // Each block builds a new chain after a store change, to show nothing from an earlier build is
    // kept.
    VskTest::TestRoot root;
    installCert("ROOT", certDer("rsa", "root"));
    installCert("CA", certDer("rsa", "inter"));
    {
        Chain chain;
        ASSERT_TRUE(buildChain(chain, certDer("rsa", "revoked"), kDefaultFlags));
        // No CRL yet: the revoked leaf reads offline.
        EXPECT_EQ(chain.bits(0), kOffline);
    }
    // Installing inter.crl makes the next build see the revocation.
    installCrl("CA", crlDer("rsa", "inter"));
    {
        Chain chain;
        ASSERT_TRUE(buildChain(chain, certDer("rsa", "revoked"), kDefaultFlags));
        EXPECT_EQ(chain.bits(0), CERT_TRUST_IS_REVOKED);
    }
    // The root leaves ROOT: the chain is built up to it no more as a trusted one.
    CoreFixtures::Store rootStore(
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"ROOT"));
    // Takes the first certificate in ROOT, relying on the root installed above being the one
    // there.
    PCCERT_CONTEXT rootCert = CertEnumCertificatesInStore(rootStore.h, nullptr);
    ASSERT_NE(rootCert, nullptr);
    ASSERT_TRUE(CertDeleteCertificateFromStore(rootCert));
    {
        Chain chain;
        // Flags 0; with the root gone from every store the chain stops at the intermediate and is
        // only partial.
        ASSERT_TRUE(buildChain(chain, certDer("rsa", "good"), 0));
        EXPECT_EQ(chain.p->TrustStatus.dwErrorStatus, CERT_TRUST_IS_PARTIAL_CHAIN);
    }
}

// Chains built on several threads while another one changes the CA store over and over: the views a
// chain reads stay whole while they are read again for the next one.
TEST(ChainStores, ChainsOnThreadsWhileTheStoresChange) {
    // The root's CRL stays installed for the whole test, so the intermediate's status is fixed and
    // any change shows on the leaf alone.
    VskTest::TestRoot root;
    installCert("ROOT", certDer("g256", "root"));
    installCert("CA", certDer("g256", "inter"));
    installCrl("CA", crlDer("g256", "root"));
    const Bytes revoked = certDer("g256", "revoked");
    const Bytes crl = crlDer("g256", "inter");
    std::atomic<bool> stop{false};
    // Adds inter.crl and deletes it again in a loop until told to stop; the delete also frees the
    // returned context. Each worker's chain thus sees the CRL either present or absent.
    std::thread changer([&] {
        CoreFixtures::Store ca(
            CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"CA"));
        while (!stop) {
            PCCRL_CONTEXT added = nullptr;
            if (CertAddEncodedCRLToStore(ca.h, kEncoding, crl.data(), static_cast<DWORD>(crl.size()),
                                         CERT_STORE_ADD_ALWAYS, &added))
                CertDeleteCRLFromStore(added);
        }
    });
    std::vector<std::thread> workers;
    std::atomic<int> unexpected{0};
    // Four threads, fifteen chains each. The leaf may read revoked or offline depending on the
    // moment, but any other value, a failed build or a fault on the intermediate counts as
    // unexpected.
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < 15; ++i) {
                Chain chain;
                if (!buildChain(chain, revoked, kDefaultFlags) ||
                    (chain.bits(0) != CERT_TRUST_IS_REVOKED && chain.bits(0) != kOffline) ||
                    chain.bits(1) != 0)
                    ++unexpected;
            }
        });
    }
    for (std::thread& w : workers) w.join();
    // Stopped only after every worker has joined, so the store changes during all sixty builds.
    stop = true;
    changer.join();
    EXPECT_EQ(unexpected.load(), 0);
}

// Waits (boundedly) until a file changed now gets a later time than `folder` shows: the time stamps
// come from the kernel's coarse clock, so two changes close together may carry the same time.
bool fileClockPassed(const std::string& folder) {
    // Reads the folder's current modification time; a failed stat returns false at once.
    struct stat shown {};
    if (stat(folder.c_str(), &shown) != 0) return false;
    const std::string probe = VskTest::TempDir() + "/clock-probe";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Rewrites a probe file and compares its time with the folder's, seconds then nanoseconds, at
    // most 30 seconds with 1 ms pauses. E.g. folder at 10.004 s with a 4 ms clock: the probe reads
    // 10.004 until the clock steps to 10.008, then true.
    while (std::chrono::steady_clock::now() < until) {
        std::ofstream(probe).put('.');
        struct stat now {};
        if (stat(probe.c_str(), &now) == 0 &&
            (now.st_mtim.tv_sec > shown.st_mtim.tv_sec ||
             (now.st_mtim.tv_sec == shown.st_mtim.tv_sec && now.st_mtim.tv_nsec > shown.st_mtim.tv_nsec)))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The clock never moved within the bound.
    return false;
}

// Another process's side: installs the CRL named by VSK_CHAIN_CHILD_CRL into the user's CA store.
TEST(ChainChild, DISABLED_InstallCrl) {
    // Disabled, so it runs only when a parent starts it by name. The CRL file and user folder come
    // from the environment the parent passes on.
    const char* crl = std::getenv("VSK_CHAIN_CHILD_CRL");
    ASSERT_NE(crl, nullptr);
    // Points this process at the parent's user folder, so the CRL lands in the very CA store the
    // parent reads.
    setenv("KESTROVAN_USER_DIR", std::getenv("VSK_CHAIN_CHILD_USER_DIR"), 1);
    installCrl("CA", readBytes(crl));
}

// Uses the rsa hierarchy, which needs no engine in the child.
TEST(ChainStores, AnotherProcesssChangeIsSeen) {
    VskTest::TestRoot root;
    installCert("ROOT", certDer("rsa", "root"));
    installCert("CA", certDer("rsa", "inter"));
    {
        Chain chain;
        ASSERT_TRUE(buildChain(chain, certDer("rsa", "revoked"), kDefaultFlags));
        // Before the child runs, the revoked leaf has no CRL and reads offline.
        EXPECT_EQ(chain.bits(0), kOffline);
    }
    // The change is told apart by the folder's time: the file system's clock, coarser than the
    // process's, must first have moved past the time the folder shows now.
    ASSERT_TRUE(fileClockPassed(UserStateRoot(false) + "/stores/CA"));
    // The child installs inter.crl through its own process; the parent's next build must then read
    // the leaf as revoked.
    ASSERT_TRUE(VskTest::RunChildTest("ChainChild.DISABLED_InstallCrl",
                                      "VSK_CHAIN_CHILD_CRL='" + path("rsa", "inter.crl.der") +
                                          "' VSK_CHAIN_CHILD_USER_DIR='" + std::getenv("KESTROVAN_USER_DIR") +
                                          "'"));
    Chain chain;
    ASSERT_TRUE(buildChain(chain, certDer("rsa", "revoked"), kDefaultFlags));
    EXPECT_EQ(chain.bits(0), CERT_TRUST_IS_REVOKED);
}

// ---- Without the GOST engine ------------------------------------------------------------------------

// Run in a process where the engine cannot load: the GOST policy is not there, the base policy is.
TEST(ChainChild, DISABLED_NoEngine) {
    // Uses the rsa hierarchy, so the certificates parse and chain in a process where the GOST
    // engine is absent.
    installCert("ROOT", certDer("rsa", "root"));
    installCert("CA", certDer("rsa", "inter"));
    Chain chain;
    ASSERT_TRUE(buildChain(chain, certDer("rsa", "good"), 0));
    // The engine must fail to load in this process, which the parent arranges through
    // OPENSSL_ENGINES.
    EXPECT_FALSE(LoadGostEngine());
    CERT_CHAIN_POLICY_PARA para{sizeof para, 0x10000, nullptr};
    CERT_CHAIN_POLICY_STATUS status{sizeof status, 0, 0, 0, nullptr};
    // Cleared first, so the error checked below comes from the policy call.
    SetLastError(0);
    // Without the engine the signature policy is not found at all: the call fails with
    // CRYPT_E_NOT_FOUND instead of reporting a status.
    EXPECT_FALSE(CertVerifyCertificateChainPolicy(CPCERT_CHAIN_POLICY_SIGNATURE, chain.p, &para, &status));
    EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
    // The base policy still works on the same chain and finds nothing wrong.
    EXPECT_TRUE(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, chain.p, &para, &status));
    EXPECT_EQ(status.dwError, 0u);
}

TEST(ChainPolicy, SignaturePolicyNeedsTheEngine) {
    fixtureRoot();  // made here, with the engine: the child only reads the files
    VskTest::TestRoot root;
    // The engine folder points nowhere in the child, so only that process lacks the engine.
    EXPECT_TRUE(VskTest::RunChildTest("ChainChild.DISABLED_NoEngine", "OPENSSL_ENGINES=/nonexistent"));
}

// ---- Distribution points and the URL cache ------------------------------------------------------

using VskTest::HttpTestResponse;
using VskTest::HttpTestServer;

// A leaf made at test time, with the intermediate's CRL generated right after it.
struct MadeLeaf {
    Bytes cert;
    Bytes crl;           // the intermediate's CRL made with it (DER)
    std::string crlPem;  // the same in PEM
    std::string pem;     // file of the certificate
};

// A leaf of `kind`'s intermediate made now with these distribution points, and a fresh CRL of the
// intermediate that lists it when `revoked`.
MadeLeaf makeLeaf(const std::string& kind, const std::string& name, const std::vector<std::string>& urls,
                  bool revoked) {
    // Joins the URLs into one CDP value, e.g. two give "URI:a,URI:b"; none leaves the extension
    // out.
    std::string cdp;
    for (const std::string& url : urls) cdp += (cdp.empty() ? "URI:" : ",URI:") + url;
    // The extension file holds one section "x", which the issuing command names.
    std::ofstream(path(kind, name + ".ext"))
        << "[x]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
        << (cdp.empty() ? "" : "crlDistributionPoints=" + cdp + "\n");
    const std::string eng = kind == "rsa" ? "" : "-engine gost ";
    // q() silences each command, and set -e makes the script, and so the std::system call below,
    // fail on the first failing step.
    std::string script = "set -e\ncd '" + fixtureRoot() + "/" + kind + "'\nq() { \"$@\" >/dev/null 2>&1; }\n";
    script += "q openssl req " + eng + "-new -key leaf.key -subj '/CN=" + name + "' -out " + name + ".csr\n";
    // Issued from the intermediate's own database, so serials go on from the fixture certificates.
    // Each call writes files named after `name`, so every test passes its own name.
    script += "q openssl ca " + eng + "-batch -config inter.cnf -extfile " + name +
              ".ext -extensions x -in " + name + ".csr -out " + name + ".pem -days 30 -notext\n";
    if (revoked) script += "q openssl ca " + eng + "-config inter.cnf -revoke " + name + ".pem\n";
    // The CRL lists every revocation in the intermediate's database so far, including the
    // fixture's revoked leaf, not only this leaf.
    script += "q openssl ca " + eng + "-config inter.cnf -gencrl -crldays 30 -out " + name + ".crl\n";
    script += "q openssl x509 -in " + name + ".pem -outform DER -out " + name + ".der\n";
    script += "q openssl crl -in " + name + ".crl -outform DER -out " + name + ".crl.der\n";
    const std::string file = path(kind, name + ".sh");
    std::ofstream(file) << script;
    if (std::system(("bash '" + file + "'").c_str()) != 0)
        throw std::runtime_error("leaf " + name + " not made");
    // The PEM CRL is read as text for servers that serve it that way; `pem` is the certificate's
    // path, for openssl.
    return {certDer(kind, name), crlDer(kind, name), CoreFixtures::ReadFile(path(kind, name + ".crl")),
            path(kind, name + ".pem")};
}

// Serves DER with the CRL media type.
HttpTestResponse crlResponse(const Bytes& der) {
    HttpTestResponse response;
    response.headers = {{"Content-Type", "application/pkix-crl"}};
    response.body.assign(der.begin(), der.end());
    return response;
}

// Counts .crl files in the CRL cache under XDG_CACHE_HOME; a missing folder leaves the iterator
// empty through the ignored error code, giving 0.
size_t cachedFiles() {
    const std::string folder = std::string(std::getenv("XDG_CACHE_HOME")) + "/kestrovan/crlcache";
    size_t n = 0;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
        if (entry.path().extension() == ".crl") ++n;
    return n;
}

// The developer-log lines of the platform while it lives.
class Diagnostics {
public:
    // Clears the shared lines and installs a sink appending each line under the lock, since the
    // platform may log from any thread. The lines and the lock are static, so one live Diagnostics
    // at a time holds a test's log.
    Diagnostics() {
        lines().clear();
        SetPlatformDiagnosticSink([](const char* line) {
            std::lock_guard guard(lock());
            lines().emplace_back(line);
        });
    }
    // Removes the sink, so later log lines are not collected.
    ~Diagnostics() { SetPlatformDiagnosticSink(nullptr); }
    // Joins the lines collected so far, one per line, under the same lock.
    std::string all() const {
        std::lock_guard guard(lock());
        std::string out;
        for (const std::string& line : lines()) out += line + "\n";
        return out;
    }

private:
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
};

// Only the root's CRL is installed; the intermediate's exists only at the local server.
TEST_P(ChainKinds, RevokedWithTheCrlOnlyAtItsDistributionPoint) {
    installCert("ROOT", certDer(kind(), "root"));
    installCert("CA", certDer(kind(), "inter"));
    installCrl("CA", crlDer(kind(), "root"));
    auto server = HttpTestServer::plain();
    // The distribution point names the local server, so the download can be counted.
    const MadeLeaf leaf = makeLeaf(kind(), "cdp-revoked", {server->url("/inter.crl")}, true);
    server->setResponse("/inter.crl", crlResponse(leaf.crl));

    Chain cacheOnly;
    // Cache-only: the leaf reads offline and the server gets no request.
    ASSERT_TRUE(buildChain(cacheOnly, leaf.cert, kDefaultFlags));
    EXPECT_EQ(cacheOnly.allBits(), (std::vector<DWORD>{kOffline, 0, 0}));
    EXPECT_EQ(server->requestCount(), 0u);

    Chain chain;
    // With downloads allowed the CRL is fetched once, the leaf reads revoked and one file enters
    // the cache.
    ASSERT_TRUE(buildChain(chain, leaf.cert, kOnlineFlags));
    EXPECT_EQ(chain.allBits(), (std::vector<DWORD>{CERT_TRUST_IS_REVOKED, 0, 0}));
    EXPECT_EQ(policy(chain, CERT_CHAIN_POLICY_BASE).error, CRYPT_E_REVOKED);
    EXPECT_EQ(server->requestCount("/inter.crl"), 1u);
    EXPECT_EQ(cachedFiles(), 1u);
    // OpenSSL, given the CRL that was downloaded, agrees.
    EXPECT_EQ(
        opensslVerify(kind(),
                      "-CAfile root.pem -untrusted inter.pem -CRLfile root.crl -CRLfile cdp-revoked.crl "
                      "-crl_check_all cdp-revoked.pem"),
        23);
}

// The first round downloads, the second must find the CRL in the cache: the total count stays 1 in
// both rounds.
TEST(ChainDownload, SecondVerificationUsesTheCache) {
    VskTest::TestRoot root;
    installCert("ROOT", certDer("g256", "root"));
    installCert("CA", certDer("g256", "inter"));
    installCrl("CA", crlDer("g256", "root"));
    auto server = HttpTestServer::plain();
    const MadeLeaf leaf = makeLeaf("g256", "cdp-cached", {server->url("/inter.crl")}, false);
    // Served as PEM: taken as well, and kept in DER.
    HttpTestResponse pem;
    // No Content-Type header, and a PEM body.
    pem.body = leaf.crlPem;
    server->setResponse("/inter.crl", pem);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Chain chain;
        ASSERT_TRUE(buildChain(chain, leaf.cert, kOnlineFlags));
        EXPECT_EQ(chain.allBits(), (std::vector<DWORD>{0, 0, 0}));
        EXPECT_EQ(server->requestCount(), 1u);
    }
    EXPECT_EQ(cachedFiles(), 1u);
    // Cache-only retrieval reads the cache too.
    Chain cached;
    // Default flags are cache-only, yet the cached CRL gives the leaf a known status with no new
    // request.
    ASSERT_TRUE(buildChain(cached, leaf.cert, kDefaultFlags));
    EXPECT_EQ(cached.allBits(), (std::vector<DWORD>{0, 0, 0}));
    EXPECT_EQ(server->requestCount(), 1u);
    // Another leaf of the same issuer and distribution point finds the CRL in the cache as well.
    const MadeLeaf other = makeLeaf("g256", "cdp-cached2", {server->url("/inter.crl")}, false);
    Chain second;
    ASSERT_TRUE(buildChain(second, other.cert, kOnlineFlags));
    EXPECT_EQ(server->requestCount(), 1u);
}

// Each flag set holds one of the two cache-only bits: either alone keeps the download from
// happening.
TEST(ChainDownload, CacheOnlyMakesNoRequest) {
    VskTest::TestRoot root;
    installCert("ROOT", certDer("g256", "root"));
    installCert("CA", certDer("g256", "inter"));
    installCrl("CA", crlDer("g256", "root"));
    auto server = HttpTestServer::plain();
    const MadeLeaf leaf = makeLeaf("g256", "cdp-cacheonly", {server->url("/inter.crl")}, false);
    server->setResponse("/inter.crl", crlResponse(leaf.crl));
    const DWORD flags[] = {kDefaultFlags,
                           CERT_CHAIN_REVOCATION_CHECK_END_CERT | CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY,
                           CERT_CHAIN_REVOCATION_CHECK_END_CERT | CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL};
    for (DWORD f : flags) {
        SCOPED_TRACE(f);
        Chain chain;
        ASSERT_TRUE(buildChain(chain, leaf.cert, f));
        // Leaf offline each time; neither a request nor a cache file follows.
        EXPECT_EQ(chain.bits(0), kOffline);
    }
    EXPECT_EQ(server->requestCount(), 0u);
    EXPECT_EQ(cachedFiles(), 0u);
}

// A silent server takes connections and never answers, so each download waits its whole time-out.
TEST(ChainDownload, TimeOutIsHonoured) {
    VskTest::TestRoot root;
    installCert("ROOT", certDer("g256", "root"));
    installCert("CA", certDer("g256", "inter"));
    installCrl("CA", crlDer("g256", "root"));
    auto silent = HttpTestServer::silent();
    constexpr DWORD kTimeoutMs = 600;
    using Clock = std::chrono::steady_clock;
    struct Row {
        const char* name;
        const char* leaf;
        DWORD flags;
        // With 600 ms: one budget must take at least 500 ms and less than 5600 ms; two budgets at
        // least 1100 ms and less than 6200 ms.
        int budgets;  // time-outs the two silent addresses may cost together
    } rows[] = {
        {"accumulative: one budget for the chain", "cdp-silent1", kOnlineFlags, 1},
        {"per address", "cdp-silent2", CERT_CHAIN_REVOCATION_CHECK_END_CERT, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Addresses of its own: a failed one is not asked again for a while.
        const std::string path = std::string("/") + row.leaf;
        const MadeLeaf leaf =
            makeLeaf("g256", row.leaf, {silent->url(path + "a.crl"), silent->url(path + "b.crl")}, false);
        Diagnostics diagnostics;
        const auto start = Clock::now();
        Chain chain;
        // The time-out goes into dwUrlRetrievalTimeout of the chain parameters.
        ASSERT_TRUE(buildChain(chain, leaf.cert, row.flags, nullptr, nullptr, kTimeoutMs));
        const auto spent =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        EXPECT_EQ(chain.bits(0), kOffline);
        EXPECT_GE(spent, kTimeoutMs * row.budgets - 100);
        // Generous for loaded machines, far below what an unbounded wait would take.
        EXPECT_LT(spent, kTimeoutMs * row.budgets + 5000);
        // "no time left" must be logged only when one budget is shared, when the second address
        // finds the budget spent.
        EXPECT_EQ(diagnostics.all().find("no time left") != std::string::npos, row.budgets == 1)
            << diagnostics.all();
    }
}

// The download takes the proxy the program's HTTP client takes: the one of the user's browser settings
// (the emulated "Internet Settings" key), else the environment's; each logging proxy forwards the
// one request to the origin.
TEST(ChainDownload, ThroughTheProxyOfTheSettings) {
    // All proxy variables are unset first, so only what each row sets decides the route.
    VskTest::TestRoot root;
    installCert("ROOT", certDer("g256", "root"));
    installCert("CA", certDer("g256", "inter"));
    installCrl("CA", crlDer("g256", "root"));
    const char* const proxyVariables[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                                          "all_proxy",   "ALL_PROXY",   "no_proxy",   "NO_PROXY"};
    for (const char* name : proxyVariables) root.unset(name);
    auto origin = HttpTestServer::plain();
    auto browserProxy = HttpTestServer::proxy();
    auto environmentProxy = HttpTestServer::proxy();
    // Asks for credentials the download does not have: every request through it fails (407).
    auto refusingProxy = HttpTestServer::proxy("user", "password");
    struct Row {
        const char* leaf;
        HttpTestServer* browser;      // the proxy the browser settings name, or none
        HttpTestServer* environment;  // the proxy http_proxy names, or none
        size_t browserRequests, environmentRequests, refusingRequests;
    } rows[] = {
        {"cdp-browser", browserProxy.get(), environmentProxy.get(), 1, 0, 0},
        {"cdp-environment", nullptr, environmentProxy.get(), 0, 1, 0},
        // Both sources name the same proxy, spelled differently ("127.0.0.1:port" and
        // "http://127.0.0.1:port"): one route, asked once, then the origin directly.
        {"cdp-refused", refusingProxy.get(), refusingProxy.get(), 0, 0, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.leaf);
        // Counts are reset per row, so each row's expectations cover only its own download.
        browserProxy->resetCounts();
        environmentProxy->resetCounts();
        refusingProxy->resetCounts();
        origin->resetCounts();
        // Cleared before each row, so an earlier row's browser setting does not carry into a row
        // that names none.
        VskTest::ClearBrowserProxy();
        if (row.browser) {
            ASSERT_TRUE(VskTest::SetBrowserProxy("127.0.0.1:" + std::to_string(row.browser->port())));
        }
        if (row.environment)
            root.set("http_proxy", row.environment->url(""));
        else
            root.unset("http_proxy");
        // A path per row, so a CRL cached by an earlier row cannot answer this one.
        const std::string path = std::string("/") + row.leaf + ".crl";
        const MadeLeaf leaf = makeLeaf("g256", row.leaf, {origin->url(path)}, false);
        origin->setResponse(path, crlResponse(leaf.crl));
        Chain chain;
        ASSERT_TRUE(buildChain(chain, leaf.cert, kOnlineFlags));
        EXPECT_EQ(chain.allBits(), (std::vector<DWORD>{0, 0, 0}));
        EXPECT_EQ(browserProxy->requestCount(), row.browserRequests);
        EXPECT_EQ(environmentProxy->requestCount(), row.environmentRequests);
        EXPECT_EQ(refusingProxy->requestCount(), row.refusingRequests);
        // The origin is asked exactly once in every row, whether reached through a proxy or
        // directly.
        EXPECT_EQ(origin->requestCount(path), 1u);
    }
    VskTest::ClearBrowserProxy();
}

// Four addresses in one distribution point, each failing a different way, and every failure must
// reach the log.
TEST(ChainDownload, FailedDownloadsAreReportedAndNotCached) {
    VskTest::TestRoot root;
    installCert("ROOT", certDer("g256", "root"));
    installCert("CA", certDer("g256", "inter"));
    installCrl("CA", crlDer("g256", "root"));
    auto server = HttpTestServer::plain();
    HttpTestResponse huge;
    // The declared length, 300 MiB, is larger than the 268435456 bytes (256 MiB) the log line
    // names, while the body is one MiB repeated 300 times.
    huge.headers = {{"Content-Length", std::to_string(300ull * 1024 * 1024)}};
    huge.body = std::string(1 << 20, 'x');
    huge.repeat = 300;
    server->setResponse("/huge.crl", huge);
    // inter-other is signed by the fake CA's key, not the intermediate's.
    server->setResponse("/other.crl", crlResponse(crlDer("g256", "inter-other")));
    HttpTestResponse garbage;
    garbage.body = "not a CRL";
    server->setResponse("/garbage.crl", garbage);
    // The address with a password is not served (404).
    const std::string withPassword = "http://user:secret@" + server->address() + "/private.crl";
    const MadeLeaf leaf = makeLeaf(
        "g256", "cdp-failing",
        {server->url("/huge.crl"), server->url("/other.crl"), server->url("/garbage.crl"), withPassword},
        false);
    Diagnostics diagnostics;
    const auto start = std::chrono::steady_clock::now();
    Chain chain;
    ASSERT_TRUE(buildChain(chain, leaf.cert, kOnlineFlags));
    // Under three seconds overall, so the huge body is not read to its end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(chain.bits(0), kOffline);
    EXPECT_EQ(server->requestCount(), 4u);
    EXPECT_EQ(cachedFiles(), 0u);
    const std::string log = diagnostics.all();
    EXPECT_NE(log.find("huge.crl: larger than 268435456 bytes"), std::string::npos) << log;
    EXPECT_NE(log.find("other.crl: not a CRL of the certificate's issuer"), std::string::npos) << log;
    EXPECT_NE(log.find("garbage.crl: not a CRL"), std::string::npos) << log;
    // The password must appear masked in the log and nowhere in clear.
    EXPECT_NE(log.find("http://user:***@" + server->address() + "/private.crl: HTTP status 404"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;

    // Within a minute the failed addresses are not asked again.
    const auto again = std::chrono::steady_clock::now();
    Chain second;
    ASSERT_TRUE(buildChain(second, leaf.cert, kOnlineFlags));
    // No new requests and under half a second: the failed addresses are not tried again.
    EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(500));
    EXPECT_EQ(second.bits(0), kOffline);
    EXPECT_EQ(server->requestCount(), 4u);
}

// ---- Limits ---------------------------------------------------------------------------------------------

// A root, 34 CAs one under the other and a leaf (one EC key: quick to make), deeper than chains are
// built.
TEST(ChainLimits, ChainDeeperThanTheLimitIsPartial) {
    // Level0 is self-signed; each following level is issued by the one before with the same key
    // and is a CA.
    VskTest::TestRoot root;
    const std::string folder = VskTest::TempDir() + "/chain-deep";
    std::filesystem::create_directories(folder);
    const char* script = R"SH(set -e
cd "$1"
q() { "$@" >/dev/null 2>&1; }
q openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out k.key
q openssl req -x509 -new -key k.key -subj /CN=Level0 -days 30 -addext basicConstraints=critical,CA:TRUE -outform DER -out c0.der
for i in $(seq 1 35); do
  q openssl req -x509 -new -key k.key -subj /CN=Level$i -CA c$((i - 1)).der -CAkey k.key -days 30 -addext basicConstraints=critical,CA:TRUE -outform DER -out c$i.der
done
)SH";
    std::ofstream(folder + "/make.sh") << script;
    // Makes c0.der to c35.der; c0 goes into ROOT and c1 to c34 into CA, leaving c35 as the leaf.
    ASSERT_EQ(std::system(("bash '" + folder + "/make.sh' '" + folder + "'").c_str()), 0);
    installCert("ROOT", readBytes(folder + "/c0.der"));
    for (int i = 1; i < 35; ++i) installCert("CA", readBytes(folder + "/c" + std::to_string(i) + ".der"));
    Chain chain;
    ASSERT_TRUE(buildChain(chain, readBytes(folder + "/c35.der"), 0));
    // The leaf and the 32 levels of issuers looked for: the rest is missing.
    ASSERT_EQ(chain.simple().cElement, 33u);
    EXPECT_EQ(chain.p->TrustStatus.dwErrorStatus, CERT_TRUST_IS_PARTIAL_CHAIN);
    EXPECT_EQ(chain.bits(32), CERT_TRUST_IS_PARTIAL_CHAIN);
    EXPECT_EQ(policy(chain, CERT_CHAIN_POLICY_BASE).error, CERT_E_CHAINING);
    // Within the limit the same hierarchy is good.
    Chain shorter;
    ASSERT_TRUE(buildChain(shorter, readBytes(folder + "/c20.der"), 0));
    // From c20 the chain reaches c0 in 21 elements with no error.
    EXPECT_EQ(shorter.simple().cElement, 21u);
    EXPECT_EQ(shorter.p->TrustStatus.dwErrorStatus, 0u);
}

// ---- Arguments -----------------------------------------------------------------------------------------

TEST(ChainArguments, RefusedWithoutAChain) {
    VskTest::TestRoot root;
    CoreFixtures::Cert leaf(certDer("rsa", "good"));
    CERT_CHAIN_PARA para = chainPara();
    // Set to a non-null value beforehand, so each refused call is seen to reset the output to
    // nullptr.
    PCCERT_CHAIN_CONTEXT chain = reinterpret_cast<PCCERT_CHAIN_CONTEXT>(1);
    struct Row {
        const char* name;
        HCERTCHAINENGINE engine;
        PCCERT_CONTEXT cert;
        CERT_CHAIN_PARA* para;
    } rows[] = {
        {"no certificate", nullptr, nullptr, &para},
        {"no parameters", nullptr, leaf.p, nullptr},
        {"unknown engine", reinterpret_cast<HCERTCHAINENGINE>(7), leaf.p, &para},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetLastError(0);
        EXPECT_FALSE(
            CertGetCertificateChain(row.engine, row.cert, nullptr, nullptr, row.para, 0, nullptr, &chain));
        // Each of the three rows is refused with E_INVALIDARG.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
        EXPECT_EQ(chain, nullptr);
    }
    // A cbSize of 4 is too small for the parameters, and the call fails.
    para.cbSize = 4;
    EXPECT_FALSE(CertGetCertificateChain(nullptr, leaf.p, nullptr, nullptr, &para, 0, nullptr, &chain));
    // Freeing a null chain must do nothing.
    CertFreeCertificateChain(nullptr);

    para = chainPara();
    Chain built;
    ASSERT_TRUE(
        CertGetCertificateChain(HCCE_LOCAL_MACHINE, leaf.p, nullptr, nullptr, &para, 0, nullptr, &built.p));
    // Nothing in the computer's stores: the leaf alone.
    EXPECT_EQ(built.p->TrustStatus.dwErrorStatus, CERT_TRUST_IS_PARTIAL_CHAIN);
    SetLastError(0);
    // An unknown policy OID fails with CRYPT_E_NOT_FOUND.
    EXPECT_FALSE(policy(built, "1.2.3.4").ran);
    EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
    // A status of 8 bytes is refused with E_INVALIDARG; with the right size a null policy
    // parameter is accepted and the leaf-only chain reports a chaining error.
    CERT_CHAIN_POLICY_STATUS status{8, 0, 0, 0, nullptr};
    EXPECT_FALSE(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, built.p, nullptr, &status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
    status.cbSize = sizeof status;
    EXPECT_TRUE(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, built.p, nullptr, &status));
    EXPECT_EQ(status.dwError, CERT_E_CHAINING);
    // Duplicating a null chain returns null.
    EXPECT_EQ(CertDuplicateCertificateChain(nullptr), nullptr);
}

}  // namespace
