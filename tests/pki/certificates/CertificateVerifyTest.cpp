// Certificate verification as the program shows it: statuses and their texts for chains made by
// openssl (a GOST root in ROOT, certificates it issued, a CRL in CA) under the revocation settings
// that matter, and the CRL download from the distribution points of a local server.
#include "certificateFixtures.h"
#include "httpTestServer.h"
#include "testSupport.h"

#include <vsk/pki/Certificate.h>
#include <vsk/pki/Crl.h>
#include <vsk/pki/CryptError.h>
#include <vsk/pki/Settings.h>
#include <vsk/platform/cert.h>
#include <vsk/platform/registry.h>
#include <vsk/utils/proxySettings.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace Vsk::Utils;
using namespace Vsk::PKI;

namespace {

// Builds a throwaway GOST CA with openssl shell commands (TestCa), loads the resulting PEM files
// into CCertificate, puts roots and CRLs into the current user's system stores, and checks the
// status numbers Verify returns under pairs of revocation flag and mode. The download tests use
// local servers as CRL distribution points: a plain HTTP server, a proxy, and NoAnswerServer,
// which never replies. They check what DownloadCRL returns, or the text and number of the CError
// it throws. Store contents build up within a test, so each status depends on what earlier steps
// added. Every path is passed through sh before it is spliced into a command line.
std::string sh(const std::filesystem::path& path) {
    return CertFixture::quote(path.string());
}

// A GOST root and what it issues, made with openssl ca in a folder of its own.
class TestCa {
public:
    // Sets up what openssl ca reads: an empty index.txt database, serials counting from 1000, CRL
    // numbers from 01, and a config whose [leaf] section makes issued certificates non-CA. It then
    // makes a self-signed root named "<name>-root", valid for 60 days.
    explicit TestCa(const std::string& name) : m_dir(CertFixture::folder() / name) {
        std::filesystem::create_directories(m_dir);
        std::ofstream(m_dir / "index.txt").close();
        std::ofstream(m_dir / "serial") << "1000\n";
        std::ofstream(m_dir / "crlnumber") << "01\n";
        std::ofstream(m_dir / "ca.cnf")
            << "[ca]\ndefault_ca=d\n[d]\ndir=" << m_dir.string()
            << "\ndatabase=$dir/index.txt\nserial=$dir/serial\ncrlnumber=$dir/crlnumber\n"
               "new_certs_dir=$dir\ndefault_md=md_gost12_256\ndefault_days=30\n"
               "default_crl_days=7\npolicy=p\nunique_subject=no\n[p]\n"
               "commonName=supplied\n[leaf]\nbasicConstraints=CA:FALSE\n";
        run("openssl req -x509 -engine gost -newkey gost2012_256 -pkeyopt paramset:A -nodes -days 60 "
            "-keyout " +
            sh(m_dir / "root.key") + " -out " + sh(m_dir / "root.pem") + " -subj /CN=" + name + "-root");
    }

    // A leaf issued by the root; `extra` is more openssl ca arguments (dates), `extensions` the lines of
    // its extension section.
    std::filesystem::path issue(const std::string& name, const std::string& extra = {},
                                const std::string& extensions = {}) {
        // Each call with extensions appends a new section named ext_<name> to ca.cnf, so names
        // must differ within one CA. Without extensions the shared [leaf] section is used.
        std::string section = "leaf";
        if (!extensions.empty()) {
            section = "ext_" + name;
            std::ofstream(m_dir / "ca.cnf", std::ios::app) << "[" << section << "]\n" << extensions << "\n";
        }
        run("openssl req -new -engine gost -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout " +
            sh(m_dir / (name + ".key")) + " -out " + sh(m_dir / (name + ".csr")) + " -subj /CN=" + name);
        // `extra` comes last, so options such as -startdate and -enddate replace the config's
        // default_days=30 for this certificate.
        run("openssl ca -batch -engine gost -notext -config " + sh(m_dir / "ca.cnf") + " -extensions " +
            section + " -cert " + sh(m_dir / "root.pem") + " -keyfile " + sh(m_dir / "root.key") + " -in " +
            sh(m_dir / (name + ".csr")) + " -out " + sh(m_dir / (name + ".pem")) + " " + extra);
        return m_dir / (name + ".pem");
    }

