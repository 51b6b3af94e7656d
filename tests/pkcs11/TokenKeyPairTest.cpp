// Key pairs on the GOST test token: mechanism choice, digests in one call and in parts (with progress,
// cancellation and failures that must leave the token free), signatures checked with OpenSSL,
// verification through a temporary key, key-pair generation and the argument checks of the unwrap.
#include "gostTokenFixture.h"

#include <vsk/pkcs11/TokenKeyPair.h>
#include <vsk/pkcs11/TokenSessionKey.h>

#include <regex>

using namespace Vsk::PKCS11;
using namespace GostTest;
using Vsk::Utils::CDataBlob;
using Vsk::Utils::CWString;
using VskTest::Blob;
using VskTest::Gost;
using VskTest::MaybeThrown;
using VskTest::Thrown;
using VskTest::Utf8;
using VskTest::Vec;

namespace {

// Fixture on the GOST test library. m_tokens holds its tokens, and the helpers below build pairs
// and inputs on token 0 unless another index is passed.
class TokenKeyPairTest : public VskTest::GostLibraryTest {
protected:
    // A pair generated with the mechanisms of a CryptoAPI algorithm.
    CTokenKeyPair Generate(ALG_ID algId, size_t token = 0) {
        // The pair keeps the token's address, so the entry in m_tokens must outlive the returned
        // pair.
        CTokenKeyPair pair(&m_tokens.at(token));
        // Mechanisms are chosen before generation. When the token offers more than one generation
        // mechanism, generateKeyPair refuses a pair without them, as the last test shows.
        pair.setAlgsByAlgId(algId);
        // The public key's label, the private key's label, and an empty third argument.
        pair.generateKeyPair(u"pub", u"priv", u"");
        return pair;
    }
    CDataBlob Value(const CTokenKeyPair& pair) {
        // Always reads through token 0, whatever token the pair was made on. CKA_VALUE here is the
        // raw public value: 64 bytes for the first signature row and 128 for the second.
        return m_tokens[0].getAttributeValue(pair.getPubKeyHandle(), CKA_VALUE);
    }
    CDataBlob Data(size_t size) {
        CDataBlob data(size);
        // Byte i is (i*7+1) mod 256, so it runs 1, 8, 15, … This makes the same size always give
        // the same bytes, and the engine can digest an identical copy.
        for (size_t i = 0; i < size; ++i) data.getData()[i] = static_cast<BYTE>(i * 7 + 1);
        return data;
    }
};

// Engine digest of the same data, as the independent reference.
Bytes EngineDigest(const char* name, const CDataBlob& data) {
    // The GOST digests are looked up by name, so the engine must be loaded before the lookup.
    LoadEngine();
    const EVP_MD* md = EVP_get_digestbyname(name);
    // Sized for the largest digest, then cut to the length the engine reports.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    // A missing digest or a failed EVP_Digest is recorded but does not abort. n then stays 0, the
    // result is empty, and the caller's comparison fails as well.
    EXPECT_TRUE(md && EVP_Digest(data.getData(), data.getSize(), out.data(), &n, md, nullptr) == 1) << name;
    out.resize(n);
    return out;
}

}  // namespace

