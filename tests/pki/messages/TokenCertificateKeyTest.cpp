// The key pair a certificate finds on a token (CCertificate::AcquireTokenPrivateKey) signs with the
// mechanisms of its own key: GOST R 34.10-2012 256 and 512 keys on the GOST test token, an RSA 2048 key
// on SoftHSM2 beside its uninitialised spare slot. Messages signed through that pair, by the signed-data
// object and by the rewrite of a message's signed attributes, verify with openssl; the RSA messages
// also verify on every road of ours: the signing object's signer, the token road's reader and the
// decoding message.
#include <vsk/pki/MessageSettings.h>
#include <vsk/pki/Signature.h>
#include <vsk/pki/SignedData.h>

#include "ExtSigned.h"
#include "TokenSigned.h"
#include "softHsm.h"
#include "tokenMessageFixture.h"

namespace {

using namespace token_messages;

using TokenCertificateKey = TokenMessageFixture;

// A detached message over `templateData` made by openssl with the signer's key file, rewritten through
// the token: the messageDigest becomes `data`'s digest and the token signs the attributes again.
Bytes rewrittenOnToken(const CCertificate& cert, const char* hashOid, const std::string& name,
                       const std::string& md, const char* pin, const Bytes& data) {
    writeFile("tk-template.bin", "a template over other content");
    writeFile("tk-data.bin", data);
    EXPECT_TRUE(openssl("x509 -inform DER -in " + name + ".cer -out " + name + ".pem"));
    std::string out;
    EXPECT_TRUE(openssl("cms -sign -binary -md " + md + " -signer " + name + ".pem -inkey " + name +
                            ".key -outform DER -in tk-template.bin -out tk-template.der",
                        &out))
        << out;
    EXPECT_TRUE(openssl("dgst -" + md + " -binary -out tk-data.digest tk-data.bin", &out)) << out;
    CSignSettings settings;
    settings.put_SignerCert(&cert);
    settings.getImpl()->m_hashAlgorithm = hashOid;
    if (pin) settings.get_KeysetPassword()->putPassword(CWString(pin, static_cast<size_t>(-1), 1251));
    CDataBlob message;
    ReplaceDataHash(message, blob(readFile("tk-template.der")), settings, blob(readFile("tk-data.digest")));
    return bytes(message);
}

bool opensslVerifies(const Bytes& message, const Bytes& data, bool detached, std::string* said) {
    writeFile("tk-msg.der", message);
    writeFile("tk-data.bin", data);
    const bool ok = openssl(std::string("cms -verify -binary -inform DER -noverify -in tk-msg.der") +
                                (detached ? " -content tk-data.bin" : "") + " -out tk-out.bin",
                            said);
    return ok && readFile("tk-out.bin") == data;
}

// Both GOST sizes: the rewritten message verifies only when the token hashed with the key's own
// GOST R 34.11-2012 and signed with the key's size.
TEST_F(TokenCertificateKey, GostKeysSignWithTheirOwnHash) {
    VskTest::ReportingErrors([&] {
        for (const Kind* kind : {&Gost256, &Gost512}) {
            SCOPED_TRACE(kind->name);
            const CCertificate cert = signerOnToken(*kind);
            const Bytes data = pattern(3000, 11);
            const Bytes message = rewrittenOnToken(cert, kind->hashOid, kind->name, kind->md, nullptr, data);
            std::string said;
            EXPECT_TRUE(opensslVerifies(message, data, true, &said)) << said;
        }
    });
}

// The check of a certificate whose key was found on a token asks that token first; when it fails
// there, the failure is logged and the tokens presented as providers are asked as before.
TEST_F(TokenCertificateKey, AFailingBoundTokenDoesNotEndTheCheck) {
    VskTest::ReportingErrors([&] {
        const CCertificate cert = signerOnToken(Gost256);
        ASSERT_TRUE(cert.get_HasPrivateKey(false)) << "the pair is found and kept";
        m_module.failCall("C_FindObjectsInit", CKR_DEVICE_ERROR, 1);
        VskTest::LogCapture log(2);
        EXPECT_TRUE(cert.get_HasPrivateKey(true));
        EXPECT_EQ(log.count(u"\" пропущен: "), 1u);
        EXPECT_TRUE(cert.get_HasPrivateKey(true)) << "nothing left failing";
    });
}

// SoftHSM2 as the configured PKCS#11 library: its tokens presented as providers, among them the
// uninitialised spare slot SoftHSM2 always adds, which opens no session.
class SoftHsmCertificateKey : public catalogue_test::CatalogueFixture {
protected:
    void SetUp() override {
        CatalogueFixture::SetUp();
        VSK_REQUIRE_SOFTHSM();
        if (!VskTest::SoftHsm::get().hasPkcs11Tool()) GTEST_SKIP() << "pkcs11-tool is not installed";
        m_library.use(VskTest::SoftHsm::Module);
    }

    void TearDown() override {
        m_library.restore();
        CatalogueFixture::TearDown();
    }

