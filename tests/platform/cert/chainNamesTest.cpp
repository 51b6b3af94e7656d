// Chains whose trust depends on certificate policies and on how names are compared, on hierarchies
// made at test time with openssl (RSA-2048 and GOST R 34.10-2012 256): a CA that requires an explicit
// policy, CA names that the CA's leaves write with other letter case, spacing or string type, and an
// end certificate that bears its CA's name. `openssl verify` says what it thinks of the same files.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <vsk/platform/kernel.h>

#include <openssl/x509.h>

#include "chainImpl.h"
#include "coreFixtures.h"
#include "testSupport.h"

namespace {

using Bytes = std::vector<BYTE>;
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Per key kind, in <folder>/<kind>:
//  root                 the trust anchor, with CRL root.crl;
//  policy               a CA listing the class policies 1.2.643.100.113.1 and .2 and requiring an
//                       explicit policy at once (requireExplicitPolicy 0), over leaves pol-ks1
//                       (policy .1), pol-ks3 (policy .3) and pol-none (no policies);
//  names                "Names CA <kind>, Test Org" in PrintableString, CRL names.crl (it lists
//                       n-revoked); its leaves are signed under other spellings of its name, with the
//                       same key: n-case, n-space, n-utf8 (UTF8String), n-revoked (as n-case), n-other
//                       (another name altogether);
//  cyr                  a CA with a Cyrillic name in BMPString, CRL cyr.crl; leaf n-cyr names it in
//                       UTF8String;
//  same                 a CA "Same <kind>" with CRL same.crl; leaf n-self has the subject "Same <kind>"
//                       too (self-issued, signed by the CA).
const char* const kScript = R"SH(set -e
cd "$1"
K=$2
case $K in
  g256) ENG="-engine gost"; ALG="-newkey gost2012_256 -pkeyopt paramset:A"; MD=md_gost12_256;;
  rsa) ENG=""; ALG="-newkey rsa:2048"; MD=sha256;;