TEST_F(TokenKeyPairTest, MechanismsFollowTheAlgorithmOrTheKey) {
    Login();
    struct Row {
        ALG_ID algId;
        CK_MECHANISM_TYPE digest;
    } rows[] = {{0x2E23, CKM_GOSTR3411}, {0x2E49, CKM_GOSTR3411_12_256}, {0x2E3D, CKM_GOSTR3411_12_512}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.algId);
        CTokenKeyPair generated = Generate(row.algId);
        EXPECT_EQ(generated.getDigestAlg(), row.digest);
        // A fresh pair takes its mechanisms from the key's hash parameters.
        CTokenKeyPair fromKey(&m_tokens[0]);
        // Before a key is set, no digest mechanism is chosen and the getter gives 0.
        EXPECT_EQ(fromKey.getDigestAlg(), 0u);
        fromKey.setPubKey(generated.getPubKeyHandle());
        EXPECT_EQ(fromKey.getDigestAlg(), row.digest);
        // The token reads the same mechanism straight from the key handle.
        EXPECT_EQ(m_tokens[0].getImpl()->getHashMechanism(generated.getPubKeyHandle()), row.digest);
        // Each row removes its pair, so later rows and tests start from the same objects.
        generated.destroyObjects();
    }
    // A handle of 0 is refused with a message rather than passed to the token.
    EXPECT_EQ(Message(Thrown([&] { m_tokens[0].getImpl()->getHashMechanism(0); })), u"Ключ не задан.");

    // A token without the combined mechanism signs in two steps; one without the 512-bit digest is
    // refused by name.
    Start("token0.mechanisms = 0xD4321012:0x400, 0x1201:0x2800, 0x1200:0x10000\n");
    // Start has reloaded the library with the given token configuration, so this pair lives on the
    // new token 0.
    CTokenKeyPair pair(&m_tokens[0]);
    {
        // Captures log lines at level 4, so the chosen mechanisms can be checked by the traced
        // setter calls.
        VskTest::LogCapture log(4);
        pair.setAlgsByAlgId(0x2E49);
        // Both setters are traced: the combined sign-and-digest one and the plain signing one,
        // each with its mechanism number.
        EXPECT_TRUE(log.any(u"PKCS11::CTokenKeyPair::CImpl::setSignAndDigAlg 0xd4321008"));
        EXPECT_TRUE(log.any(u"PKCS11::CTokenKeyPair::CImpl::setSignAlg 0x1201"));
    }
    EXPECT_EQ(pair.getDigestAlg(), CKM_GOSTR3411_12_256);
    // The 512-bit algorithm is refused, and the message names the token and the missing digest
    // mechanism in lowercase hex.
    const std::u16string refused = Message(Thrown([&] { pair.setAlgsByAlgId(0x2E3D); }));
    EXPECT_EQ(refused, u"Токен \"" + m_tokens[0].getName().toU16() +
                           u"\" не поддерживает алгоритм хэширования 0xd4321013");
}

TEST_F(TokenKeyPairTest, DigestTakesOneCallOrPartsAndAgreesWithTheEngine) {
    // No login is needed: digesting uses no private key.
    CTokenKeyPair pair(&m_tokens[0]);
    pair.setAlgsByAlgId(0x8021);
    struct Row {
        size_t size;
        bool split;
        unsigned long init, digest, update, final;
    } rows[] = {
        {1024, false, 1, 2, 0, 0},  // one call: the length, then the hash
        {1025, false, 1, 0, 2, 2},  // parts of 1024 and 1
        {1034, true, 1, 0, 2, 2},   // 1024 not final, then 10 final: parts again
    };
    // Calls per run: 1024 bytes take one C_Digest twice. 1025 bytes go as 1024 + 1 through two
    // updates and two finals. A split run of 1024 non-final then 10 final ends with the same
    // counts as 1025.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.size);
        const CDataBlob data = Data(row.size);
        // Counts are reset so each row's expectations see only its own calls.
        Gost().resetCounts();
        CDataBlob hash;
        if (row.split) {
            // A non-final part returns an empty blob and leaves the token in its digest state
            // until the final part arrives.
            EXPECT_EQ(pair.digest(data.getBlock(0, 1024).clone(), false).getSize(), 0u);
            EXPECT_EQ(m_tokens[0].getImpl()->m_state.load(), CToken::CImpl::StateDigest);
            hash = pair.digest(data.getBlock(1024).clone(), true);
        } else {
            hash = pair.digest(data, true);
        }
        // Whichever path the run took, the token is idle after the final part.
        EXPECT_EQ(m_tokens[0].getImpl()->m_state.load(), CToken::CImpl::StateIdle);
        // The token's digest must equal the engine's digest of the whole data.
        EXPECT_EQ(Vec(hash), EngineDigest("md_gost12_256", data));
        EXPECT_EQ(Calls("C_DigestInit"), row.init);
        EXPECT_EQ(Calls("C_Digest"), row.digest);
        EXPECT_EQ(Calls("C_DigestUpdate"), row.update);
        EXPECT_EQ(Calls("C_DigestFinal"), row.final);
    }
    // An empty blob is refused by digest; empty content goes through digestEmpty instead.
    EXPECT_EQ(Message(Thrown([&] { pair.digest(CDataBlob(), true); })), u"Отсутствуют хэшируемые данные.");
    // No data at all, as a message's empty content: its own call.
    EXPECT_EQ(Vec(pair.digestEmpty()), EngineDigest("md_gost12_256", CDataBlob()));
    // digestEmpty also leaves the token idle.
    EXPECT_EQ(m_tokens[0].getImpl()->m_state.load(), CToken::CImpl::StateIdle);
}

