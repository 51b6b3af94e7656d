// A PKCS#11 token for message tests: the GOST test token loaded as the configured library and presented
// as a provider, with openssl-made GOST keys and certificates put on it, and openssl run beside it.
#pragma once

#include <vsk/pkcs11/Token.h>
#include <vsk/pki/CSPInfo.h>
#include <vsk/pki/Certificate.h>
#include <vsk/pki/TokenAsCsp.h>
#include <vsk/utils/global.h>

#include "certificates/certificateFixtures.h"
#include "gostTokenControl.h"
#include "providers/catalogueTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace token_messages {

using namespace Vsk::PKI;
using CertFixture::quote;
using CertFixture::run;
using Vsk::Utils::CDataBlob;
using Vsk::Utils::CWString;

using Bytes = std::string;

// Every file the helpers write or read, and every openssl run, lives in this one folder, so names
// such as "ts256.key" are resolved against it.
inline std::filesystem::path dir() {
    return CertFixture::folder();
}
inline void writeFile(const std::string& name, const Bytes& bytes) {
    // The file is truncated first, so a second write under the same name leaves only the new
    // bytes.
    std::ofstream(dir() / name, std::ios::binary | std::ios::trunc) << bytes;
}
inline Bytes readFile(const std::string& name) {
    std::ifstream in(dir() / name, std::ios::binary);
    // A file that cannot be opened gives an empty string, not an error.
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
inline CDataBlob blob(const Bytes& bytes) {
    return CDataBlob(bytes.data(), bytes.size(), true);
}
inline Bytes bytes(const CDataBlob& blob) {
    return Bytes(reinterpret_cast<const char*>(blob.getData()), blob.getSize());
}

// Runs openssl in the folder with stderr merged into the text put in `output`, and returns the
// success flag from `run`.
inline bool openssl(const std::string& arguments, std::string* output = nullptr) {
    // The config, which loads the gost engine for all algorithms, is written at the first call
    // only; later calls reuse the path computed then.
    static const std::string conf = [] {
        const std::string name = "ts-gost.cnf";
        writeFile(name,
                  "openssl_conf = oc\n[oc]\nengines = es\n[es]\ngost = gs\n[gs]\n"
                  "dynamic_path = /usr/lib/x86_64-linux-gnu/engines-3/gost.so\ndefault_algorithms = ALL\n");
        return (dir() / name).string();
    }();
    bool ok = false;
    const std::string out = run(
        "cd " + quote(dir().string()) + " && OPENSSL_CONF=" + quote(conf) + " openssl " + arguments + " 2>&1",
        &ok);
    if (output) *output = out;
    return ok;
}

// `name` is both the file stem of the key and certificate and the label of the token objects;
// `newKey` is the openssl -newkey algorithm; `keyType` decides both the private value's length and
// the key objects' type.
struct Kind {
    const char* name;
    const char* newKey;
    const char* hashOid;
    const char* md;
    CK_KEY_TYPE keyType;
    std::vector<CK_BYTE> hashParams;  // DER of the hash OID
};
inline const Kind Gost256{
    "ts256",         "gost2012_256", "1.2.643.7.1.1.2.2",
    "md_gost12_256", CKK_GOSTR3410,  {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02}};
inline const Kind Gost512{
    "ts512",         "gost2012_512",        "1.2.643.7.1.1.2.3",
    "md_gost12_512", VSK_CKK_GOSTR3410_512, {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03}};

// Deterministic filler: the same size and seed always give the same bytes. Each byte is bits 16 to
// 23 of the next step of a linear congruential sequence.
inline Bytes pattern(size_t size, unsigned seed) {
    Bytes out(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<char>(x >> 16);
    }
    return out;
}

// `message` (openssl's DER, content of 1 to 127 bytes) with its eContent emptied: the OCTET STRING
// and the four values around it (ContentInfo, its [0], SignedData, EncapsulatedContentInfo) shortened
// by the content's size.
inline Bytes withContentEmptied(const Bytes& message, const Bytes& content) {
    const auto size = static_cast<unsigned char>(content.size());
    // The [0] wrapper and its OCTET STRING, s + 4 bytes in all for s content bytes; for s = 5 that
    // is A0 07 04 05 and the five bytes.
    const Bytes eContent = Bytes("\xA0", 1) + char(size + 2) + '\x04' + char(size) + content;
    const size_t at = message.find(eContent);
    EXPECT_NE(at, Bytes::npos);
    // Not found: the test has already failed, and the message comes back unchanged.
    if (at == Bytes::npos) return message;
    // The four-byte A0 02 04 00 replaces s + 4 bytes, so the message is exactly s bytes shorter,
    // which is what every enclosing length must lose.
    Bytes out = message.substr(0, at) + Bytes("\xA0\x02\x04\x00", 4) + message.substr(at + eContent.size());
    // Lowers one length by s in place. Only the two-byte long form 0x82 and the short form are
    // read, and the header keeps its size, so no offsets move.
    auto shorten = [&](size_t header) {
        unsigned char* length = reinterpret_cast<unsigned char*>(&out[header + 1]);
        if (length[0] == 0x82) {
            const unsigned n = ((length[1] << 8) | length[2]) - size;
            length[1] = static_cast<unsigned char>(n >> 8), length[2] = static_cast<unsigned char>(n);
        } else {
            length[0] = static_cast<unsigned char>(length[0] - size);
        }
    };
    // ContentInfo 30 82 .., contentType 06 09 .., [0] A0 82 .., SignedData 30 82 .., version 02 01 01,
    // digestAlgorithms 31 .., then the EncapsulatedContentInfo.
    const size_t explicitContent = 4 + 11, signedData = explicitContent + 4, digests = signedData + 4 + 3;
    // digestAlgorithms is read with a short-form length: its tag and length byte plus that many
    // bytes lead to the EncapsulatedContentInfo.
    const size_t encap = digests + 2 + static_cast<unsigned char>(out[digests + 1]);
    // All offsets were computed before any change, and only length values change, so the order of
    // these four calls does not matter.
    for (size_t header : {encap, signedData, explicitContent, size_t(0)}) shorten(header);
    return out;
}

// Makes one PKCS#11 module the only token library, with tokens presented as providers, and puts the
// library list and the flags back when it goes.
class TokenLibraryAsCsp {
public:
    // Saves the library list and flag set 1 before changing them, then switches on only the
    // TokenAsCsp bit and makes `modulePath` the sole library.
    void use(const std::string& modulePath) {
        clearTokenAsCsp();
        m_savedLibraries = Vsk::PKCS11::CPKCS11::getLibraries();
        Vsk::Utils::CFlags* flags = Vsk::InternalUtils::GetCommonFlags();
        m_savedFlags = flags->getFlags(1);
        flags->setFlags(Vsk::Utils::CFlags::TokenAsCsp, Vsk::Utils::CFlags::TokenAsCsp, false, 1);
        Vsk::Utils::CArray<CWString> names;
        names.add(CWString(VskTest::Utf16(modulePath).c_str()));
        Vsk::PKCS11::CPKCS11::setLibraries(names, false);
        m_used = true;
    }
    void restore() {
        // Does nothing unless `use` ran since the last restore; when SetUp stops at the module
        // check, TearDown therefore leaves the libraries and flags alone.
        if (!m_used) return;
        m_used = false;
        clearTokenAsCsp();
        Vsk::PKCS11::CPKCS11::setLibraries(m_savedLibraries, false);
        // The full mask writes every saved bit of set 1 back, not only TokenAsCsp.
        Vsk::InternalUtils::GetCommonFlags()->setFlags(m_savedFlags, 0xFFFFFFFF, false, 1);
    }

private:
    Vsk::Utils::CArray<CWString> m_savedLibraries;
    DWORD m_savedFlags = 0;
    bool m_used = false;
};

class TokenMessageFixture : public catalogue_test::CatalogueFixture {
protected:
    void SetUp() override {
        CatalogueFixture::SetUp();
        // The library switch, the token configuration and the algorithm setup all need a loaded
        // module, so SetUp stops here first.
        ASSERT_FALSE(m_module.failed());
        m_library.use(m_module.path());
        ASSERT_EQ(m_module.configure("token0.serial = 0001\n"), CKR_OK);
        InitCspAlgInfo();
    }

    void TearDown() override {
        m_library.restore();
        CatalogueFixture::TearDown();
    }

    // The token as the catalogue presents it.
    const Vsk::PKCS11::CToken* token() {
        // Takes the first provider that is a token and records it in m_provider; gives nullptr
        // when the catalogue has none.
        for (const auto& p : GetCatalogueProviders())
            if (p->isToken()) {
                m_provider = p;
                return &p->getToken();
            }
        return nullptr;
    }

    void login() {
        const Vsk::PKCS11::CToken* t = token();
        ASSERT_NE(t, nullptr);
        // Logs in only when the token is not logged in yet, so repeated calls from several helpers
        // are harmless.
        if (!t->isLoggedIn()) {
            CWString pin(u"12345678");
            t->login(pin);
        }
    }

    // An openssl key and self-signed certificate of `kind`, the key put on the token.
    CCertificate signerOnToken(const Kind& kind) {
        const std::string name = kind.name;
        EXPECT_TRUE(openssl("req -x509 -engine gost -newkey " + std::string(kind.newKey) +
                            " -pkeyopt paramset:A -nodes -keyout " + name + ".key -subj /CN=" + name +
                            " -days 30 -outform DER -out " + name + ".cer"));
        std::string text;
        // The private key is read back from openssl's text dump as one hex line after "Private
        // key: ", 13 characters long.
        EXPECT_TRUE(openssl("pkey -engine gost -in " + name + ".key -text -noout", &text));
        const size_t at = text.find("Private key: ");
        EXPECT_NE(at, std::string::npos);
        std::string hex = text.substr(at + 13, text.find('\n', at) - at - 13);
        const size_t half = kind.keyType == CKK_GOSTR3410 ? 32 : 64;
        // Left-pads the hex to 64 or 128 digits, so a key whose leading bytes are zero still fills
        // 32 or 64 bytes.
        hex.insert(0, 2 * half - hex.size(), '0');
        std::vector<CK_BYTE> privateValue(half);
        for (size_t i = 0; i < half; ++i)
            privateValue[half - 1 - i] = static_cast<CK_BYTE>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));

        CCertificate cert(true);
        cert.LoadFromBlob(blob(readFile(name + ".cer")));
        const CDataBlob publicValue = cert.get_PublicKey();
        const CRYPT_OBJID_BLOB& params =
            cert.get_CertContext()->pCertInfo->SubjectPublicKeyInfo.Algorithm.Parameters;
        // The curve OID: the first element of the parameters SEQUENCE.
        std::vector<CK_BYTE> curve(params.pbData + 2, params.pbData + 4 + params.pbData[3]);

        // Object creation below needs the logged-in token; the read-write session opens on slot 0.
        login();
        CK_FUNCTION_LIST_PTR f = m_module.functions();
        CK_SESSION_HANDLE session = 0;
        EXPECT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
                  CKR_OK);
        CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY, privateClass = CKO_PRIVATE_KEY;
        CK_KEY_TYPE type = kind.keyType;
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        std::vector<CK_BYTE> hash = kind.hashParams;
        CK_ATTRIBUTE pub[] = {{CKA_CLASS, &publicClass, sizeof publicClass},
                              {CKA_KEY_TYPE, &type, sizeof type},
                              {CKA_TOKEN, &yes, 1},
                              {CKA_PRIVATE, &no, 1},
                              {CKA_LABEL, const_cast<char*>(name.data()), name.size()},
                              {CKA_GOSTR3410_PARAMS, curve.data(), curve.size()},
                              {CKA_GOSTR3411_PARAMS, hash.data(), hash.size()},
                              {CKA_VALUE, publicValue.getData(), publicValue.getSize()}};
        CK_ATTRIBUTE priv[] = {{CKA_CLASS, &privateClass, sizeof privateClass},
                               {CKA_KEY_TYPE, &type, sizeof type},
                               {CKA_TOKEN, &yes, 1},
                               {CKA_PRIVATE, &yes, 1},
                               {CKA_LABEL, const_cast<char*>(name.data()), name.size()},
                               {CKA_GOSTR3410_PARAMS, curve.data(), curve.size()},
                               {CKA_GOSTR3411_PARAMS, hash.data(), hash.size()},
                               {CKA_VALUE, privateValue.data(), privateValue.size()}};
        CK_OBJECT_HANDLE handle = 0;
        // Both objects share the label, curve and hash parameters; the handle is only a required
        // output and is overwritten by the second call.
        EXPECT_EQ(f->C_CreateObject(session, pub, 8, &handle), CKR_OK);
        EXPECT_EQ(f->C_CreateObject(session, priv, 8, &handle), CKR_OK);
        f->C_CloseSession(session);
        return cert;
    }

    VskTest::GostTokenModule m_module{VSK_GOST_TOKEN_PATH};
    Vsk::Utils::CRefPtr<CSPInfo> m_provider;

private:
    TokenLibraryAsCsp m_library;
};

}  // namespace token_messages