    // Only marks the certificate revoked in index.txt. It shows up only in CRLs made by a later
    // crl() call, which is why the tests revoke first.
    void revoke(const std::filesystem::path& pem) {
        run("openssl ca -engine gost -config " + sh(m_dir / "ca.cnf") + " -cert " + sh(m_dir / "root.pem") +
            " -keyfile " + sh(m_dir / "root.key") + " -revoke " + sh(pem));
    }

    // Generates a PEM CRL from the current index.txt, then converts it to DER. The DER path is
    // returned because addToStore passes CRL bytes on unparsed.
    std::filesystem::path crl() {
        run("openssl ca -engine gost -gencrl -config " + sh(m_dir / "ca.cnf") + " -cert " +
            sh(m_dir / "root.pem") + " -keyfile " + sh(m_dir / "root.key") + " -out " +
            sh(m_dir / "crl.pem"));
        run("openssl crl -in " + sh(m_dir / "crl.pem") + " -outform DER -out " + sh(m_dir / "crl.der"));
        return m_dir / "crl.der";
    }

    std::filesystem::path root() const { return m_dir / "root.pem"; }

private:
    // Runs the command in a subshell with all output discarded. A failure is only a nonfatal
    // expectation that reports the command, so the test goes on and later steps may fail too.
    static void run(const std::string& command) {
        bool ok = false;
        CertFixture::run("(" + command + ") >/dev/null 2>&1", &ok);
        EXPECT_TRUE(ok) << command;
    }