TEST_F(TokenKeyPairTest, MultiPartRunsRefuseOtherStatesAndReportProgress) {
    Login();
    // Generated after login, so hashAndSign has a private key.
    CTokenKeyPair pair = Generate(0x2E49);
    VskTest::RecordingProgress progress;
    // Progress is set per pair. The 3000 bytes of the next run are reported as a single range of
    // 3, and the position ends at 2.
    pair.setProgress(&progress);
    // Non-final hash-and-sign returns an empty blob and keeps the token in its signing run.
    EXPECT_EQ(pair.hashAndSign(Data(3000), false).getSize(), 0u);
    EXPECT_EQ(progress.ranges, std::vector<uint32_t>{3});
    EXPECT_EQ(progress.getPos(), 2);
    const std::u16string misuse = u"Неверное использование Vsk::PKI::CPKCS11.";
    // While that run is open, a digest on the same token is refused with the misuse text. The open
    // run still completes on the next line with a 64-byte signature.
    EXPECT_EQ(Message(Thrown([&] { pair.digest(Data(10), true); })), misuse);
    EXPECT_EQ(pair.hashAndSign(Data(10), true).getSize(), 64u);

    // A removed token refuses every multi-part call.
    m_tokens[0].getImpl()->m_state = CToken::CImpl::StateRemoved;
    EXPECT_EQ(Message(Thrown([&] { pair.digest(Data(10), true); })), misuse);
    EXPECT_EQ(Message(Thrown([&] { pair.hashAndSign(Data(10), true); })), misuse);
}

// A cancelled or failed part ends the token's operation: the next run starts at once instead of
// meeting CKR_OPERATION_ACTIVE.
TEST_F(TokenKeyPairTest, CancelledOrFailedPartsLeaveTheTokenFree) {
    Login();
    CTokenKeyPair pair = Generate(0x2E49);
    VskTest::RecordingProgress progress;
    // The progress cancels at its first step, so the 5000-byte digest stops before its final part.
    progress.cancelAt = 1;
    pair.setProgress(&progress);
    const Vsk::Utils::CError cancelled = Thrown([&] { pair.digest(Data(5000), true); });
    // The cancelled run raises with code 1223, and the token's operation is ended, leaving it
    // idle.
    EXPECT_EQ(cancelled.getCode(), 1223);
    EXPECT_EQ(m_tokens[0].getImpl()->m_state.load(), CToken::CImpl::StateIdle);
    // Without progress the same data digests in full to 32 bytes, showing nothing is left active.
    pair.setProgress(nullptr);
    EXPECT_EQ(pair.digest(Data(5000), true).getSize(), 32u);

    struct Row {
        const char* function;
        bool signing;
    } rows[] = {
        {"C_DigestUpdate", false}, {"C_DigestFinal", false}, {"C_SignUpdate", true}, {"C_SignFinal", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.function);
        // The named function returns CKR_DEVICE_ERROR in the run that follows, on any slot.
        Gost().failCall(row.function, CKR_DEVICE_ERROR, 1, VSK_GOST_TOKEN_ANY_SLOT);
        const Vsk::Utils::CError failed =
            Thrown([&] { row.signing ? pair.hashAndSign(Data(2000), true) : pair.digest(Data(2000), true); });
        EXPECT_EQ(failed.getErrorNumber(), CKR_DEVICE_ERROR);
        // Even after the device error the token is back to idle.
        EXPECT_EQ(m_tokens[0].getImpl()->m_state.load(), CToken::CImpl::StateIdle);
        // Both kinds of run succeed right afterwards, so no operation is left open on the token.
        EXPECT_FALSE(MaybeThrown([&] { pair.digest(Data(2000), true); }));
        EXPECT_FALSE(MaybeThrown([&] { pair.hashAndSign(Data(2000), true); }));
    }
}

