// GOST 28147-89 session keys on tokens: generation, ECB and feedback-mode encryption in one call or in
// parts, CryptoPro key meshing, and the export for a recipient through a key agreement between an
// ephemeral key pair on the token and the recipient's public key.
//
// Traces name sizes and SHA-256 digests of the data, never the data or the results themselves. The
// meshed key passes through a host buffer, which is wiped on every path.
#include "pkcs11Impl.h"

#include <vsk/pkcs11/TokenKeyPair.h>
#include <vsk/pkcs11/TokenSessionKey.h>
#include <vsk/utils/base64.h>
#include <vsk/utils/error.h>
#include <vsk/utils/log.h>
#include <vsk/utils/logScope.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <iterator>

namespace Vsk::PKCS11 {

using Vsk::InternalUtils::CLogScope;
using Vsk::Utils::CAString;
using Vsk::Utils::CDataBlob;
using Vsk::Utils::CError;
using Vsk::Utils::CWString;
using Vsk::Utils::NoErrorCode;
using Vsk::Utils::ToWString;

namespace {

// Length in bytes of a GOST 28147-89 key: the size of the meshing constant and of the host buffer
// that keyMeshing decrypts it into.
constexpr size_t GostKeySize = 32;

// DER-encoded parameter-set identifiers, written as CKA_GOST28147_PARAMS on the keys made here.
// Both generate and wrapKey pick one of the two with their tc26Z flag.
constexpr BYTE DerGost28147CryptoProA[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x01};
constexpr BYTE DerGost28147Tc26Z[] = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x05, 0x01, 0x01};

// The key-meshing constant C of RFC 4357, 2.3.2.
constexpr BYTE constForKeyMeshing[GostKeySize] = {
    0x69, 0x00, 0x72, 0x22, 0x64, 0xC9, 0x04, 0x23, 0x8D, 0x3A, 0xDB, 0x96, 0x46, 0xE9, 0x2A, 0xC4,
    0x18, 0xFE, 0xAC, 0x94, 0x00, 0xED, 0x07, 0x12, 0xC0, 0x86, 0xDC, 0xC2, 0xEF, 0x4C, 0xA9, 0x2B};

// E_INVALIDARG.
constexpr HRESULT InvalidArgument = static_cast<HRESULT>(0x80070057L);

// These are not const because CK_ATTRIBUTE takes a non-const pValue. The templates point at these
// statics, so the address stays valid for the whole token call.
CK_BBOOL True = CK_TRUE;
CK_BBOOL False = CK_FALSE;

// A data block as it may appear in a trace: its size and SHA-256 digest.
CWString traceText(const CDataBlob& data) {
    // If EVP_Digest fails, the text keeps only the size part, so a trace line is still produced.
    CWString text = u"size=" + ToWString(static_cast<uint64_t>(data.getSize()));
    BYTE digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.getData(), data.getSize(), digest, &length, EVP_sha256(), nullptr) == 1)
        text += u" sha256=" + CWString(CDataBlob(digest, length, true).toHex(), Vsk::Utils::CP_PROGRAM);
    return text;
}

// Cuts a buffer to the length the token reported.
CDataBlob cut(const CDataBlob& buffer, CK_ULONG length) {
    // Returns the buffer itself when the token filled all of it. Otherwise it returns a cloned
    // prefix: a 16-byte buffer with a reported length of 8 gives a fresh 8-byte block.
    return length < buffer.getSize() ? buffer.getBlock(0, length).clone() : buffer;
}

}  // namespace

// Shared state behind the CTokenSessionKey handle. Copied handles share one CImpl through CRefPtr,
// so the key object and any cipher operation still running belong to all copies at once.
class CTokenSessionKey::CImpl : public Vsk::Utils::CRefMan {
public:
    // Keeps a CToken copy so that the token implementation behind m_pToken lives at least as long
    // as this key. The raw pointer is cached for session and function-list access.
    explicit CImpl(const CToken& token) : m_token(token), m_pToken(token.getImpl()) {}
    // Ends an unfinished operation first, then destroys the key object with raise=false. Any
    // exception is swallowed so that destruction never throws.
    ~CImpl() override {
        try {
            endOperation();
            destroyKey(false);
        } catch (...) {
            // A token that went away took its session objects with it.
        }
    }