    std::filesystem::path m_dir;
};

// Reads the PEM file's bytes and parses them into a CCertificate.
CCertificate load(const std::filesystem::path& pem) {
    CCertificate certificate(true);
    certificate.LoadFromBlob(CertFixture::readFile(pem));
    return certificate;
}

// Opens the current user's system store by name, for example u"CA" or u"ROOT". Certificates are
// parsed first so that only their DER encoding goes in, while CRL bytes must already be DER.
// Because of CERT_STORE_ADD_REPLACE_EXISTING, adding the same item again does not fail. ASSERT_NE
// returns from this function early if the store cannot be opened.
void addToStore(const char16_t* store, const CDataBlob& bytes, bool crl = false) {
    HCERTSTORE h = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, store);
    ASSERT_NE(h, nullptr);
    CDataBlob der = bytes;
    // PEM files: the DER inside.
    if (!crl) {
        CCertificate c(true);
        c.LoadFromBlob(bytes);
        // Copies the encoded bytes out of the parsed context before `c` goes out of scope.
        der = CDataBlob(c.get_CertContext()->pbCertEncoded,
                        static_cast<size_t>(c.get_CertContext()->cbCertEncoded), true)
                  .clone();
    }
    if (crl)
        EXPECT_TRUE(CertAddEncodedCRLToStore(h, X509_ASN_ENCODING, der.getData(),
                                             static_cast<DWORD>(der.getSize()),
                                             CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    else
        EXPECT_TRUE(CertAddEncodedCertificateToStore(h, X509_ASN_ENCODING, der.getData(),
                                                     static_cast<DWORD>(der.getSize()),
                                                     CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    CertCloseStore(h, 0);
}

// Revocation flag and mode are taken as plain ints; the tests below use values 1 to 3 for each.
CCertVerifySettings settings(int flag, int mode) {
    CCertVerifySettings s;
    s.put_RevocationFlag(flag);
    s.put_RevocationMode(mode);
    return s;
}

// The library's status text is narrow and is decoded as code page 1251 to compare against UTF-16
// literals.
std::u16string statusText(DWORD status) {
    return CWString(getVerifyStatusText(status), static_cast<size_t>(-1), 1251).toU16();
}

}  // namespace

// Besides the known statuses, some unmapped numbers (109, 111, 121, 5) must all fall back to the
// same "unknown status" text.
TEST(CertificateVerifyTest, StatusTexts) {
    const struct {
        DWORD status;
        const char16_t* text;
    } rows[] = {
        {0, u"Ошибок не найдено."},
        {1, u"Подпись неверна"},
        {101, u"У данного сертификата или у сертификата из цепочки доверия истёк срок действия."},
        {103, u"Данный сертификат или один из сертификатов цепочки доверия был отозван."},
        {120, u"Неполная цепочка доверия сертификатов."},
        {199, u"Неизвестная ошибка при проверке сертификата"},
        {200, u"На подпись не получен штамп времени"},
        {109, u"Неизвестный статус."},
        {111, u"Неизвестный статус."},
        {121, u"Неизвестный статус."},
        {5, u"Неизвестный статус."},
    };
    for (const auto& row : rows) EXPECT_EQ(statusText(row.status), row.text) << row.status;
    // statusToTrustError maps a known status to its trust error bit, gives all ones for an
    // unmapped status, and a value with no text of its own gives an empty string.
    EXPECT_EQ(statusToTrustError(116), 0x1000000u);
    EXPECT_EQ(statusToTrustError(109), static_cast<DWORD>(-1));
    EXPECT_EQ(std::string(getChainTrustErrorText(0x3)), "");
}

TEST(CertificateVerifyTest, StatusesOfChainsUnderTheRevocationSettings) {
    TestCa ca("verify-ca");
    const auto good = ca.issue("good");
    const auto expired = ca.issue("expired", "-startdate 20200101000000Z -enddate 20210101000000Z");
    const auto revoked = ca.issue("revoked");
    ca.revoke(revoked);
    const auto crl = ca.crl();

    // Without the root anywhere the chain is not complete; in CA only it is not trusted.
    EXPECT_EQ(load(good).Verify(settings(2, 1)), 120u);
    addToStore(u"CA", CertFixture::readFile(ca.root()));
    // The order matters: the 120 check needs the root to be in no store yet, and this one needs it
    // to be in CA alone.
    EXPECT_EQ(load(good).Verify(settings(2, 1)), 106u);

    addToStore(u"ROOT", CertFixture::readFile(ca.root()));
    // No CRL yet: mode 1 ("do not check revocation") asks nothing of revocation, mode 3 cannot tell.
    EXPECT_EQ(load(good).Verify(settings(1, 1)), 0u);
    EXPECT_EQ(load(good).Verify(settings(2, 3)), 107u);
    // The revoked certificate still passes here because no CRL has been stored yet and mode 1 is
    // used.
    EXPECT_EQ(load(revoked).Verify(settings(3, 1)), 0u);

    // The CRL goes into the CA store as DER. From here on, revocation checks with mode 3 can find
    // it.
    addToStore(u"CA", CertFixture::readFile(crl), true);
    const struct {
        const char* name;
        std::filesystem::path pem;
        int flag, mode;
        DWORD status;
    } rows[] = {
        {"good, defaults", good, 2, 3, 0},
        {"good, whole chain from stores and network", good, 3, 2, 0},
        {"expired", expired, 2, 3, 101},
        {"revoked, end certificate", revoked, 1, 3, 103},
        {"revoked, chain without root", revoked, 2, 3, 103},
        {"revoked, revocation not checked", revoked, 2, 1, 0},
    };
    // SCOPED_TRACE tags each failure with the row name.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(load(row.pem).Verify(settings(row.flag, row.mode)), row.status);
    }
    // A given time: the good certificate did not exist yet in 2020.
    const FILETIME then = CertFixture::opensslTime("Jun  1 00:00:00 2020 GMT");
    CCertVerifySettings noRevocation = settings(2, 1);
    EXPECT_EQ(CCertificate::VerifyCertificate(load(good).get_CertContext(), &noRevocation, &then), 101u);
}

// unsetenv changes the whole process, so later tests in the same run also see no proxy variables.
TEST(CertificateVerifyTest, CrlDownloadFromTheDistributionPoints) {
    // The machine's proxy settings must not send loopback requests elsewhere.
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(name);
    auto server = VskTest::HttpTestServer::plain();
    TestCa ca("download-ca");
    const CDataBlob crlBytes = CertFixture::readFile(ca.crl());
    VskTest::HttpTestResponse served;
    served.body.assign(reinterpret_cast<const char*>(crlBytes.getData()), crlBytes.getSize());
    server->setResponse("/ca.crl", served);
    VskTest::HttpTestResponse missing;
    missing.status = 404;
    server->setResponse("/missing.crl", missing);
    const std::string base = "http://" + server->address();
    // Port 1 on loopback is used as an address that refuses connections.
    const std::string closed = "http://127.0.0.1:1/a.crl";

    // The first address cannot be reached; the second serves the CRL.
    CCertificate second = load(ca.issue(
        "second", {},
        "basicConstraints=CA:FALSE\ncrlDistributionPoints=URI:" + closed + ",URI:" + base + "/ca.crl"));
    // The issuer name shows that the CRL came from the second point after the first one failed.
    CCrl crl = second.DownloadCRL(nullptr, nullptr);
    EXPECT_EQ(crl.get_IssuerName().toU16(), u"CN=download-ca-root");

    // Both fail: one error naming each address's failure, numbered.
    CCertificate failing = load(ca.issue(
        "failing", {},
        "basicConstraints=CA:FALSE\ncrlDistributionPoints=URI:" + base + "/missing.crl,URI:" + closed));
    // If DownloadCRL does not throw, text stays empty and every find check below fails.
    std::u16string text;
    try {
        failing.DownloadCRL(nullptr, nullptr);
    } catch (const CError& e) {
        text = e.getText().toU16();
    }
    // The failure message prints the text as UTF-8 (code page 65001) so it can be read in the log.
    EXPECT_NE(text.find(u"1 - "), std::u16string::npos) << CAString(CWString(text.c_str()), 65001).toStd();
    EXPECT_NE(text.find(u"2 - "), std::u16string::npos);
    EXPECT_NE(text.find(u"HTTP Status Code = 404"), std::u16string::npos);
    EXPECT_NE(text.find(u"127.0.0.1:1"), std::u16string::npos);

    // A certificate issued with [leaf], without distribution points. Its error text must start
    // with the message naming the certificate.
    CCertificate none = load(ca.issue("none"));
    text.clear();
    try {
        none.DownloadCRL(nullptr, nullptr);
    } catch (const CError& e) {
        text = e.getText().toU16();
    }
    EXPECT_EQ(text.find(u"CrlDestinationPoints отсутствуют у сертификата \"none\""), 0u)
        << CAString(CWString(text.c_str()), 65001).toStd();
}

// A distribution point that answers 200 with bytes that are no CRL: the download fails with the load's
// step number in getErrorNumber(), not only in its text, also when an earlier address failed otherwise.
TEST(CertificateVerifyTest, CrlDownloadOfNoCrlCarriesTheLoadStepNumber) {
    // Cleared here as well, so this test does not depend on running after the one above.
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(name);
    auto server = VskTest::HttpTestServer::plain();
    TestCa ca("number-ca");
    // A default response with no body. Together with the "not a CRL" body, it shows that an empty
    // and a non-empty bad body give different step numbers (140301 and 140302).
    VskTest::HttpTestResponse empty;
    server->setResponse("/empty.crl", empty);
    VskTest::HttpTestResponse garbage;
    garbage.body = "not a CRL";
    server->setResponse("/garbage.crl", garbage);
    const std::string base = "http://" + server->address();
    const struct {
        const char* name;
        std::string points;
        DWORD number;
    } rows[] = {
        {"empty-body", "URI:" + base + "/empty.crl", 140301},
        {"garbage-body", "URI:" + base + "/garbage.crl", 140302},
        {"unreachable-then-garbage", "URI:http://127.0.0.1:1/a.crl,URI:" + base + "/garbage.crl", 140302},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CCertificate certificate =
            load(ca.issue(row.name, {}, "basicConstraints=CA:FALSE\ncrlDistributionPoints=" + row.points));
        DWORD number = 0;
        std::u16string text;
        try {
            certificate.DownloadCRL(nullptr, nullptr);
            // Reached only if nothing was thrown; number then stays 0 and the checks below fail.
            ADD_FAILURE() << "no error";
        } catch (const CError& e) {
            number = e.getErrorNumber();
            text = e.getText().toU16();
        }
        EXPECT_EQ(number, row.number);
        // The number must also appear in decimal after the cryptographic library error prefix in
        // the text.
        EXPECT_NE(
            text.find(u"Ошибка криптобиблиотеки " + ToWString(static_cast<uint64_t>(row.number)).toU16()),
            std::u16string::npos);
    }
}

namespace {

// A server that reads each request and closes the connection without a word, counting connections.
class NoAnswerServer {
public:
    // Binds loopback with port 0, so the system picks a free port, and getsockname reads it back.
    // The thread counts each accepted connection, reads until the end of the headers or until the
    // peer stops, and closes without answering.
    NoAnswerServer() {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        EXPECT_EQ(bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(listen(m_listener, 8), 0);
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] {
            // The loop ends when accept fails, which the destructor causes by shutting down the
            // listener.
            for (int fd; (fd = accept(m_listener, nullptr, nullptr)) >= 0; close(fd)) {
                ++m_connections;
                std::string head;
                char buffer[1024];
                while (head.find("\r\n\r\n") == std::string::npos) {
                    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
                    if (n <= 0) break;
                    head.append(buffer, static_cast<size_t>(n));
                }
            }
        });
    }
    // The shutdown has to come before join, or the thread would stay blocked in accept.
    ~NoAnswerServer() {
        shutdown(m_listener, SHUT_RDWR);
        close(m_listener);
        m_thread.join();
    }
    NoAnswerServer(const NoAnswerServer&) = delete;
    NoAnswerServer& operator=(const NoAnswerServer&) = delete;

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }
    int connections() const { return m_connections.load(); }

private:
    int m_listener = -1;
    uint16_t m_port = 0;
    // Atomic because the accept thread increments it while the test thread reads it.
    std::atomic<int> m_connections{0};
    std::thread m_thread;
};

}  // namespace