TEST_F(TokenKeyPairTest, SignaturesVerifyWithOpensslAndOnTheToken) {
    Login();
    struct Row {
        ALG_ID algId;
        // Each row gives the algorithm id, the key, curve and hash OIDs for the public key's SPKI,
        // the engine digest name, and the size shared by the public value and the signature.
        const char *alg, *curve, *hash, *md;
        size_t size;
    } rows[] = {
        {0x2E49, "1.2.643.7.1.1.1.1", "1.2.643.2.2.35.1", "1.2.643.7.1.1.2.2", "md_gost12_256", 64},
        {0x2E3D, "1.2.643.7.1.1.1.2", "1.2.643.7.1.2.1.2.1", "1.2.643.7.1.1.2.3", "md_gost12_512", 128},
    };
    const std::string dir = VskTest::TempDir();
    const CDataBlob data = Data(2500);
    // The data file is written once; each row overwrites the key and signature files under the
    // same names.
    ASSERT_TRUE(WriteFile(dir + "/keypair-data", Vec(data)));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.md);
        CTokenKeyPair pair = Generate(row.algId);
        const CDataBlob value = Value(pair);
        ASSERT_EQ(value.getSize(), row.size);
        ASSERT_TRUE(WriteFile(dir + "/keypair-pub.der", Spki(row.alg, row.curve, row.hash, Vec(value))));

        // Hash-and-sign in parts and digest-then-sign both give signatures OpenSSL accepts as they are;
        // so does a pair made from the two key handles, which takes its mechanisms from the key.
        const CDataBlob signature = pair.hashAndSign(data, true);
        const CDataBlob hash = pair.digest(data, true);
        // sign takes the digest itself, so its signature must verify against the same data file as
        // the one from hashAndSign.
        const CDataBlob bare = pair.sign(hash);
        const CDataBlob fromHandles =
            CTokenKeyPair(&m_tokens[0], pair.getPubKeyHandle(), pair.getPrivKeyHandle())
                .hashAndSign(data, true);
        for (const CDataBlob* s : {&signature, &bare, &fromHandles}) {
            ASSERT_EQ(s->getSize(), row.size);
            ASSERT_TRUE(WriteFile(dir + "/keypair-sig", Vec(*s)));
            // OpenSSL hashes the data file with the row's engine digest and checks the signature
            // against the DER public key. An exit status of 0 means it accepted.
            const std::string cmd = "openssl dgst -engine gost -" + std::string(row.md) +
                                    " -keyform DER -verify " + dir + "/keypair-pub.der -signature " + dir +
                                    "/keypair-sig " + dir + "/keypair-data >/dev/null 2>&1";
            EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        }

        // The token verifies with the pair's key and with a temporary key made from the value.
        const unsigned long objects = Gost().objectCount(0);
        // With an empty public value, the pair verifies with its own key.
        EXPECT_FALSE(MaybeThrown([&] { pair.verifySign(hash, bare, CDataBlob()); }));
        CTokenKeyPair stranger(&m_tokens[0]);
        stranger.setAlgsByAlgId(row.algId);
        // A pair with no key verifies with a temporary key made from the value passed in.
        EXPECT_FALSE(MaybeThrown([&] { stranger.verifySign(hash, signature, value); }));
        CDataBlob altered = signature.clone();
        // Flipping one bit of byte 3 must make the token answer CKR_SIGNATURE_INVALID.
        altered.getData()[3] ^= 1;
        const Vsk::Utils::CError invalid = Thrown([&] { stranger.verifySign(hash, altered, value); });
        EXPECT_EQ(invalid.getErrorNumber(), CKR_SIGNATURE_INVALID);
        EXPECT_EQ(Message(invalid), u"Неправильное значение ЭП.");
        // The count matches the one before these verifications, the failed one included.
        EXPECT_EQ(Gost().objectCount(0), objects);
        pair.destroyObjects();
    }
}