    CK_FUNCTION_LIST_PTR functions() const { return m_pToken->functions(); }
    // This is the token object's single session. A cipher operation started here occupies it for
    // every other user of the same token object until it ends.
    CK_SESSION_HANDLE session() const { return m_pToken->m_hSession; }

    // Ends a cipher operation the token still runs (abandoned, or left by a failed part), so that the
    // session is free for the next one: a final call into a buffer ends it whatever it answers.
    void endOperation() {
        // The mark is cleared before the token call. If functions() throws, the operation is not
        // retried later.
        if (m_operation == Operation::None) return;
        const bool encrypting = m_operation == Operation::Encrypting;
        m_operation = Operation::None;
        // The 64-byte buffer takes whatever remainder the token hands back. The output and the
        // return code are both ignored, because the only aim is to terminate the operation.
        BYTE buffer[64];
        CK_ULONG length = sizeof buffer;
        if (encrypting)
            functions()->C_EncryptFinal(session(), buffer, &length);
        else
            functions()->C_DecryptFinal(session(), buffer, &length);
        // After a decryption this buffer can hold plaintext, so it is wiped before the function
        // returns.
        OPENSSL_cleanse(buffer, sizeof buffer);
    }

    // With raise=true a failed destroy throws through checkRetVal; with raise=false it is only
    // logged. The handle is zeroed before either, so a failed destroy is never attempted a second
    // time on the same handle.
    void destroyKey(bool raise) {
        endOperation();
        // A zero handle means that no key is held. Both setKey and generate rely on this to skip
        // destruction.
        if (!m_hSessionKey) return;
        const CK_RV rv = functions()->C_DestroyObject(session(), m_hSessionKey);
        m_hSessionKey = 0;
        if (raise)
            checkRetVal(rv, "C_DestroyObject(m_hSession, m_hSessionKey)");
        else
            logIfError(rv, "C_DestroyObject(m_hSession, m_hSessionKey)");
    }

    // Checks the IV before touching the token. ECB takes no IV, and the feedback mode needs
    // exactly 8 bytes, one GOST block. An operation left over from before is ended before the new
    // Init, because a session runs only one encrypt or decrypt operation at a time.
    void start(const CDataBlob& iv, bool ecb, bool encrypting) {
        CLogScope scope;
        if (scope.getLevel() >= 5)
            scope.enter(encrypting ? "Vsk::PKCS11::CTokenSessionKey::encryptStart"
                                   : "Vsk::PKCS11::CTokenSessionKey::decryptStart",
                        u"IV=" + Vsk::Utils::Base64EncNoCrlfW(iv) + (ecb ? u" ECB" : u""), this);
        if (ecb) {
            if (iv.getSize())
                throw CError(
                    "В режиме ElectronicCodeBook (простой замены) не используется вектор инициализации.",
                    InvalidArgument);
        } else if (iv.getSize() != 8) {
            throw CError("Неверная длина IV", NoErrorCode);
        }
        if (!m_hSessionKey) throw CError("Сессионный ключ не был создан.", NoErrorCode);
        // The clone is owned by this frame and is mutable, so the mechanism can point its
        // non-const pParameter at it for the duration of the Init call.
        CDataBlob parameter = iv.clone();
        CK_MECHANISM encMechanism =
            ecb ? CK_MECHANISM{CKM_GOST28147_ECB, nullptr, 0}
                : CK_MECHANISM{CKM_GOST28147, parameter.getData(), parameter.getSize()};
        // Opens the session if needed. This must come before endOperation and the Init call, since
        // both of them use session().
        m_pToken->openSession();
        endOperation();
        if (encrypting)
            checkRetVal(functions()->C_EncryptInit(session(), &encMechanism, m_hSessionKey),
                        "C_EncryptInit(m_hSession, &encMechanism, m_hSessionKey)");
        else
            checkRetVal(functions()->C_DecryptInit(session(), &encMechanism, m_hSessionKey),
                        "C_DecryptInit(m_hSession, &encMechanism, m_hSessionKey)");
        // Set only after Init succeeded. A failed Init leaves the mark at None, so nothing later
        // tries to finish an operation the token never began.
        m_operation = encrypting ? Operation::Encrypting : Operation::Decrypting;
    }