    // An openssl RSA 2048 key with a self-signed SHA-256 certificate, both keys written to the test
    // token with one CKA_ID; the certificate object is not.
    CCertificate rsaSignerOnToken() {
        std::string out;
        EXPECT_TRUE(
            openssl("req -x509 -newkey rsa:2048 -sha256 -nodes -keyout rsa.key -subj /CN=rsa-token "
                    "-days 30 -outform DER -out rsa.cer",
                    &out))
            << out;
        EXPECT_TRUE(openssl("pkey -in rsa.key -outform DER -out rsa-key.der", &out)) << out;
        EXPECT_TRUE(openssl("pkey -in rsa.key -pubout -outform DER -out rsa-pub.der", &out)) << out;
        const VskTest::SoftHsm& hsm = VskTest::SoftHsm::get();
        for (const char* type : {"privkey", "pubkey"}) {
            int status = -1;
            const std::string file =
                (dir() / (std::string(type) == "privkey" ? "rsa-key.der" : "rsa-pub.der")).string();
            hsm.tool(std::string("--write-object ") + quote(file) + " --type " + type +
                         " --id 5253 --label rsa-token --usage-sign",
                     &status);
            EXPECT_EQ(status, 0) << type;
        }
        CCertificate cert(true);
        cert.LoadFromBlob(blob(readFile("rsa.cer")));
        return cert;
    }

private:
    TokenLibraryAsCsp m_library;
};

// The RSA key is found by its modulus and exponent; the pair signs a PKCS #1 DigestInfo of the hash the
// message declares, which the sign settings take from the certificate's own signature (SHA-256).
TEST_F(SoftHsmCertificateKey, RsaKeySignsMessagesWithTheCertificatesHash) {
    VskTest::ReportingErrors([&] {
        const CCertificate cert = rsaSignerOnToken();
        InitCspAlgInfo();
        const Bytes data = pattern(5000, 5);

        CSignSettings settings;
        settings.put_SignerCert(&cert);
        EXPECT_EQ(VskTest::Utf8(settings.get_HashAlgorithm(false)), "2.16.840.1.101.3.4.2.1");
        settings.put_Detached(false);
        settings.get_KeysetPassword()->putPassword(CWString(u"1234"));
        CSignedData signedData;
        signedData.SignStart(settings);
        CDataBlob message;
        signedData.SignBlock(blob(data), &message, true);
        std::string said;
        EXPECT_TRUE(opensslVerifies(bytes(message), data, false, &said)) << "signed data: " << said;

        // The rewrite signs with the hash the message declares, not the key's default (SHA-256).
        for (const auto& [oid, md] :
             {std::pair{"2.16.840.1.101.3.4.2.1", "sha256"}, std::pair{"2.16.840.1.101.3.4.2.2", "sha384"}}) {
            const Bytes rewritten = rewrittenOnToken(cert, oid, "rsa", md, VskTest::SoftHsm::UserPin, data);
            EXPECT_TRUE(opensslVerifies(rewritten, data, true, &said)) << "rewritten, " << md << ": " << said;
        }

        // The pair itself: a hash signed alone is a PKCS #1 v1.5 signature of it.
        const Vsk::PKCS11::CTokenKeyPair pair = cert.AcquireTokenPrivateKey(CPassword());
        ASSERT_FALSE(pair.isEmpty());
        EXPECT_EQ(pair.getDigestAlg(), 0u) << "chosen only when first needed";
        ASSERT_TRUE(openssl("dgst -sha256 -binary -out tk-data.digest tk-data.bin", &said)) << said;
        writeFile("tk-bare.sig", bytes(pair.sign(blob(readFile("tk-data.digest")))));
        EXPECT_EQ(pair.getDigestAlg(), static_cast<CK_MECHANISM_TYPE>(CKM_SHA256));
        EXPECT_TRUE(
            openssl("pkeyutl -verify -pubin -inkey rsa-pub.der -keyform DER -pkeyopt digest:sha256 "
                    "-in tk-data.digest -sigfile tk-bare.sig",
                    &said))
            << "bare: " << said;
    });
}

// The status of the first signer of `message` read by the token road (`content` given apart when
// not null; a message without one in it is read as detached all the same).
long readOnToken(const Bytes& message, const Bytes* content, bool detachedRead = false) {
    CDataBlob hash;
    CSignSettings settings;
    std::vector<CSignature> signatures;
    DWORD count = 0, state = 0;
    CTokenSigned reader(&hash, &settings, &signatures, &count, &state);
    bool detached = false;
    CDataBlob out;
    reader.importByToken(blob(message), &out, true, &detached);
    EXPECT_EQ(detached, detachedRead || content != nullptr);
    if (content) reader.digestClearData(blob(*content), true);
    CSignatureVerifySettings verifySettings;
    return static_cast<long>(signatures.at(0).Verify(&verifySettings));
}

// The same through the decoding message of a new signed-data object.
long readByMessage(const Bytes& message, const Bytes* content) {
    CSignedData reader;
    CDataBlob out;
    reader.ImportBlock(blob(message), content ? nullptr : &out, true);
    if (content) reader.ImportBlockClearData(blob(*content), true);
    CSignatureVerifySettings verifySettings;
    return static_cast<long>(reader.GetSignature(0)->Verify(&verifySettings));
}

// An RSA message signed on the token verifies with its own signer object, on the token road and on the
// decoding message, as in openssl; a changed signature byte fails everywhere. The hash is the one the
// message declares (SHA-384 as well as the certificate's SHA-256), attached or detached. openssl's
// message over an empty file is valid on both reading roads too; one whose content was emptied after
// signing fails on both, as in openssl.
TEST_F(SoftHsmCertificateKey, RsaTokenMessagesVerifyOnEveryRoad) {
    VskTest::ReportingErrors([&] {
        const CCertificate cert = rsaSignerOnToken();
        InitCspAlgInfo();
        const Bytes data = pattern(3000, 9);
        const struct {
            const char* hashOid;
            bool detached;
        } rows[] = {{"2.16.840.1.101.3.4.2.1", false},
                    {"2.16.840.1.101.3.4.2.2", false},
                    {"2.16.840.1.101.3.4.2.1", true}};
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.hashOid) + (row.detached ? " detached" : " attached"));
            CSignSettings settings;
            settings.put_SignerCert(&cert);
            settings.getImpl()->m_hashAlgorithm = row.hashOid;
            settings.put_Detached(row.detached);
            settings.put_IncludeSignerCert(true);
            settings.put_IncludeDateTime(true);
            settings.get_KeysetPassword()->putPassword(CWString(u"1234"));
            CSignedData signedData;
            signedData.SignStart(settings);
            CDataBlob signedMessage;
            signedData.SignBlock(blob(data), &signedMessage, true);
            const Bytes message = bytes(signedMessage);
            std::string said;
            EXPECT_TRUE(opensslVerifies(message, data, row.detached, &said)) << said;
            CSignatureVerifySettings verifySettings;
            ASSERT_NE(signedData.GetSignature(0), nullptr);
            EXPECT_EQ(signedData.GetSignature(0)->Verify(&verifySettings), 0u)
                << "the signing object's signer";

            const Bytes* content = row.detached ? &data : nullptr;
            EXPECT_EQ(readOnToken(message, content), 0) << "token road";
            EXPECT_EQ(readByMessage(message, content), 0) << "decoding message";

            // The signature value ends the message.
            Bytes changed = message;
            changed[changed.size() - 5] ^= 0x01;
            EXPECT_FALSE(opensslVerifies(changed, data, row.detached, &said));
            EXPECT_EQ(readOnToken(changed, content), 1) << "token road";
            EXPECT_EQ(readByMessage(changed, content), 1) << "decoding message";
        }