esac
q() { out=$("$@" 2>&1) || { echo "failed: $* : $out" >&2; exit 1; }; }
when() { date -u -d "$1" +%Y%m%d%H%M%SZ; }
mkdir -p $K && cd $K
cat > ext.cnf <<EOC
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[policy_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
certificatePolicies = 1.2.643.100.113.1, 1.2.643.100.113.2
policyConstraints = requireExplicitPolicy:0
[leaf_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ks1_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
authorityKeyIdentifier = keyid
certificatePolicies = 1.2.643.100.113.1
[ks3_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
authorityKeyIdentifier = keyid
certificatePolicies = 1.2.643.100.113.3
EOC
# Requests with the string types of a mask: nombstr (PrintableString where it can), utf8only, default
# (BMPString for Cyrillic).
for m in nombstr utf8only default; do
  printf '[req]\ndistinguished_name = dn\nstring_mask = %s\nx509_extensions = self\n[dn]\n[self]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\nsubjectKeyIdentifier = hash\n' $m > req-$m.cnf
done
# req <file> <mask> <subject> [key file to reuse]
req() {
  if [ -n "$4" ]; then q openssl req $ENG -new -utf8 -config req-$2.cnf -key $4 -subj "$3" -out $1.csr
  else q openssl req $ENG -new -utf8 -config req-$2.cnf $ALG -nodes -keyout $1.key -subj "$3" -out $1.csr; fi
}
SERIAL=100
# sign <file> <issuer cert> <issuer key> <section>
sign() {
  SERIAL=$((SERIAL + 1))
  q openssl x509 $ENG -req -in $1.csr -CA $2.pem -CAkey $3.key -set_serial $SERIAL -extfile ext.cnf \
    -extensions $4 -days 365 -$MD -out $1.pem
}
# A spelling of a CA's name for signing only: self-signed with the CA's key.
alias_of() { q openssl req $ENG -x509 -new -utf8 -config req-$2.cnf -key $3.key -subj "$4" -days 365 -$MD -out $1.pem; }
cadb() {
  mkdir -p db-$1; : > db-$1/index.txt; echo 01 > db-$1/crlnumber
  printf '[ca]\ndefault_ca = d\n[d]\ndatabase = db-%s/index.txt\ncrlnumber = db-%s/crlnumber\ncertificate = %s.pem\nprivate_key = %s.key\ndefault_md = %s\n' $1 $1 $1 $1 $MD > $1.cnf
}
crl() { q openssl ca $ENG -config $1.cnf -gencrl -crl_lastupdate $(when '-1 hour') -crl_nextupdate $(when '+30 days') -out $1.crl; }

q openssl req $ENG -x509 -new -utf8 -config req-nombstr.cnf $ALG -nodes -keyout root.key -subj "/CN=Root $K" -days 3650 -$MD -out root.pem

req policy nombstr "/CN=Policy CA $K"; sign policy root root policy_ext
for l in ks1 ks3; do req pol-$l nombstr "/CN=Leaf $l $K"; sign pol-$l policy policy ${l}_ext; done
req pol-none nombstr "/CN=Leaf none $K"; sign pol-none policy policy leaf_ext

req names nombstr "/CN=Names CA $K/O=Test Org"; sign names root root ca_ext
alias_of a-case nombstr names "/CN=NAMES ca $(echo $K | tr a-z A-Z)/O=TEST org"
alias_of a-space nombstr names "/CN=  Names   CA $K /O=Test  Org"
alias_of a-utf8 utf8only names "/CN=Names CA $K/O=Test Org"
alias_of a-other nombstr names "/CN=Other CA $K/O=Test Org"
for v in case space utf8 other; do req n-$v nombstr "/CN=Leaf $v $K" pol-ks1.key; sign n-$v a-$v names leaf_ext; done
req n-revoked nombstr "/CN=Leaf revoked $K" pol-ks1.key; sign n-revoked a-case names leaf_ext

# "Test CA" in Russian, in UTF-8 (this file's literals are not).
CYR=$(printf '\xD0\xA2\xD0\xB5\xD1\x81\xD1\x82\xD0\xBE\xD0\xB2\xD1\x8B\xD0\xB9\x20\xD0\xA3\xD0\xA6')
req cyr default "/CN=$CYR $K"; sign cyr root root ca_ext
alias_of a-cyr utf8only cyr "/CN=$CYR $K"
req n-cyr nombstr "/CN=Leaf cyr $K" pol-ks1.key; sign n-cyr a-cyr cyr leaf_ext

req same nombstr "/CN=Same $K"; sign same root root ca_ext
req n-self nombstr "/CN=Same $K" pol-ks1.key; sign n-self same same leaf_ext

for c in root names cyr same; do cadb $c; done
q openssl ca $ENG -config names.cnf -revoke n-revoked.pem -crl_reason keyCompromise
for c in root names cyr same; do crl $c; done
for f in *.pem; do q openssl x509 -in $f -outform DER -out ${f%.pem}.der; done
for f in *.crl; do q openssl crl -in $f -outform DER -out $f.der; done
)SH";

const char* const kKinds[] = {"g256", "rsa"};

std::string fixtureRoot() {
    static std::once_flag once;
    static std::string folder;
    std::call_once(once, [] {
        folder = VskTest::TempDir() + "/chain-names-fixtures";
        std::filesystem::create_directories(folder);
        { std::ofstream(folder + "/gen.sh") << kScript; }
        std::string command;
        for (const char* kind : kKinds)
            command += "bash '" + folder + "/gen.sh' '" + folder + "' " + kind + " & ";
        command += "wait";
        for (const char* kind : kKinds) command += " && test -s '" + folder + "/" + kind + "/same.crl.der'";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("name fixtures not made");
    });
    return folder;
}

Bytes readBytes(const std::string& kind, const std::string& file) {
    const std::string s = CoreFixtures::ReadFile(fixtureRoot() + "/" + kind + "/" + file);
    if (s.empty()) throw std::runtime_error("fixture missing: " + file);
    return Bytes(s.begin(), s.end());
}

void install(const char* storeName, const Bytes& der, bool crl) {
    const std::u16string wide(storeName, storeName + std::char_traits<char>::length(storeName));
    CoreFixtures::Store s(
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, wide.c_str()));
    ASSERT_NE(s.h, nullptr);
    const DWORD size = static_cast<DWORD>(der.size());
    ASSERT_TRUE(
        crl ? CertAddEncodedCRLToStore(s.h, kEncoding, der.data(), size, CERT_STORE_ADD_ALWAYS, nullptr)
            : CertAddEncodedCertificateToStore(s.h, kEncoding, der.data(), size,
                                               CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
}

// What `openssl verify` says: 0 for OK, else the error number of its first complaint.
int opensslVerify(const std::string& kind, const std::string& arguments) {
    return CoreFixtures::OpensslVerify(fixtureRoot() + "/" + kind,
                                       (kind == "rsa" ? "" : "-engine gost ") + arguments);
}

// The library's default: chain without root, cached data only.
constexpr DWORD kRevocation =
    CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY |
    CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT | CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL;

struct Row {
    const char* name;
    const char* leaf;
    const char* ca;     // in the user's CA store, its CRL beside it when revocation is checked
    bool revocation;    // checked, with the CRLs of root and ca installed
    DWORD errors;       // the chain's error bits
    DWORD policyError;  // of the base and the GOST signature policy
    int openssl;        // `openssl verify` error, 0 OK
};

const Row kRows[] = {
    {"explicit-policy CA over a leaf with one of its policies", "pol-ks1", "policy", false, 0, 0, 0},
    {"explicit-policy CA over a leaf with another policy", "pol-ks3", "policy", false,
     CERT_TRUST_INVALID_POLICY_CONSTRAINTS, CERT_E_INVALID_POLICY, 43},
    {"explicit-policy CA over a leaf without policies", "pol-none", "policy", false,
     CERT_TRUST_INVALID_POLICY_CONSTRAINTS, CERT_E_INVALID_POLICY, 43},
    {"CA name in other letter case", "n-case", "names", true, 0, 0, 0},
    {"CA name with other spacing", "n-space", "names", true, 0, 0, 0},
    {"CA name moved from PrintableString to UTF8String", "n-utf8", "names", true, 0, 0, 0},
    {"Cyrillic CA name moved from BMPString to UTF8String", "n-cyr", "cyr", true, 0, 0, 0},
    {"revoked on the CRL of the CA's other spelling", "n-revoked", "names", true, CERT_TRUST_IS_REVOKED,
     CRYPT_E_REVOKED, 23},
    {"CA name really different", "n-other", "names", true,
     CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_REVOCATION_STATUS_UNKNOWN, CERT_E_CHAINING, 20},
    {"self-issued end certificate", "n-self", "same", true, 0, 0, 0},
};

class ChainNames : public ::testing::TestWithParam<const char*> {};

TEST_P(ChainNames, VerdictsOnPoliciesAndNames) {
    const std::string kind = GetParam();
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        VskTest::TestRoot root;
        install("ROOT", readBytes(kind, "root.der"), false);
        install("CA", readBytes(kind, std::string(row.ca) + ".der"), false);
        std::string crlArguments;
        if (row.revocation) {
            for (const std::string& crl : {std::string("root"), std::string(row.ca)}) {
                install("CA", readBytes(kind, crl + ".crl.der"), true);
                crlArguments += " -CRLfile " + crl + ".crl";
            }
            crlArguments += " -crl_check_all";
        }

        const Bytes leaf = readBytes(kind, std::string(row.leaf) + ".der");
        CoreFixtures::Cert cert(leaf);
        ASSERT_NE(cert.p, nullptr);
        CERT_CHAIN_PARA para{};
        para.cbSize = sizeof para;
        para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        ASSERT_TRUE(CertGetCertificateChain(nullptr, cert.p, nullptr, nullptr, &para,
                                            row.revocation ? kRevocation : 0, nullptr, &chain))
            << GetLastError();
        EXPECT_EQ(chain->TrustStatus.dwErrorStatus, row.errors);
        if (!(row.errors & CERT_TRUST_IS_PARTIAL_CHAIN)) {
            EXPECT_EQ(chain->rgpChain[0]->cElement, 3u);
        }
        for (LPCSTR oid : {CERT_CHAIN_POLICY_BASE, CPCERT_CHAIN_POLICY_SIGNATURE}) {
            CERT_CHAIN_POLICY_PARA policyPara{sizeof policyPara, 0x10000, nullptr};
            CPSIGNATURE_EXTRA_CERT_CHAIN_POLICY_STATUS extra{sizeof extra, 0xFFFFFFFF, nullptr};
            CERT_CHAIN_POLICY_STATUS status{sizeof status, 0xFFFFFFFF, -2, -2, &extra};
            EXPECT_TRUE(CertVerifyCertificateChainPolicy(oid, chain, &policyPara, &status));
            EXPECT_EQ(status.dwError, row.policyError);
        }
        CertFreeCertificateChain(chain);

        // The peer; for the policy rows with any-policy as its initial set and an explicit policy
        // required of the path.
        const std::string ca = row.ca;
        const std::string arguments = "-CAfile root.pem -untrusted " + ca + ".pem" + crlArguments +
                                      (ca == "policy" ? " -policy anyPolicy -explicit_policy " : " ") +
                                      row.leaf + ".pem";
        EXPECT_EQ(opensslVerify(kind, arguments), row.openssl);
    }
}

// The CRL entry of a certificate whose issuer's name the CRL spells otherwise is found, as the chain
// finds it: the program's CRL install warns of a revoked certificate through this look-up.
TEST_P(ChainNames, CrlEntryFoundUnderTheIssuersOtherSpelling) {
    const std::string kind = GetParam();
    const Bytes crlDer = readBytes(kind, "names.crl.der");
    PCCRL_CONTEXT crl =
        CertCreateCRLContext(X509_ASN_ENCODING, crlDer.data(), static_cast<DWORD>(crlDer.size()));
    ASSERT_NE(crl, nullptr);
    for (const auto& [leaf, listed] :
         {std::pair{"n-revoked", true}, std::pair{"n-case", false}, std::pair{"n-other", false}}) {
        SCOPED_TRACE(leaf);
        CoreFixtures::Cert cert(readBytes(kind, std::string(leaf) + ".der"));
        ASSERT_NE(cert.p, nullptr);
        PCRL_ENTRY entry = nullptr;
        ASSERT_TRUE(CertFindCertificateInCRL(cert.p, crl, 0, nullptr, &entry));
        EXPECT_EQ(entry != nullptr, listed);
    }
    CertFreeCRLContext(crl);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ChainNames, ::testing::ValuesIn(kKinds));

// ---- Name keys ------------------------------------------------------------------------------------------

// One attribute of a name: type, value (UTF-8), string type, and whether it joins the previous RDN.
struct Attribute {
    const char* type;
    const char* value;
    int stringType;
    bool sameRdn = false;
};

Bytes nameDer(const std::vector<Attribute>& attributes) {
    X509_NAME* name = X509_NAME_new();
    for (const Attribute& a : attributes) {
        // The value goes in as the string type's own encoding.
        ASN1_STRING* value = ASN1_STRING_type_new(a.stringType);
        ASN1_mbstring_copy(&value, reinterpret_cast<const unsigned char*>(a.value), -1, MBSTRING_UTF8,
                           ASN1_tag2bit(a.stringType));
        X509_NAME_ENTRY* entry =
            X509_NAME_ENTRY_create_by_txt(nullptr, a.type, a.stringType, value->data, value->length);
        X509_NAME_add_entry(name, entry, -1, a.sameRdn ? -1 : 0);
        X509_NAME_ENTRY_free(entry);
        ASN1_STRING_free(value);
    }
    unsigned char* der = nullptr;
    const int size = i2d_X509_NAME(name, &der);
    X509_NAME_free(name);
    Bytes out(der, der + std::max(size, 0));
    OPENSSL_free(der);
    return out;
}

// "Тест" and "тест" in UTF-8 (this file's literals are in another code page).
const char* const kCyrUpper = "\xD0\xA2\xD0\xB5\xD1\x81\xD1\x82";
const char* const kCyrLower = "\xD1\x82\xD0\xB5\xD1\x81\xD1\x82";

struct NameRow {
    const char* name;
    std::vector<Attribute> a, b;
    bool same;
    bool bSetReversed = false;  // b's first RDN written with its two attributes in the other order
};

// OpenSSL writes the attributes of an RDN in DER order; a name from elsewhere may not. Swaps the two
// attributes of the first RDN (short lengths only).
Bytes reverseFirstSet(const Bytes& der) {
    if (der.size() < 4 || der[0] != 0x30 || der[2] != 0x31 || der[1] >= 0x80 || der[3] >= 0x80) return der;
    const size_t setStart = 4, setEnd = 4 + der[3];
    const size_t firstEnd = setStart + 2 + der[setStart + 1];
    if (firstEnd >= setEnd) return der;
    Bytes out(der.begin(), der.begin() + setStart);
    out.insert(out.end(), der.begin() + firstEnd, der.begin() + setEnd);
    out.insert(out.end(), der.begin() + setStart, der.begin() + firstEnd);
    out.insert(out.end(), der.begin() + setEnd, der.end());
    return out;
}

const NameRow kNameRows[] = {
    {"letter case and string type",
     {{"CN", "Test CA", V_ASN1_PRINTABLESTRING}, {"O", "Org", V_ASN1_PRINTABLESTRING}},
     {{"CN", "TEST ca", V_ASN1_UTF8STRING}, {"O", "org", V_ASN1_UTF8STRING}},
     true},
    {"white space at the ends and inside",
     {{"CN", "Test CA", V_ASN1_UTF8STRING}},
     {{"CN", " \tTest \r\n  CA  ", V_ASN1_UTF8STRING}},
     true},
    {"BMPString and UTF8String",
     {{"CN", kCyrUpper, V_ASN1_BMPSTRING}},
     {{"CN", kCyrUpper, V_ASN1_UTF8STRING}},
     true},
    {"IA5String and UTF8String",
     {{"emailAddress", "CA@Example.ru", V_ASN1_IA5STRING}},
     {{"emailAddress", "ca@example.ru", V_ASN1_UTF8STRING}},
     true},
    {"attributes of one RDN in another order",
     {{"CN", "Test", V_ASN1_UTF8STRING}, {"O", "Org", V_ASN1_UTF8STRING, true}},
     {{"CN", "Test", V_ASN1_UTF8STRING}, {"O", "Org", V_ASN1_UTF8STRING, true}},
     true,
     true},
    {"RDNs in another order",
     {{"CN", "Test", V_ASN1_UTF8STRING}, {"O", "Org", V_ASN1_UTF8STRING}},
     {{"O", "Org", V_ASN1_UTF8STRING}, {"CN", "Test", V_ASN1_UTF8STRING}},
     false},
    {"one RDN or two",
     {{"CN", "Test", V_ASN1_UTF8STRING}, {"O", "Org", V_ASN1_UTF8STRING, true}},
     {{"CN", "Test", V_ASN1_UTF8STRING}, {"O", "Org", V_ASN1_UTF8STRING}},
     false},
    {"another attribute type", {{"O", "Org", V_ASN1_UTF8STRING}}, {{"OU", "Org", V_ASN1_UTF8STRING}}, false},
    {"a space removed inside",
     {{"CN", "Test CA", V_ASN1_UTF8STRING}},
     {{"CN", "TestCA", V_ASN1_UTF8STRING}},
     false},
    // Only ASCII letters are folded, as OpenSSL folds them.
    {"Cyrillic letter case",
     {{"CN", kCyrUpper, V_ASN1_UTF8STRING}},
     {{"CN", kCyrLower, V_ASN1_UTF8STRING}},
     false},
};

TEST(ChainNameKeys, SameNamesAsOpenSslSeesThem) {
    for (const NameRow& row : kNameRows) {
        SCOPED_TRACE(row.name);
        Bytes a = nameDer(row.a), b = nameDer(row.b);
        if (row.bSetReversed) b = reverseFirstSet(b);
        ASSERT_FALSE(a.empty());
        ASSERT_FALSE(b.empty());
        EXPECT_NE(a, b);
        const CERT_NAME_BLOB blobA{static_cast<DWORD>(a.size()), a.data()};
        const CERT_NAME_BLOB blobB{static_cast<DWORD>(b.size()), b.data()};
        EXPECT_EQ(vsk::cert::NameKey(blobA) == vsk::cert::NameKey(blobB), row.same);

        // The peer: OpenSSL's comparison of the same names.
        const unsigned char* p = a.data();
        X509_NAME* x = d2i_X509_NAME(nullptr, &p, static_cast<long>(a.size()));
        p = b.data();
        X509_NAME* y = d2i_X509_NAME(nullptr, &p, static_cast<long>(b.size()));
        ASSERT_TRUE(x && y);
        EXPECT_EQ(X509_NAME_cmp(x, y) == 0, row.same);
        X509_NAME_free(x);
        X509_NAME_free(y);
    }
}

TEST(ChainNameKeys, UnreadableNamesKeyByTheirBytes) {
    // A name cut short, and its readable whole: different keys, each stable.
    Bytes whole = nameDer({{"CN", "Test", V_ASN1_UTF8STRING}});
    Bytes cut(whole.begin(), whole.end() - 1);
    const CERT_NAME_BLOB wholeBlob{static_cast<DWORD>(whole.size()), whole.data()};
    const CERT_NAME_BLOB cutBlob{static_cast<DWORD>(cut.size()), cut.data()};
    EXPECT_EQ(vsk::cert::NameKey(cutBlob), vsk::cert::NameKey(cutBlob));
    EXPECT_NE(vsk::cert::NameKey(cutBlob), vsk::cert::NameKey(wholeBlob));
    const CERT_NAME_BLOB empty{0, nullptr};
    EXPECT_NE(vsk::cert::NameKey(empty), vsk::cert::NameKey(cutBlob));
}

}  // namespace