    // On success the single-part call has already ended the operation on the token, so only the
    // mark is cleared. On any failure, endOperation forces termination before the exception is
    // rethrown.
    CDataBlob oneCall(const CDataBlob& data, bool encrypting) {
        try {
            CDataBlob result = oneCallOnToken(data, encrypting);
            m_operation = Operation::None;
            return result;
        } catch (...) {
            endOperation();
            throw;
        }
    }

    // Between non-final parts the operation stays marked as running. It ends only through the
    // final part or through a failure.
    CDataBlob update(const CDataBlob& data, bool final, bool encrypting) {
        try {
            CDataBlob result = updateOnToken(data, final, encrypting);
            if (final) m_operation = Operation::None;
            return result;
        } catch (...) {
            endOperation();
            throw;
        }
    }

    // Uses the two-call Cryptoki pattern. The first call, with a null output buffer, only reports
    // the length and does not end the operation; the second call fills a buffer of that size. Both
    // calls need a prior encryptStart or decryptStart.
    CDataBlob oneCallOnToken(const CDataBlob& data, bool encrypting) {
        CLogScope scope;
        if (scope.getLevel() >= 5)
            scope.enter(encrypting ? "Vsk::PKCS11::CTokenSessionKey::encrypt"
                                   : "Vsk::PKCS11::CTokenSessionKey::decrypt",
                        traceText(data), this);
        CK_FUNCTION_LIST_PTR list = functions();
        auto call = encrypting ? list->C_Encrypt : list->C_Decrypt;
        CK_ULONG length = 0;
        CK_RV rv = call(session(), data.getData(), data.getSize(), nullptr, &length);
        // A size query that reports no length is judged by its return code, and an error throws
        // here. With CKR_OK and length 0, a one-byte buffer is still offered, so the second call
        // runs with a real buffer and finishes the operation.
        if (!length) checkRetVal(rv, encrypting ? "C_Encrypt" : "C_Decrypt");
        CDataBlob out(static_cast<size_t>(length ? length : 1));
        length = out.getSize();
        checkRetVal(
            call(session(), data.getData(), data.getSize(), out.getData(), &length),
            encrypting ? "C_Encrypt(m_hSession, (LPBYTE)(LPCBYTE)db, db.size(), dbEncrypted, &encryptedLen)"
                       : "C_Decrypt(m_hSession, (LPBYTE)(LPCBYTE)db, db.size(), dbDecrypted, &decryptedLen)");
        // A zero result length gives an empty blob. Otherwise the buffer is trimmed: a 1-byte
        // buffer with a reported length of 1 is returned as it is.
        CDataBlob result = length ? cut(out, length) : CDataBlob();
        if (scope.isEntered()) scope.m_result = traceText(result);
        return result;
    }