// A distribution point that never answers is asked once per distinct route: through the proxy of the
// browser settings (a logging proxy) and directly, not once more for each proxy source that leads to
// the same direct request.
TEST(CertificateVerifyTest, CrlDownloadTriesEachRouteOnce) {
    VskTest::TestRoot root;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
        root.unset(name);
    // Resets the last succeeded proxy to an empty CProxyData before counting, so a proxy stored by
    // an earlier download does not change the routes tried.
    Vsk::InternalUtils::SetLastSucceededProxy(Vsk::InternalUtils::CProxyData{});
    NoAnswerServer silent;
    auto proxy = VskTest::HttpTestServer::proxy();
    TestCa ca("route-ca");
    CCertificate certificate = load(ca.issue(
        "route", {}, "basicConstraints=CA:FALSE\ncrlDistributionPoints=URI:" + silent.url("/a.crl")));
    struct Row {
        const char* name;
        bool browserProxy;
        int connections;
        size_t proxyRequests;
    } rows[] = {
        {"no proxy anywhere", false, 1, 0},
        {"the browser settings' proxy", true, 2, 1},
    };
    // Counts are deltas taken from `before` and from the reset proxy counters. With the browser
    // proxy set, the silent server gets two connections: one forwarded by the proxy and one
    // direct.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int before = silent.connections();
        proxy->resetCounts();
        if (row.browserProxy) {
            // The browser proxy stays set after its row and is cleared only after the loop.
            ASSERT_TRUE(VskTest::SetBrowserProxy(proxy->address()));
        }
        EXPECT_THROW(certificate.DownloadCRL(nullptr, nullptr), CError);
        EXPECT_EQ(silent.connections() - before, row.connections);
        EXPECT_EQ(proxy->requestCount(), row.proxyRequests);
    }
    VskTest::ClearBrowserProxy();
}