        // openssl's attached messages with an empty content: read as detached by both roads, whose
        // signer is checked against that empty content.
        ASSERT_TRUE(openssl("x509 -inform DER -in rsa.cer -out rsa.pem"));
        auto attached = [&](const Bytes& content) {
            writeFile("tk-attached.bin", content);
            EXPECT_TRUE(
                openssl("cms -sign -binary -nodetach -md sha256 -signer rsa.pem -inkey rsa.key -outform DER "
                        "-in tk-attached.bin -out tk-attached.der"));
            return readFile("tk-attached.der");
        };
        const struct {
            const char* name;
            Bytes message;
            long expected;
        } empties[] = {{"over an empty file", attached(""), 0},
                       {"content emptied after signing", withContentEmptied(attached("abc"), "abc"), 1}};
        for (const auto& row : empties) {
            SCOPED_TRACE(row.name);
            std::string said;
            EXPECT_EQ(opensslVerifies(row.message, "", false, &said), row.expected == 0) << said;
            EXPECT_EQ(readOnToken(row.message, nullptr, true), row.expected) << "token road";
            EXPECT_EQ(readByMessage(row.message, nullptr), row.expected) << "decoding message";
        }
    });
}

// A certificate whose key is on no token: every token is asked, the spare slot's failure included,
// and the search ends with no pair rather than with that token's error.
TEST_F(SoftHsmCertificateKey, ATokenThatOpensNoSessionDoesNotEndTheSearch) {
    VskTest::ReportingErrors([&] {
        std::string out;
        ASSERT_TRUE(
            openssl("req -x509 -newkey rsa:2048 -nodes -keyout /dev/null -subj /CN=elsewhere -days 30 "
                    "-outform DER -out elsewhere.cer",
                    &out))
            << out;
        InitCspAlgInfo();
        size_t tokens = 0;
        for (const auto& p : GetCatalogueProviders()) tokens += p->isToken() ? 1 : 0;
        EXPECT_EQ(tokens, 3u) << "two initialised tokens and the spare slot";
        CCertificate cert(true);
        cert.LoadFromBlob(blob(readFile("elsewhere.cer")));
        EXPECT_TRUE(cert.AcquireTokenPrivateKey(CPassword()).isEmpty());
        EXPECT_FALSE(cert.get_HasPrivateKey(true));
    });
}

}  // namespace