    // Runs one Update part and, when final is set, also Final, concatenating both outputs in
    // order. When the input is empty and the token reports no output, the second Update call is
    // skipped altogether.
    CDataBlob updateOnToken(const CDataBlob& data, bool final, bool encrypting) {
        CLogScope scope;
        if (scope.getLevel() >= 5)
            scope.enter(encrypting ? "Vsk::PKCS11::CTokenSessionKey::encryptUpdate"
                                   : "Vsk::PKCS11::CTokenSessionKey::decryptUpdate",
                        traceText(data) + (final ? u" final" : u""), this);
        CK_FUNCTION_LIST_PTR list = functions();
        auto call = encrypting ? list->C_EncryptUpdate : list->C_DecryptUpdate;
        CK_ULONG length = 0;
        CK_RV rv = call(session(), data.getData(), data.getSize(), nullptr, &length);
        if (!length) checkRetVal(rv, encrypting ? "C_EncryptUpdate" : "C_DecryptUpdate");
        CDataBlob result;
        if (length || data.getSize()) {
            // If the token reports no length for non-empty input, a buffer as large as the input
            // is offered instead.
            CDataBlob out(static_cast<size_t>(length ? length : data.getSize()));
            length = out.getSize();
            checkRetVal(call(session(), data.getData(), data.getSize(), out.getData(), &length),
                        encrypting ? "C_EncryptUpdate(m_hSession, (LPBYTE)(LPCBYTE)db, db.size(), "
                                     "dbEncrypted, &encryptedLen)"
                                   : "C_DecryptUpdate(m_hSession, (LPBYTE)(LPCBYTE)db, db.size(), "
                                     "dbDecrypted, &decryptedLen)");
            if (length) result = cut(out, length);
        }
        if (final) {
            auto finish = encrypting ? list->C_EncryptFinal : list->C_DecryptFinal;
            CK_ULONG finalLength = 0;
            // The return code of the null-buffer Final query counts only when it reports no
            // length. Otherwise the second Final call decides success.
            rv = finish(session(), nullptr, &finalLength);
            if (finalLength) {
                CDataBlob last(static_cast<size_t>(finalLength));
                checkRetVal(finish(session(), last.getData(), &finalLength),
                            encrypting ? "C_EncryptFinal(m_hSession, dbEncryptedFinal, &encryptedLen)"
                                       : "C_DecryptFinal(m_hSession, dbDecryptedFinal, &decryptedLen)");
                // The Final remainder is appended after the Update output, so the output order
                // matches the input order.
                result.appendBlob(cut(last, finalLength));
            } else {
                checkRetVal(rv, encrypting ? "C_EncryptFinal" : "C_DecryptFinal");
            }
        }
        if (scope.isEntered()) scope.m_result = traceText(result);
        return result;
    }

    CToken m_token;
    CToken::CImpl* m_pToken;
    // Zero means that no key is held. The handle is set by generate or setKey and released by
    // destroyKey, which the destructor also calls. A handle passed to setKey is therefore
    // destroyed by this object later.
    CK_OBJECT_HANDLE m_hSessionKey = 0;
    enum class Operation { None, Encrypting, Decrypting };
    // The cipher operation started on the token and not yet ended.
    Operation m_operation = Operation::None;
};

// ---- Handle ------------------------------------------------------------------------------------------

CTokenSessionKey::CTokenSessionKey(const CToken* token) {
    // A null or empty token leaves m_pImpl empty. Every method below starts with checkCreated and
    // refuses such a handle.
    if (!token || token->isEmpty()) return;
    m_pImpl = Vsk::Utils::CRefPtr<CImpl>::create(*token);
}
CTokenSessionKey::CTokenSessionKey(const CTokenSessionKey& other) = default;
CTokenSessionKey& CTokenSessionKey::operator=(const CTokenSessionKey& other) = default;
CTokenSessionKey::~CTokenSessionKey() = default;

bool CTokenSessionKey::isCreated() const {
    return m_pImpl && m_pImpl->m_hSessionKey != 0;
}

CK_OBJECT_HANDLE CTokenSessionKey::getKeyHandle() const {
    return m_pImpl ? m_pImpl->m_hSessionKey : 0;
}

