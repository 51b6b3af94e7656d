/*
 * Builds the shared certificate and CRL fixtures once per process by writing a shell script into a
 * temporary folder, running it with openssl, and loading its DER outputs into the Set that Get
 * returns. Leaves signs extra leaves with the same CA key and CSR, so it calls Get first to make
 * sure those files exist. OpensslVerify reduces the output of `openssl verify` to a single error
 * number. The remaining helpers wrap CryptoAPI calls: a context from bytes, the SHA-1 thumbprint,
 * a blob copy and a store count.
 */
#include "coreFixtures.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace CoreFixtures {

namespace {

// With set -e, the first failing openssl command stops the script, so a missing GOST engine makes
// run throw. leaf.pem and leaf2.pem come from the same CSR and serial under different CAs.
// leaf.pem is revoked before the CRLs are generated, so all three list it. The delta section marks
// delta.pem as a delta CRL.
const char* const kScript = R"(set -e
cd "$1"
q() { "$@" >/dev/null 2>&1; }
q openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -subj "/CN=Core Test CA/O=Kestrovan" -days 3650 -set_serial 1 -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign -out ca.pem
q openssl req -x509 -newkey rsa:2048 -nodes -keyout ca2.key -subj "/CN=Other CA" -days 3650 -set_serial 2 -out ca2.pem
q openssl req -new -newkey rsa:2048 -nodes -keyout leaf.key -subj "/CN=Leaf/O=Kestrovan" -out leaf.csr
q openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -set_serial 0x1234 -days 365 -out leaf.pem
q openssl x509 -req -in leaf.csr -CA ca2.pem -CAkey ca2.key -set_serial 0x1234 -days 365 -out leaf2.pem
q openssl req -engine gost -x509 -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout g256.key -subj "/CN=GOST 256" -md_gost12_256 -days 365 -out g256.pem
q openssl req -engine gost -x509 -newkey gost2012_512 -pkeyopt paramset:A -nodes -keyout g512.key -subj "/CN=GOST 512" -md_gost12_512 -days 365 -out g512.pem
mkdir -p db; : > db/index.txt; echo 01 > db/crlnumber
cat > ca.cnf <<EOC
[ca]
default_ca = d
[d]
database = db/index.txt
crlnumber = db/crlnumber
default_md = sha256
certificate = ca.pem
private_key = ca.key
[delta]
2.5.29.27 = critical,DER:02:01:01
EOC
q openssl ca -config ca.cnf -revoke leaf.pem
q openssl ca -config ca.cnf -gencrl -crl_lastupdate 20250101000000Z -crl_nextupdate 20350101000000Z -out crl1.pem
q openssl ca -config ca.cnf -gencrl -crl_lastupdate 20250201000000Z -crl_nextupdate 20350101000000Z -out crl2.pem
q openssl ca -config ca.cnf -gencrl -crl_lastupdate 20250301000000Z -crl_nextupdate 20350101000000Z -crlexts delta -out delta.pem
for f in ca ca2 leaf leaf2 g256 g512; do openssl x509 -in $f.pem -outform DER -out $f.der; done
for f in crl1 crl2 delta; do openssl crl -in $f.pem -outform DER -out $f.der; done
)";

// A throw inside Get's call_once leaves the flag unset, so a later Get tries the whole generation
// again.
void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("fixture command failed: " + command);
}

// ReadFile gives an empty string for a file it cannot open, so an empty result counts as missing.
Bytes readDer(const std::string& path) {
    const std::string s = ReadFile(path);
    if (s.empty()) throw std::runtime_error("fixture missing: " + path);
    return Bytes(s.begin(), s.end());
}

// An unset or empty TMPDIR falls back to /tmp; TMPDIR=/var/t gives /var/t/certcore-fixtures.
std::string fixtureDir() {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/certcore-fixtures";
}

}  // namespace

// A file that cannot be opened yields an empty string, not an error.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

int OpensslVerify(const std::string& folder, const std::string& arguments) {
    // The arguments are not quoted here, so callers quote their own paths. stderr is merged
    // because verify prints its complaints there.
    const std::string command = "cd '" + folder + "' && openssl verify -no-CApath " + arguments + " 2>&1";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
        pclose(pipe);
    }
    // An "error " whose digits are not followed by " at " is skipped, and the search resumes one
    // character further on.
    for (size_t at = output.find("error "); at != std::string::npos; at = output.find("error ", at + 1)) {
        const size_t digits = at + 6;
        size_t end = digits;
        while (end < output.size() && std::isdigit(static_cast<unsigned char>(output[end]))) ++end;
        if (end > digits && output.compare(end, 4, " at ") == 0)
            return std::stoi(output.substr(digits, end - digits));
    }
    // A failed popen leaves the output empty, which gives -1 and a test failure.
    if (output.find(": OK") != std::string::npos) return 0;
    ADD_FAILURE() << "openssl verify said: " << output;
    return -1;
}

const Set& Get() {
    static std::once_flag once;
    static Set set;
    // Concurrent first callers block until the single generation finishes.
    std::call_once(once, [] {
        set.dir = fixtureDir();
        std::filesystem::create_directories(set.dir);
        { std::ofstream(set.dir + "/gen.sh") << kScript; }
        run("bash '" + set.dir + "/gen.sh' '" + set.dir + "'");
        set.ca = readDer(set.dir + "/ca.der");
        set.otherCa = readDer(set.dir + "/ca2.der");
        set.leaf = readDer(set.dir + "/leaf.der");
        set.leafOther = readDer(set.dir + "/leaf2.der");
        set.gost256 = readDer(set.dir + "/g256.der");
        set.gost512 = readDer(set.dir + "/g512.der");
        set.crl1 = readDer(set.dir + "/crl1.der");
        set.crl2 = readDer(set.dir + "/crl2.der");
        set.delta = readDer(set.dir + "/delta.der");
    });
    return set;
}

std::vector<Bytes> Leaves(int first, int count) {
    const Set& s = Get();
    std::ostringstream script;
    // first=5, count=3 runs seq 5 7 and writes many-5.der to many-7.der. With count 0, seq prints
    // nothing and the result is empty. `|| exit 1` stands in for set -e, which this command lacks.
    script << "cd '" << s.dir << "' && for i in $(seq " << first << " " << first + count - 1 << "); do "
           << "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -set_serial $i -days 365 -outform DER "
           << "-out many-$i.der >/dev/null 2>&1 || exit 1; done";
    run(script.str());
    std::vector<Bytes> out;
    for (int i = first; i < first + count; ++i)
        out.push_back(readDer(s.dir + "/many-" + std::to_string(i) + ".der"));
    return out;
}

// Undecodable bytes leave p null.
Cert::Cert(const Bytes& der)
    : p(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                     static_cast<DWORD>(der.size()))) {}

Bytes Thumbprint(PCCERT_CONTEXT cert) {
    // 20 bytes is the SHA-1 length; the function returns an empty vector if the property cannot be
    // read.
    Bytes out(20);
    DWORD size = 20;
    if (!CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, out.data(), &size)) return {};
    return out;
}

Bytes Blob(const CRYPT_DATA_BLOB& b) {
    return Bytes(b.pbData, b.pbData + b.cbData);
}

int CountCertificates(HCERTSTORE store) {
    int n = 0;
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(store, c))) ++n;
    return n;
}

}  // namespace CoreFixtures
