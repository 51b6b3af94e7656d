// CRLs of one issuer with different scopes in one store: "add newer" replaces a CRL only by a later
// issue of the same list (issuer, issuing distribution point, base or delta), so installing one CRL
// never drops another that a certificate's verdict depends on. Made at test time with openssl (RSA).
#include <gtest/gtest.h>
#include <vsk/platform/kernel.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "coreFixtures.h"
#include "testSupport.h"

namespace {

using Bytes = std::vector<BYTE>;
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// root, inter (in the user's CA store) and leaf "revoked" of inter, whose distribution point is
// full.crl. inter's CRLs: full (no scope, lists revoked, an hour old), dp and dp-later (the scope
// of distribution point other.crl, empty, half an hour old and now), dp2 (distribution point
// other2.crl, now).
const char* const kScript = R"SH(set -e
cd "$1"
q() { out=$("$@" 2>&1) || { echo "failed: $* : $out" >&2; exit 1; }; }
when() { date -u -d "$1" +%Y%m%d%H%M%SZ; }
URL=http://127.0.0.1:1
cat > ext.cnf <<EOC
[req]
distinguished_name = dn
x509_extensions = ca_ext
[dn]
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[leaf_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
authorityKeyIdentifier = keyid
crlDistributionPoints = URI:$URL/full.crl
[full]
[dp]
issuingDistributionPoint = critical,@dp_name
[dp_name]
fullname = URI:$URL/other.crl
[dp2]
issuingDistributionPoint = critical,@dp2_name
[dp2_name]
fullname = URI:$URL/other2.crl
EOC
q openssl req -x509 -new -config ext.cnf -newkey rsa:2048 -nodes -keyout root.key -subj "/CN=CRL Scope Root" -days 3650 -out root.pem
q openssl req -new -config ext.cnf -newkey rsa:2048 -nodes -keyout inter.key -subj "/CN=CRL Scope CA" -out inter.csr
q openssl x509 -req -in inter.csr -CA root.pem -CAkey root.key -set_serial 2 -extfile ext.cnf -extensions ca_ext -days 365 -out inter.pem
q openssl req -new -config ext.cnf -newkey rsa:2048 -nodes -keyout revoked.key -subj "/CN=Revoked leaf" -out revoked.csr
q openssl x509 -req -in revoked.csr -CA inter.pem -CAkey inter.key -set_serial 77 -extfile ext.cnf -extensions leaf_ext -days 365 -out revoked.pem
mkdir -p db; : > db/index.txt; echo 01 > db/crlnumber
printf '[ca]\ndefault_ca = d\n[d]\ndatabase = db/index.txt\ncrlnumber = db/crlnumber\ncertificate = inter.pem\nprivate_key = inter.key\ndefault_md = sha256\n' > ca.cnf
cat ext.cnf >> ca.cnf
# gen <out> <extensions> <thisUpdate>
gen() { q openssl ca -config ca.cnf -gencrl -crlexts $2 -crl_lastupdate $(when "$3") -crl_nextupdate $(when '+30 days') -out $1.crl; }
gen dp dp '-30 minutes'
gen dp-later dp '-1 minute'
gen dp2 dp2 '-1 minute'
q openssl ca -config ca.cnf -revoke revoked.pem -crl_reason keyCompromise
gen full full '-1 hour'
for f in *.pem; do q openssl x509 -in $f -outform DER -out ${f%.pem}.der; done
for f in *.crl; do q openssl crl -in $f -outform DER -out $f.der; done
)SH";

std::string fixtureRoot() {
    static std::once_flag once;
    static std::string folder;
    std::call_once(once, [] {
        folder = VskTest::TempDir() + "/crl-store-fixtures";
        std::filesystem::create_directories(folder);
        { std::ofstream(folder + "/gen.sh") << kScript; }
        const std::string command =
            "bash '" + folder + "/gen.sh' '" + folder + "' && test -s '" + folder + "/full.crl.der'";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("CRL fixtures not made");
    });
    return folder;
}

Bytes fixture(const std::string& file) {
    const std::string s = CoreFixtures::ReadFile(fixtureRoot() + "/" + file);
    if (s.empty()) throw std::runtime_error("fixture missing: " + file);
    return Bytes(s.begin(), s.end());
}

Bytes crl(const std::string& name) {
    return fixture(name + ".crl.der");
}

// The fixture names of the store's CRLs, sorted.
std::vector<std::string> crlsIn(HCERTSTORE store) {
    std::vector<std::string> out;
    PCCRL_CONTEXT c = nullptr;
    while ((c = CertEnumCRLsInStore(store, c))) {
        const Bytes der(c->pbCrlEncoded, c->pbCrlEncoded + c->cbCrlEncoded);
        std::string name = "unknown";
        for (const char* known : {"full", "dp", "dp-later", "dp2"})
            if (crl(known) == der) name = known;
        out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

BOOL addNewer(HCERTSTORE store, const Bytes& der) {
    PCCRL_CONTEXT context = CertCreateCRLContext(kEncoding, der.data(), static_cast<DWORD>(der.size()));
    EXPECT_NE(context, nullptr);
    SetLastError(0);
    const BOOL ok = CertAddCRLContextToStore(store, context, CERT_STORE_ADD_NEWER, nullptr);
    const DWORD error = GetLastError();
    CertFreeCRLContext(context);
    SetLastError(error);
    return ok;
}

struct ScopeRow {
    const char* name;
    const char* first;
    const char* second;
    BOOL added;
    std::vector<const char*> kept;
};

const ScopeRow kScopeRows[] = {
    {"a later CRL of another scope beside the full one", "full", "dp", TRUE, {"full", "dp"}},
    {"an earlier full CRL beside one of another scope", "dp", "full", TRUE, {"full", "dp"}},
    {"two distribution points", "dp", "dp2", TRUE, {"dp", "dp2"}},
    {"a later issue of the same scope replaces it", "dp", "dp-later", TRUE, {"dp-later"}},
    {"an earlier issue of the same scope is refused", "dp-later", "dp", FALSE, {"dp-later"}},
};

TEST(CrlStore, AddNewerReplacesOnlyTheSameList) {
    for (const ScopeRow& row : kScopeRows) {
        SCOPED_TRACE(row.name);
        CoreFixtures::Store store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
        ASSERT_TRUE(addNewer(store.h, crl(row.first)));
        EXPECT_EQ(addNewer(store.h, crl(row.second)), row.added);
        if (!row.added) {
            EXPECT_EQ(GetLastError(), CRYPT_E_EXISTS);
        }
        std::vector<std::string> expected(row.kept.begin(), row.kept.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(crlsIn(store.h), expected);
    }
}

// What `openssl verify` says: 0 for OK, else the error number of its first complaint.
int opensslVerify(const std::string& arguments) {
    return CoreFixtures::OpensslVerify(fixtureRoot(), arguments);
}

CoreFixtures::Store userStore(const char16_t* name) {
    return CoreFixtures::Store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                             CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG,
                                             name));
}

// The way the program installs a downloaded CRL (into the user's CA store with "add newer"): a CRL of
// another scope installed after the one that revokes a certificate, or before it, leaves the
// certificate revoked.
TEST(CrlStore, InstallingAnotherScopeKeepsTheRevocation) {
    for (const bool fullFirst : {true, false}) {
        SCOPED_TRACE(fullFirst ? "full CRL installed first" : "full CRL installed last");
        VskTest::TestRoot root;
        {
            CoreFixtures::Store rootStore(userStore(u"ROOT"));
            const Bytes der = fixture("root.der");
            ASSERT_TRUE(CertAddEncodedCertificateToStore(rootStore.h, kEncoding, der.data(),
                                                         static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW,
                                                         nullptr));
        }
        CoreFixtures::Store ca(userStore(u"CA"));
        ASSERT_NE(ca.h, nullptr);
        const Bytes inter = fixture("inter.der");
        ASSERT_TRUE(CertAddEncodedCertificateToStore(
            ca.h, kEncoding, inter.data(), static_cast<DWORD>(inter.size()), CERT_STORE_ADD_NEW, nullptr));
        for (const char* name :
             fullFirst ? std::vector<const char*>{"full", "dp"} : std::vector<const char*>{"dp", "full"}) {
            EXPECT_TRUE(addNewer(ca.h, crl(name))) << name << ": " << GetLastError();
        }
        EXPECT_EQ(crlsIn(ca.h), (std::vector<std::string>{"dp", "full"}));

        CoreFixtures::Cert leaf(fixture("revoked.der"));
        CERT_CHAIN_PARA para{};
        para.cbSize = sizeof para;
        para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        ASSERT_TRUE(CertGetCertificateChain(
            nullptr, leaf.p, nullptr, nullptr, &para,
            CERT_CHAIN_REVOCATION_CHECK_END_CERT | CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY, nullptr, &chain));
        EXPECT_EQ(chain->TrustStatus.dwErrorStatus, CERT_TRUST_IS_REVOKED);
        CERT_CHAIN_POLICY_PARA policyPara{sizeof policyPara, 0, nullptr};
        CERT_CHAIN_POLICY_STATUS status{sizeof status, 0, -1, -1, nullptr};
        EXPECT_TRUE(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, chain, &policyPara, &status));
        EXPECT_EQ(status.dwError, static_cast<DWORD>(CRYPT_E_REVOKED));
        CertFreeCertificateChain(chain);
    }
    // The peer, given both CRLs: revoked (23).
    EXPECT_EQ(
        opensslVerify(
            "-CAfile root.pem -untrusted inter.pem -CRLfile full.crl -CRLfile dp.crl -crl_check revoked.pem"),
        23);
}

}  // namespace