// Replaces any current key. The old key is destroyed with raise=true, so a failed destroy throws
// before anything new is made. The new key is a session object (CKA_TOKEN false), private and
// sensitive, and it is extractable so that wrapKey can wrap it.
void CTokenSessionKey::generate(bool tc26Z) const {
    m_pImpl.checkCreated();
    CImpl* p = m_pImpl.get();
    p->m_pToken->openSession();
    p->destroyKey(true);
    CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
    CK_KEY_TYPE keyType = CKK_GOST28147;
    CK_ATTRIBUTE sessionKeyTemplate[] = {
        {CKA_CLASS, &secretClass, sizeof secretClass},
        {CKA_KEY_TYPE, &keyType, sizeof keyType},
        {CKA_ENCRYPT, &True, 1},
        {CKA_DECRYPT, &True, 1},
        {CKA_TOKEN, &False, 1},
        tc26Z ? CK_ATTRIBUTE{CKA_GOST28147_PARAMS, const_cast<BYTE*>(DerGost28147Tc26Z),
                             sizeof DerGost28147Tc26Z}
              : CK_ATTRIBUTE{CKA_GOST28147_PARAMS, const_cast<BYTE*>(DerGost28147CryptoProA),
                             sizeof DerGost28147CryptoProA},
        {CKA_PRIVATE, &True, 1},
        {CKA_EXTRACTABLE, &True, 1},
        {CKA_SENSITIVE, &True, 1},
        {CKA_MODIFIABLE, &False, 1}};
    CK_MECHANISM ckmGOST28147_89_KeyGenMech{CKM_GOST28147_KEY_GEN, nullptr, 0};
    // The new handle is written straight into m_hSessionKey, which destroyKey had zeroed
    // beforehand.
    checkRetVal(p->functions()->C_GenerateKey(p->session(), &ckmGOST28147_89_KeyGenMech, sessionKeyTemplate,
                                              std::size(sessionKeyTemplate), &p->m_hSessionKey),
                "C_GenerateKey(m_hSession, & ckmGOST28147_89_KeyGenMech, sessionKeyTemplate, "
                "ARRAY_COUNT(sessionKeyTemplate), &m_hSessionKey)");
}

// Takes over an existing key handle. The same handle is ignored, because destroying it and then
// storing it would leave a dead handle. Any other previous key is destroyed first, throwing on
// failure.
void CTokenSessionKey::setKey(CK_OBJECT_HANDLE key) const {
    m_pImpl.checkCreated();
    if (key == m_pImpl->m_hSessionKey) return;
    m_pImpl->destroyKey(true);
    m_pImpl->m_hSessionKey = key;
}

void CTokenSessionKey::encryptStart(const CDataBlob& iv, bool ecb) const {
    m_pImpl.checkCreated();
    m_pImpl->start(iv, ecb, true);
}
void CTokenSessionKey::decryptStart(const CDataBlob& iv, bool ecb) const {
    m_pImpl.checkCreated();
    m_pImpl->start(iv, ecb, false);
}
// Both encrypt and decrypt continue the operation begun by encryptStart or decryptStart on this
// handle; the single-part call also ends it.
CDataBlob CTokenSessionKey::encrypt(const CDataBlob& data) const {
    m_pImpl.checkCreated();
    return m_pImpl->oneCall(data, true);
}
CDataBlob CTokenSessionKey::decrypt(const CDataBlob& data) const {
    m_pImpl.checkCreated();
    return m_pImpl->oneCall(data, false);
}
// May be called many times. Pass final=true with the last part to collect the token's remainder
// and end the operation.
CDataBlob CTokenSessionKey::encryptUpdate(const CDataBlob& data, bool final) const {
    m_pImpl.checkCreated();
    return m_pImpl->update(data, final, true);
}
CDataBlob CTokenSessionKey::decryptUpdate(const CDataBlob& data, bool final) const {
    m_pImpl.checkCreated();
    return m_pImpl->update(data, final, false);
}