// A signer on another curve than the mechanism's usual one verifies once its curve is given; the
// temporary key goes also when the verification cannot start.
TEST_F(TokenKeyPairTest, VerificationTakesTheSignersCurveAndAlwaysDropsTheTemporaryKey) {
    // This key is on a 512-bit curve the pair's mechanism does not use by default. It is made and
    // used for signing in the engine, outside the token.
    Pkey engineKey = EngineKey("gost2012_512", "1.2.643.7.1.2.1.2.2");
    ASSERT_TRUE(engineKey);
    const Bytes value = EnginePublicValue(engineKey.get(), 128);
    // A fixed 64-byte hash of 0x5A bytes is signed directly; no data digest is involved.
    Bytes hash(64, 0x5A);
    Bytes signature(128);
    size_t length = signature.size();
    Ctx ctx(EVP_PKEY_CTX_new(engineKey.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_sign(ctx.get(), signature.data(), &length, hash.data(), hash.size()), 1);

    CTokenKeyPair pair(&m_tokens[0]);
    pair.setAlgsByAlgId(0x2E3D);
    const unsigned long objects = Gost().objectCount(0);
    // Without a curve, the temporary key takes the mechanism's usual curve, and verification
    // fails.
    EXPECT_TRUE(MaybeThrown([&] { pair.verifySign(Blob(hash), Blob(signature), Blob(value)); }));
    EXPECT_FALSE(MaybeThrown([&] {
        // Passing the signer's curve as a DER OID makes the same signature verify.
        pair.verifySign(Blob(hash), Blob(signature), Blob(value), Blob(Oid("1.2.643.7.1.2.1.2.2")));
    }));

    Gost().resetCounts();
    // C_VerifyInit fails once, after the temporary key has been created.
    Gost().failCall("C_VerifyInit", CKR_KEY_TYPE_INCONSISTENT, 1, VSK_GOST_TOKEN_ANY_SLOT);
    EXPECT_EQ(Thrown([&] {
                  pair.verifySign(Blob(hash), Blob(signature), Blob(value), Blob(Oid("1.2.643.7.1.2.1.2.2")));
              }).getErrorNumber(),
              CKR_KEY_TYPE_INCONSISTENT);
    // One create and one destroy: the key is dropped even though verification never started.
    EXPECT_EQ(Calls("C_CreateObject"), 1u);
    EXPECT_EQ(Calls("C_DestroyObject"), 1u);
    EXPECT_EQ(Gost().objectCount(0), objects);
}

TEST_F(TokenKeyPairTest, ArgumentsAreCheckedBeforeTheToken) {
    // No login and no key, so every call below must fail before any token function is reached.
    CTokenKeyPair pair(&m_tokens[0]);
    pair.setAlgsByAlgId(0x2E49);
    Gost().resetCounts();
    // Size is checked before the private key. 1025 bytes are refused for size, while 32 bytes on
    // the next line pass the size check and fail on the missing key.
    EXPECT_EQ(Message(Thrown([&] { pair.sign(Data(1025)); })),
              u"Размер данных для подписи не должен быть больше 32 килобайт. Иначе используйте hashAndSign.");
    EXPECT_EQ(Message(Thrown([&] { pair.sign(Data(32)); })), u"Закрытый ключ не задан");
    EXPECT_EQ(Message(Thrown([&] { pair.sign(CDataBlob()); })), u"Отсутствуют подписываемые данные.");
    EXPECT_EQ(Message(Thrown([&] { pair.hashAndSign(Data(5), true); })), u"Закрытый ключ не задан");
    // An empty value with no public key of the pair's own is refused.
    EXPECT_EQ(Message(Thrown([&] { pair.verifySign(Data(32), Data(64), CDataBlob()); })),
              u"Открытый ключ не задан");
    // Once a value is given, the hash length is checked next: 31 bytes against the 32 expected.
    EXPECT_EQ(
        Message(Thrown([&] { pair.verifySign(Data(31), Data(64), Data(64)); })),
        u"Для verifySign длина данных должна составлять 32 байта, а она составляет: 31 байт. Возможно, надо "
        u"использовать hashAndVerifySign.");
    // Then the signature length is checked: 63 bytes against 64.
    EXPECT_EQ(Message(Thrown([&] { pair.verifySign(Data(32), Data(63), Data(64)); })),
              u"Длина ЭП должна составлять 64 байта, а она составляет: 63 байт.");
    // None of these checks reached signing, key creation or verification on the token.
    EXPECT_EQ(Calls("C_SignInit") + Calls("C_CreateObject") + Calls("C_VerifyInit"), 0u);

    // Unwrap: no public key, then a wrong UKM length stops before any derivation.
    const Bytes ukm7(7, 1);
    // Without a public key, unwrapping fails before the 7-byte UKM is looked at.
    EXPECT_EQ(Message(Thrown([&] {
                  pair.unwrapSessionKey(Data(32), Data(4), Data(64), Blob(ukm7), "1.2.643.7.1.2.5.1.1", true);
              })),
              u"Открытый ключ не задан.");
    Login();
    // A generated pair has a public key, so the UKM length check is reached.
    CTokenKeyPair owner = Generate(0x2E49);
    Gost().resetCounts();
    EXPECT_EQ(Message(Thrown([&] {
                  owner.unwrapSessionKey(Data(32), Data(4), Data(64), Blob(ukm7), "1.2.643.7.1.2.5.1.1",
                                         true);
              })),
              u"Неверная длина UKM");
    // An 8-byte UKM passes, and the 128-byte public value is then refused against the 64 bytes
    // this pair expects.
    EXPECT_EQ(Message(Thrown([&] {
                  owner.unwrapSessionKey(Data(32), Data(4), Data(128), Data(8), "1.2.643.7.1.2.5.1.1", true);
              })),
              u"Длина публичного ключа 128 != 64");
    // Neither derivation nor unwrapping happened.
    EXPECT_EQ(Calls("C_DeriveKey") + Calls("C_UnwrapKey"), 0u);
}

TEST_F(TokenKeyPairTest, RutokenSignsInOneCallOthersInParts) {
    struct Row {
        const char* description;
        unsigned long sign, update, final;
    } rows[] = {{"Rutoken ECP", 2, 0, 0}, {"Reader 0", 0, 1, 2}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.description);
        // Start reloads the library with the new description, so each row needs a fresh login and
        // key pair.
        Start((std::string("slot0.description = ") + row.description + "\n").c_str());
        Login();
        CTokenKeyPair pair = Generate(0x2E49);
        Gost().resetCounts();
        // Both paths give a 64-byte signature.
        EXPECT_EQ(pair.hashAndSign(Data(100), true).getSize(), 64u);
        EXPECT_EQ(Calls("C_SignInit"), 1u);
        EXPECT_EQ(Calls("C_Sign"), row.sign);
        EXPECT_EQ(Calls("C_SignUpdate"), row.update);
        EXPECT_EQ(Calls("C_SignFinal"), row.final);
    }
}