// Decrypts the 32-byte constant in ECB mode under the current key, then writes the result back as
// the key's CKA_VALUE. Afterwards the same handle holds the meshed key.
void CTokenSessionKey::keyMeshing() const {
    m_pImpl.checkCreated();
    CImpl* p = m_pImpl.get();
    CK_FUNCTION_LIST_PTR list = p->functions();
    p->m_pToken->openSession();
    CK_MECHANISM gost28147EncDecEcbMech{CKM_GOST28147_ECB, nullptr, 0};
    checkRetVal(list->C_DecryptInit(p->session(), &gost28147EncDecEcbMech, p->m_hSessionKey),
                "C_DecryptInit(m_hSession, &gost28147EncDecEcbMech, m_hSessionKey)");
    BYTE keyBlobForMeshing[GostKeySize] = {};
    CK_ULONG keySize = GostKeySize;
    // The single-part C_Decrypt ends the ECB operation started just above, so no m_operation
    // bookkeeping is needed. keySize goes in as 32 and comes back holding the produced length.
    const CK_RV rv = list->C_Decrypt(p->session(), const_cast<BYTE*>(constForKeyMeshing), GostKeySize,
                                     keyBlobForMeshing, &keySize);
    // Both return codes are held until after the wipe so that neither throw can skip it. The
    // decrypt error is reported first.
    CK_RV setRv = CKR_OK;
    if (rv == CKR_OK) {
        CK_ATTRIBUTE keyValueAttr{CKA_VALUE, keyBlobForMeshing, keySize};
        setRv = list->C_SetAttributeValue(p->session(), p->m_hSessionKey, &keyValueAttr, 1);
    }
    // The new key never stays in host memory, whatever the token answered.
    OPENSSL_cleanse(keyBlobForMeshing, sizeof keyBlobForMeshing);
    checkRetVal(
        rv, "C_Decrypt(m_hSession, constForKeyMeshing, GOST_28147_KEY_SIZE, keyBlobForMeshing, &keySize)");
    checkRetVal(setRv, "C_SetAttributeValue(m_hSession, m_hSessionKey, &keyValueAttr, 1)");
}