TEST_F(TokenKeyPairTest, GeneratedPairsCarryTheTemplatesAndGoAway) {
    Login();
    // Two generation mechanisms and none chosen: the user must choose.
    CTokenKeyPair unchosen(&m_tokens[0]);
    EXPECT_EQ(
        Message(Thrown([&] { unchosen.generateKeyPair(u"a", u"b", u"c"); })),
        u"Не задан алгоритм генерации ключевой пары на токене \"" + m_tokens[0].getName().toU16() + u"\"");

    // Each row removes everything it created, so the slot's count must return to this value.
    const unsigned long objects = Gost().objectCount(0);
    CToken::CImpl* token = m_tokens[0].getImpl();
    struct Row {
        ALG_ID algId;
        const char *curve, *hash;
        CK_KEY_TYPE type;
        const char* keyOid;  // of the key in a certificate
    } rows[] = {{0x2E23, "1.2.643.2.2.35.1", "1.2.643.2.2.30.1", CKK_GOSTR3410, "1.2.643.2.2.19"},
                {0x2E49, "1.2.643.2.2.35.1", "1.2.643.7.1.1.2.2", CKK_GOSTR3410, "1.2.643.7.1.1.1.1"},
                {0x2E3D, "1.2.643.7.1.2.1.2.1", "1.2.643.7.1.1.2.3", CKK_GOSTR3410_512, "1.2.643.7.1.1.1.2"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.algId);
        CTokenKeyPair pair(&m_tokens[0]);
        pair.setAlgsByAlgId(row.algId);
        pair.generateKeyPair(u"Открытый", u"Закрытый", u"");
        ASSERT_NE(pair.getPubKeyHandle(), 0u);
        ASSERT_TRUE(pair.hasPrivKey());
        // Both keys carry the row's curve and hash parameters and key type, and are token objects.
        for (CK_OBJECT_HANDLE key : {pair.getPubKeyHandle(), pair.getPrivKeyHandle()}) {
            EXPECT_EQ(Vec(token->getAttributeValue(key, CKA_GOSTR3410_PARAMS)), Oid(row.curve));
            EXPECT_EQ(Vec(token->getAttributeValue(key, CKA_GOSTR3411_PARAMS)), Oid(row.hash));
            EXPECT_EQ(token->getKeyType(key), row.type);
            EXPECT_EQ(token->getAttributeValue(key, CKA_TOKEN).getAt(0), CK_TRUE);
        }
        EXPECT_EQ(m_tokens[0]
                      .attributeToString(token->getAttributeValue(pair.getPubKeyHandle(), CKA_LABEL))
                      .toU16(),
                  u"Открытый");
        // The ID is read as text through attributeToString, so the pattern below can match it.
        const std::string id =
            Utf8(m_tokens[0].attributeToString(token->getAttributeValue(pair.getPrivKeyHandle(), CKA_ID)));
        EXPECT_TRUE(std::regex_match(id, std::regex(R"(\d\d\.\d\d\.\d{4} \d\d\.\d\d\.\d\d\.\d{3})"))) << id;

        // The pair found again from a certificate of its public key, then removed with everything of it.
        auto certificateOf = [&](const CDataBlob& value) {
            return Blob(CertificateOf(Spki(row.keyOid, row.curve, row.hash, Vec(value))));
        };
        CTokenKeyPair found(&m_tokens[0]);
        Vsk::Utils::CError error;
        // The pair found from the certificate reaches the same private key handle.
        ASSERT_TRUE(found.findByCertificate(certificateOf(Value(pair)), u"сертификат", error));
        EXPECT_EQ(found.getPrivKeyHandle(), pair.getPrivKeyHandle());
        // The found pair keeps no certificate bytes of its own.
        EXPECT_TRUE(found.getCertificate().getSize() == 0);
        // destroyObjects removes both keys and clears the pair's handles, returning the object
        // count to its start.
        found.destroyObjects();
        EXPECT_EQ(found.getPubKeyHandle(), 0u);
        EXPECT_EQ(Gost().objectCount(0), objects);
        // A certificate for a value no key has returns false and fills the error with the name
        // passed in.
        EXPECT_FALSE(found.findByCertificate(certificateOf(Data(64)), u"сертификат X", error));
        EXPECT_EQ(Message(error),
                  u"На токене отсутствует публичный ключ, соответствующий сертификату: сертификат X");
    }
}