// Derives a key-encryption key on the token from a fresh ephemeral private key, the recipient's
// public key and the UKM. The session key is then wrapped under it, with the UKM as the wrap
// parameter. Returns the wrapped bytes and puts the ephemeral public value in ephemeralPublicKey.
// The derived key and the ephemeral pair are removed on both success and failure.
CDataBlob CTokenSessionKey::wrapKey(const CDataBlob& recipientPublicKey, const CAString& publicKeyOid,
                                    const CDataBlob& ukm, bool kdf, CDataBlob& ephemeralPublicKey,
                                    const CDataBlob& keyParams) const {
    m_pImpl.checkCreated();
    CImpl* p = m_pImpl.get();
    if (!p->m_hSessionKey) throw CError("Сессионный ключ не был создан.", NoErrorCode);
    CK_MECHANISM_TYPE deriveMechanism;
    // The OID string selects the derive mechanism. Only the first OID listed keeps the CryptoPro-A
    // parameter set; the other two use the TC26 one, and any other OID is rejected before the
    // session is touched.
    bool tc26Z = true;
    if (publicKeyOid == CAString("1.2.643.2.2.19")) {
        deriveMechanism = CKM_GOSTR3410_DERIVE;
        tc26Z = false;
    } else if (publicKeyOid == CAString("1.2.643.7.1.1.1.1")) {
        deriveMechanism = CKM_GOSTR3410_DERIVE;
    } else if (publicKeyOid == CAString("1.2.643.7.1.1.1.2")) {
        deriveMechanism = CKM_GOSTR3410_12_DERIVE;
    } else {
        throw CError(CAString("Не реализовано шифрование ключами ") + publicKeyOid, static_cast<DWORD>(120));
    }
    p->m_pToken->openSession();
    // The UKM must be 8 bytes. This is checked before anything is created on the token, so a wrong
    // UKM leaves nothing to clean up.
    if (ukm.getSize() != 8) throw CError("Неверная длина UKM", NoErrorCode);
    CKeyAgreementParams params(deriveMechanism, recipientPublicKey, ukm, kdf);
    const CDataBlob paramSet = tc26Z
                                   ? CDataBlob(DerGost28147Tc26Z, sizeof DerGost28147Tc26Z, false)
                                   : CDataBlob(DerGost28147CryptoProA, sizeof DerGost28147CryptoProA, false);

    CK_FUNCTION_LIST_PTR list = p->functions();
    CTokenKeyPair ephemeral(&p->m_token);
    CK_OBJECT_HANDLE hDerivedKey = 0;
    CDataBlob wrapped;
    try {
        // The ephemeral pair lives on the recipient's curve and only as long as the session at most.
        prepareEphemeralPair(ephemeral, keyParams);
        // The same local-time text is passed for all three text arguments of generateKeyPair.
        const CWString label = localTimeText(false);
        ephemeral.setAlgsByAlgId(CertOIDToAlgId(publicKeyOid.c_str()));
        ephemeral.generateKeyPair(label, label, label);

        static const char label25[] = "Derived GOST 28147-89 key";
        CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
        CK_KEY_TYPE keyType = CKK_GOST28147;
        // Template for the derived key: a session object that is not sensitive and is extractable,
        // carrying the same parameter set that was chosen above.
        CK_ATTRIBUTE derivedKeyTemplate[] = {{CKA_LABEL, const_cast<char*>(label25), sizeof label25 - 1},
                                             {CKA_CLASS, &secretClass, sizeof secretClass},
                                             {CKA_KEY_TYPE, &keyType, sizeof keyType},
                                             {CKA_TOKEN, &False, 1},
                                             {CKA_MODIFIABLE, &True, 1},
                                             {CKA_PRIVATE, &True, 1},
                                             {CKA_EXTRACTABLE, &True, 1},
                                             {CKA_SENSITIVE, &False, 1},
                                             {CKA_GOST28147_PARAMS, paramSet.getData(), paramSet.getSize()}};
        checkRetVal(list->C_DeriveKey(p->session(), params.mechanism(), ephemeral.getPrivKeyHandle(),
                                      derivedKeyTemplate, std::size(derivedKeyTemplate), &hDerivedKey),
                    "C_DeriveKey(m_hSession, &deriveKeyMechanism, hPrivateKey, derivedKeyTemplate, "
                    "ARRAY_COUNT(derivedKeyTemplate), &hDerivedKey)");

        // Cloned so that the wrap mechanism can take a non-const pointer to a buffer owned by this
        // frame.
        CDataBlob wrapUkm = ukm.clone();
        CK_MECHANISM wrapKeyMechanism{CKM_GOST28147_KEY_WRAP, wrapUkm.getData(), wrapUkm.getSize()};
        CK_ULONG wrappedKeyLength = 0;
        checkRetVal(
            list->C_WrapKey(p->session(), &wrapKeyMechanism, hDerivedKey, p->m_hSessionKey, nullptr,
                            &wrappedKeyLength),
            "C_WrapKey(m_hSession, &wrapKeyMechanism, hDerivedKey, m_hSessionKey, NULL, &wrappedKeyLength)");
        // Size query, then the real call. A reported length of 0 still gets a one-byte buffer, and
        // cut trims the buffer to the length that was actually written.
        CDataBlob dbWrappedKey(static_cast<size_t>(wrappedKeyLength ? wrappedKeyLength : 1));
        wrappedKeyLength = dbWrappedKey.getSize();
        checkRetVal(list->C_WrapKey(p->session(), &wrapKeyMechanism, hDerivedKey, p->m_hSessionKey,
                                    dbWrappedKey.getData(), &wrappedKeyLength),
                    "C_WrapKey(m_hSession, &wrapKeyMechanism, hDerivedKey, m_hSessionKey, dbWrappedKey, "
                    "&wrappedKeyLength)");
        wrapped = cut(dbWrappedKey, wrappedKeyLength);
        // Read before the pair is destroyed below; after destroyObjects the public key handle is
        // gone.
        ephemeralPublicKey = p->m_pToken->getAttributeValue(ephemeral.getPubKeyHandle(), CKA_VALUE);
    } catch (...) {
        // The temporaries go before the failure leaves; the first failure is the one reported.
        if (hDerivedKey) logIfError(list->C_DestroyObject(p->session(), hDerivedKey), "destroy derivedKey");
        try {
            ephemeral.destroyObjects();
        } catch (...) {
        }
        try {
            throw;
        } catch (const CError&) {
            throw;
        } catch (...) {
            throw CError("...", Vsk::Utils::NoErrorCode);
        }
    }
    // Cleanup on success matches the failure path, except that a throw from destroyObjects here
    // propagates and the wrapped result is not returned.
    if (hDerivedKey) logIfError(list->C_DestroyObject(p->session(), hDerivedKey), "destroy derivedKey");
    ephemeral.destroyObjects();
    return wrapped;
}

}  // namespace Vsk::PKCS11
