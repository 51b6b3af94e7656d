// Tokens: the session a token object keeps, login with the remembered user PIN, the slot and token
// records, mechanisms, object search and attributes, random bytes.
//
// A token object opens one read-write serial session on first use and keeps it for its life. The
// caller serialises all use of one token object; only the removal mark comes from the slot-event
// thread. PINs: every copy the token makes (the converted bytes, a wide copy of an 8-bit PIN, the
// remembered PIN handed back) is wiped on every path; the remembered PIN is kept encrypted for this
// process.
#include "pkcs11Impl.h"

#include <vsk/platform/cert.h>
#include <vsk/platform/crypt.h>
#include <vsk/platform/kernel.h>
#include <vsk/utils/error.h>
#include <vsk/utils/file.h>
#include <vsk/utils/log.h>
#include <vsk/utils/logScope.h>
#include <vsk/utils/system.h>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <vector>

namespace Vsk::PKCS11 {

using Vsk::InternalUtils::CLogScope;
using Vsk::InternalUtils::GetLogLevel;
using Vsk::InternalUtils::LogAt;
using Vsk::Utils::CArray;
using Vsk::Utils::CAString;
using Vsk::Utils::CDataBlob;
using Vsk::Utils::CError;
using Vsk::Utils::CLock;
using Vsk::Utils::CRefPtr;
using Vsk::Utils::CWString;
using Vsk::Utils::ToWString;

namespace {

// The error code of a missing login or PIN (SCARD_W_SECURITY_VIOLATION, SCARD_W_CARD_NOT_AUTHENTICATED).
constexpr DWORD ScardWSecurityViolation = 0x8010006F;
// findPrivByPubKey throws this code when a private-key search by CKA_ID finds nothing before
// login. login uses the other code when no PIN is given or remembered.
constexpr DWORD ScardWCardNotAuthenticated = 0x8010006B;

// The level test comes first, so nothing is written below the set log level. Callers still build
// the text before calling.
void logLine(int level, const char* function, const CWString& text) {
    if (GetLogLevel() >= level) LogAt(level, ToWString(function) + u" " + text);
}

CWString wide(const CAString& text) {
    return CWString(text, Vsk::Utils::CP_PROGRAM);
}

CWString hexUpper(const CDataBlob& value) {
    return wide(value.toHex(nullptr, false));
}

// A fixed-width, blank-padded text field of a Cryptoki record.
CWString fieldText(CPKCS11::CImpl* library, const CK_UTF8CHAR* field, size_t size) {
    CWString text = library ? library->fromTokenText(field, size)
                            : CWString(reinterpret_cast<const char*>(field), size, CP_UTF8);
    text.trimRight();
    return text;
}

// The public key of a DER certificate in the form tokens keep in CKA_VALUE: the content of the
// OCTET STRING that GOST keys wrap their point in, otherwise the key bits as they are.
CDataBlob certificatePublicKey(const CDataBlob& der) {
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.getData(), der.getSize());
    // A certificate that CryptoAPI cannot parse yields an empty blob, which the callers treat as
    // "no key".
    if (!cert) return {};
    const CRYPT_BIT_BLOB& bits = cert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
    // The bits are copied before the context is freed, because they point into it.
    CDataBlob key(bits.pbData, bits.cbData, true);
    CertFreeCertificateContext(cert);
    const BYTE* p = key.getData();
    const size_t n = key.getSize();
    // For example, bits of 04 40 followed by 64 bytes give length 64 and header 2; 2 + 64 = 66 =
    // n, so the inner 64 bytes are returned. With 04 81 80, the length 128 comes from the third
    // byte and the header is 3. A longer length form, or any size mismatch, returns the bits
    // unchanged.
    if (n >= 2 && p[0] == 0x04) {
        size_t length = p[1], header = 2;
        if (length == 0x81 && n >= 3) {
            length = p[2];
            header = 3;
        } else if (length == 0x82 && n >= 4) {
            length = (static_cast<size_t>(p[2]) << 8) | p[3];
            header = 4;
        } else if (length >= 0x80) {
            return key;
        }
        if (header + length == n) return key.getBlock(header, length).clone();
    }
    return key;
}

// What a certificate tells of its public key for the search on a token: the key in CKA_VALUE form, for
// RSA the modulus and exponent (big-endian, no leading zeros), and the subject key identifier.
struct CertificateKey {
    // True only when rsaPublicKeyNumbers parsed both numbers. Callers then compare modulus and
    // exponent instead of value.
    bool rsa = false;
    CDataBlob value;
    CDataBlob modulus;
    CDataBlob exponent;
    CDataBlob id;
};

// An unsigned big-endian number without its leading zero bytes: tokens differ in keeping them.
CDataBlob withoutLeadingZeros(const CDataBlob& number) {
    // For example, 00 00 C3 01 becomes C3 01. An all-zero number becomes an empty blob, because
    // `at` reaches the size.
    size_t at = 0;
    while (at < number.getSize() && number.getData()[at] == 0) ++at;
    return at ? number.getBlock(at, number.getSize() - at).clone() : number;
}

CDataBlob integerBytes(const ASN1_TYPE* item) {
    // A missing item or a non-INTEGER gives an empty blob, and rsaPublicKeyNumbers treats that as
    // failure.
    if (!item || item->type != V_ASN1_INTEGER) return {};
    const ASN1_INTEGER* integer = item->value.integer;
    return withoutLeadingZeros(
        CDataBlob(ASN1_STRING_get0_data(integer), static_cast<size_t>(ASN1_STRING_length(integer)), true));
}

// The CKA_VALUE form comes from the CryptoAPI parse. The subject key identifier and the RSA
// numbers come from OpenSSL. If OpenSSL cannot read the certificate, only value is filled.
CertificateKey certificateKey(const CDataBlob& der) {
    CertificateKey key;
    key.value = certificatePublicKey(der);
    // A key OpenSSL cannot decode (GOST without its engine) leaves errors behind that are no concern
    // of the callers: only the raw key bits are read here.
    ERR_set_mark();
    // The guard restores the OpenSSL error queue on every return path, including the early returns
    // below.
    struct PopMark {
        ~PopMark() { ERR_pop_to_mark(); }
    } popMark;
    const unsigned char* at = der.getData();
    std::unique_ptr<X509, decltype(&X509_free)> x509(d2i_X509(nullptr, &at, static_cast<long>(der.getSize())),
                                                     &X509_free);
    if (!x509) return key;
    if (const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x509.get()))
        key.id = CDataBlob(ASN1_STRING_get0_data(ski), static_cast<size_t>(ASN1_STRING_length(ski)), true);
    ASN1_OBJECT* algorithm = nullptr;
    const unsigned char* bits = nullptr;
    int length = 0;
    // Only rsaEncryption keys get their modulus and exponent. Every other algorithm keeps rsa
    // false, so callers match it by CKA_VALUE instead.
    if (!X509_PUBKEY_get0_param(&algorithm, &bits, &length, nullptr, X509_get_X509_PUBKEY(x509.get())) ||
        OBJ_obj2nid(algorithm) != NID_rsaEncryption || length < 0)
        return key;
    key.rsa =
        rsaPublicKeyNumbers(CDataBlob(bits, static_cast<size_t>(length), true), key.modulus, key.exponent);
    return key;
}

// Wipes a wide PIN when the scope ends, whatever way it ends.
class CPinWipe {
public:
    // Not copyable, so only one guard wipes a given string. arm chooses the target after
    // construction, as login does only when it substitutes the remembered PIN.
    explicit CPinWipe(CWString* pin = nullptr) : m_pin(pin) {}
    ~CPinWipe() {
        if (m_pin) m_pin->zeroFill();
    }
    void arm(CWString* pin) { m_pin = pin; }
    CPinWipe(const CPinWipe&) = delete;
    CPinWipe& operator=(const CPinWipe&) = delete;

private:
    CWString* m_pin;
};

}  // namespace

// Both outputs are cleared first, so a false return never leaves old values behind. Only a
// sequence of exactly two items that consumes all the input is accepted; trailing bytes make it
// fail.
bool rsaPublicKeyNumbers(const CDataBlob& der, CDataBlob& modulus, CDataBlob& exponent) {
    modulus.clear();
    exponent.clear();
    // Bytes that are no such key leave OpenSSL errors behind that concern no caller.
    ERR_set_mark();
    struct PopMark {
        ~PopMark() { ERR_pop_to_mark(); }
    } popMark;
    // RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }
    const unsigned char* at = der.getData();
    std::unique_ptr<ASN1_SEQUENCE_ANY, void (*)(ASN1_SEQUENCE_ANY*)> fields(
        d2i_ASN1_SEQUENCE_ANY(nullptr, &at, static_cast<long>(der.getSize())),
        [](ASN1_SEQUENCE_ANY* s) { sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free); });
    if (!fields || sk_ASN1_TYPE_num(fields.get()) != 2 || at != der.getData() + der.getSize()) return false;
    modulus = integerBytes(sk_ASN1_TYPE_value(fields.get(), 0));
    exponent = integerBytes(sk_ASN1_TYPE_value(fields.get(), 1));
    // Fails when either number strips down to nothing. For example, a modulus encoded as 00 gives
    // an empty blob and the result false.
    return modulus.getSize() != 0 && exponent.getSize() != 0;
}

CWString versionToString(const CK_VERSION& v) {
    return ToWString(static_cast<uint32_t>(v.major)) + u"." + ToWString(static_cast<uint32_t>(v.minor));
}

// Empty until token info has been loaded. The slot description is preferred, and the manufacturer
// ID is used when slot info is missing or its trimmed description is blank. The parts are joined
// with " - ".
CWString TokenSlot::getName() const {
    if (!hasTokenInfo) return {};
    const CWString first = hasSlotInfo && slotInfo.slotDescription.getLength() ? slotInfo.slotDescription
                                                                               : tokenInfo.manufacturerID;
    return first + u" - " + tokenInfo.model + u" - " + tokenInfo.serialNumber;
}

// ---- Remembered PIN ------------------------------------------------------------------------------------

void CRememberedPin::put(const CWString& pin) {
    // clear runs first, so an empty PIN leaves nothing remembered.
    clear();
    const size_t length = pin.getLength();
    if (!length) return;
    const size_t bytes = length * sizeof(WCHAR);
    // Rounded up to whole protection blocks. For example, 5 two-byte characters are 10 bytes,
    // which become 16 with a 16-byte block. m_length keeps the character count so that get ignores
    // the padding.
    const size_t padded = (bytes + CRYPTPROTECTMEMORY_BLOCK_SIZE - 1) / CRYPTPROTECTMEMORY_BLOCK_SIZE *
                          CRYPTPROTECTMEMORY_BLOCK_SIZE;
    CDataBlob block(padded);
    // The padding is zeroed, so the bytes after the PIN carry nothing.
    std::memset(block.getData(), 0, padded);
    std::memcpy(block.getData(), pin.c_str(), bytes);
    m_protected =
        CryptProtectMemory(block.getData(), static_cast<DWORD>(padded), CRYPTPROTECTMEMORY_SAME_PROCESS);
    // If protection fails, the bytes are still stored but unencrypted, and m_protected stays
    // false, so get copies them out without decrypting.
    if (!m_protected)
        logLine(1, "PKCS11::CRememberedPin::put",
                u"CryptProtectMemory " + Vsk::Utils::GetSystemErrorText(GetLastError()));
    m_bytes = block;
    m_length = length;
}

CWString CRememberedPin::get() const {
    if (!m_bytes.getSize()) return {};
    // Decryption works on a clone, so the stored block stays encrypted. The decrypted clone is
    // wiped as soon as the string has been built from it.
    CDataBlob copy = m_bytes.clone();
    if (m_protected &&
        !CryptUnprotectMemory(copy.getData(), copy.getSize(), CRYPTPROTECTMEMORY_SAME_PROCESS)) {
        // Bytes that cannot be decrypted are never handed to a token as a PIN: it counts wrong PINs.
        logLine(1, "PKCS11::CRememberedPin::get",
                u"CryptUnprotectMemory " + Vsk::Utils::GetSystemErrorText(GetLastError()));
        copy.zeroFill();
        return {};
    }
    CWString pin(reinterpret_cast<const WCHAR*>(copy.getData()), m_length);
    copy.zeroFill();
    return pin;
}

void CRememberedPin::clear() {
    if (m_bytes.getSize()) m_bytes.zeroFill();
    m_bytes = CDataBlob();
    m_length = 0;
    m_protected = false;
}

// ---- Token object ----------------------------------------------------------------------------------

CToken::CImpl::CImpl(const CPKCS11& library, CK_SLOT_ID slot)
    : m_library(library), m_pLib(library.getImpl()) {
    m_info.slotId = slot;
    m_pLib->addToken(this);
}

CToken::CImpl::~CImpl() {
    // The session is closed (with logout when logged in) before the token is unregistered. The
    // remembered PIN is wiped last.
    closeSession();
    m_pLib->removeToken(this);
    m_info = TokenSlot();
    m_pin.clear();
}

// The function list is read under the library lock. If the library has none,
// CKR_CRYPTOKI_NOT_INITIALIZED is thrown, so callers never call through a null list.
CK_FUNCTION_LIST_PTR CToken::CImpl::functions() const {
    CK_FUNCTION_LIST_PTR list;
    {
        CLock lock(m_pLib);
        list = m_pLib->m_functions;
    }
    if (!list) checkRetVal(CKR_CRYPTOKI_NOT_INITIALIZED, "C_GetFunctionList");
    return list;
}

UINT CToken::CImpl::getCodePage() {
    return m_pLib->getCodePage();
}

void CToken::CImpl::openSession() {
    // Idempotent. Once opened, the serial read-write session stays until closeSession, and all
    // methods of this object share it.
    if (m_hSession) return;
    checkRetVal(functions()->C_OpenSession(m_info.slotId, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                           nullptr, &m_hSession),
                "C_OpenSession(m_info.slotId, (CKF_SERIAL_SESSION | CKF_RW_SESSION), 0, 0, &m_hSession)");
}

void CToken::CImpl::closeSession() {
    if (m_hSession) {
        CK_FUNCTION_LIST_PTR list;
        {
            CLock lock(m_pLib);
            list = m_pLib->m_functions;
        }
        // A finalised library has closed every session already.
        if (list) {
            // Return codes are ignored so that closing always reaches the state reset below.
            if (m_loggedIn) list->C_Logout(m_hSession);
            list->C_CloseSession(m_hSession);
        }
    }
    // Reset even when the library is gone, so a later openSession starts afresh.
    m_loggedIn = false;
    m_hSession = 0;
}

// An empty pin is replaced by the remembered PIN, and substituteWipe wipes that copy on every
// exit. An existing login is ended first. CKR_USER_ALREADY_LOGGED_IN counts as success and is only
// logged. Only a user PIN is remembered, never an SO PIN. On success the pin argument is wiped.
void CToken::CImpl::login(CWString& pin, bool so) {
    // A PIN the token fills in from memory is its own copy: wiped whatever happens.
    CPinWipe substituteWipe;
    if (!pin.getLength()) {
        if (m_pin.isEmpty())
            throw CError(CWString(u"Не задан ПИН код токена \"") + getName() + u"\"!",
                         ScardWSecurityViolation);
        pin = m_pin.get();
        substituteWipe.arm(&pin);
    }
    CK_FUNCTION_LIST_PTR list = functions();
    openSession();
    if (m_loggedIn) {
        // The flag is cleared before C_Logout, so closeSession does not log out again if this call
        // fails.
        m_loggedIn = false;
        checkRetVal(list->C_Logout(m_hSession), "C_Logout(m_hSession)");
    }
    CAString converted = m_pLib->toTokenText(pin);
    const CK_RV rv = list->C_Login(m_hSession, so ? CKU_SO : CKU_USER,
                                   reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(converted.c_str())),
                                   converted.getLength());
    // Wiped right after C_Login and before its result is checked, so a throwing check cannot skip
    // the wipe.
    converted.zeroFill();
    if (rv == CKR_USER_ALREADY_LOGGED_IN)
        logLine(2, "PKCS11::CToken::CImpl::login", wide(rvCallText(rv, "C_Login")));
    else
        checkRetVal(rv, "C_Login");
    m_loggedIn = true;
    if (!so) m_pin.put(pin);
    pin.zeroFill();
}

void CToken::CImpl::logout() {
    // Without a session or a login there is nothing to end. The flag is cleared before the call,
    // so it is false even when C_Logout fails.
    if (!m_hSession || !m_loggedIn) {
        m_loggedIn = false;
        return;
    }
    m_loggedIn = false;
    checkRetVal(functions()->C_Logout(m_hSession), "C_Logout(m_hSession)");
}

const SlotInfo& CToken::CImpl::getSlotInfo() {
    // Read from the token once, then cached in m_info. Later changes to the slot are not picked
    // up, and the returned reference points into m_info.
    if (!m_info.hasSlotInfo) {
        CK_SLOT_INFO si;
        checkRetVal(functions()->C_GetSlotInfo(m_info.slotId, &si), "C_GetSlotInfo(m_info.slotId, &si)");
        SlotInfo& info = m_info.slotInfo;
        info.slotDescription = fieldText(m_pLib, si.slotDescription, sizeof si.slotDescription);
        info.manufacturerID = fieldText(m_pLib, si.manufacturerID, sizeof si.manufacturerID);
        info.flags = si.flags;
        info.hardwareVersion = si.hardwareVersion;
        info.firmwareVersion = si.firmwareVersion;
        m_info.hasSlotInfo = true;
    }
    return m_info.slotInfo;
}

const TokenInfo& CToken::CImpl::getTokenInfo() {
    // Cached like the slot info. The session counts and free-memory figures are therefore a
    // snapshot taken at the first call.
    if (!m_info.hasTokenInfo) {
        CK_TOKEN_INFO ti;
        checkRetVal(functions()->C_GetTokenInfo(m_info.slotId, &ti), "C_GetTokenInfo(m_info.slotId, &ti)");
        TokenInfo& info = m_info.tokenInfo;
        info.label = fieldText(m_pLib, ti.label, sizeof ti.label);
        info.manufacturerID = fieldText(m_pLib, ti.manufacturerID, sizeof ti.manufacturerID);
        info.model = fieldText(m_pLib, ti.model, sizeof ti.model);
        info.serialNumber = fieldText(m_pLib, ti.serialNumber, sizeof ti.serialNumber);
        info.flags = ti.flags;
        info.maxSessionCount = ti.ulMaxSessionCount;
        info.sessionCount = ti.ulSessionCount;
        info.maxRwSessionCount = ti.ulMaxRwSessionCount;
        info.rwSessionCount = ti.ulRwSessionCount;
        info.maxPinLen = ti.ulMaxPinLen;
        info.minPinLen = ti.ulMinPinLen;
        info.totalPublicMemory = ti.ulTotalPublicMemory;
        info.freePublicMemory = ti.ulFreePublicMemory;
        info.totalPrivateMemory = ti.ulTotalPrivateMemory;
        info.freePrivateMemory = ti.ulFreePrivateMemory;
        info.hardwareVersion = ti.hardwareVersion;
        info.firmwareVersion = ti.firmwareVersion;
        info.utcTime = fieldText(m_pLib, ti.utcTime, sizeof ti.utcTime);
        m_info.hasTokenInfo = true;
    }
    return m_info.tokenInfo;
}

CWString CToken::CImpl::getName() {
    getSlotInfo();
    getTokenInfo();
    return m_info.getName();
}

// With requiredFlags of -1, every mechanism with any flag set is kept. Otherwise a mechanism must
// carry all the required flags: CKF_SIGN keeps one flagged SIGN|VERIFY and drops one with VERIFY
// alone. Mechanisms whose info cannot be read are skipped.
CArray<MechanismInfo> CToken::CImpl::getAlgs(CK_FLAGS requiredFlags) {
    CK_FUNCTION_LIST_PTR list = functions();
    CK_ULONG count = 0;
    checkRetVal(list->C_GetMechanismList(m_info.slotId, nullptr, &count),
                "C_GetMechanismList(m_info.slotId, NULL, &cnt)");
    std::vector<CK_MECHANISM_TYPE> types(count);
    if (count)
        checkRetVal(list->C_GetMechanismList(m_info.slotId, types.data(), &count),
                    "C_GetMechanismList(m_info.slotId, pMechanismList, &cnt)");
    // The second call may report fewer types than the first, and the resize keeps only those.
    types.resize(count);
    CArray<MechanismInfo> kept;
    CWString text;
    for (CK_MECHANISM_TYPE type : types) {
        MechanismInfo m;
        m.type = type;
        if (list->C_GetMechanismInfo(m_info.slotId, type, &m.info) != CKR_OK) continue;
        const bool keep = requiredFlags == static_cast<CK_FLAGS>(-1)
                              ? m.info.flags != 0
                              : (m.info.flags & requiredFlags) == requiredFlags;
        if (!keep) continue;
        kept.add(m);
        if (GetLogLevel() >= 4) {
            if (text.getLength()) text += u",\r\n";
            text += u"type=" + ToWString(static_cast<uint64_t>(type), 16) + u" ulMinKeySize=" +
                    ToWString(static_cast<uint64_t>(m.info.ulMinKeySize)) + u" ulMaxKeySize=" +
                    ToWString(static_cast<uint64_t>(m.info.ulMaxKeySize)) + u" flags=" +
                    ToWString(static_cast<uint64_t>(m.info.flags), 16);
        }
    }
    if (text.getLength()) logLine(4, "PKCS11::CToken::CImpl::getAlgs", text);
    return kept;
}

// Queries the token afresh on every call through getAlgs; nothing is cached.
bool CToken::CImpl::hasMechanism(CK_MECHANISM_TYPE mechanism, CK_FLAGS requiredFlags) {
    for (const MechanismInfo& m : getAlgs(requiredFlags))
        if (m.type == mechanism) return true;
    return false;
}

// Fetches one handle per C_FindObjects call until none is returned. C_FindObjectsFinal runs on
// both paths, but only on success does its failure throw.
CArray<CK_OBJECT_HANDLE> CToken::CImpl::findObjects(CK_ATTRIBUTE* attributes, CK_ULONG count) {
    CK_FUNCTION_LIST_PTR list = functions();
    openSession();
    checkRetVal(list->C_FindObjectsInit(m_hSession, attributes, count),
                "C_FindObjectsInit(m_hSession, pAttr, ulCount)");
    CArray<CK_OBJECT_HANDLE> found;
    try {
        for (;;) {
            CK_OBJECT_HANDLE object = 0;
            CK_ULONG n = 0;
            checkRetVal(list->C_FindObjects(m_hSession, &object, 1, &n),
                        "C_FindObjects(m_hSession, &hObject, 1, &pulObjectCount)");
            if (n == 0) break;
            found.add(object);
        }
    } catch (...) {
        // The search must not stay open on the session: the next one would be refused.
        logIfError(list->C_FindObjectsFinal(m_hSession), "C_FindObjectsFinal(m_hSession)");
        throw;
    }
    checkRetVal(list->C_FindObjectsFinal(m_hSession), "C_FindObjectsFinal(m_hSession)");
    return found;
}

CDataBlob CToken::CImpl::getAttributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    CK_FUNCTION_LIST_PTR list = functions();
    openSession();
    CK_ATTRIBUTE attribute{type, nullptr, 0};
    CK_RV rv = list->C_GetAttributeValue(m_hSession, object, &attribute, 1);
    // An invalid handle, or a size query answering CKR_BUFFER_TOO_SMALL with length 0, throws.
    // Other failures, unavailable information and zero-length values give an empty blob.
    if (rv == CKR_OBJECT_HANDLE_INVALID || (rv == CKR_BUFFER_TOO_SMALL && attribute.ulValueLen == 0))
        throw CError(rvText(rv), Vsk::Utils::NoErrorCode);
    if ((rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL) || attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return {};
    if (attribute.ulValueLen == 0) return {};
    CDataBlob value(static_cast<size_t>(attribute.ulValueLen));
    attribute.pValue = value.getData();
    rv = list->C_GetAttributeValue(m_hSession, object, &attribute, 1);
    // A second answer longer than the buffer gives an empty blob. A shorter one is trimmed to the
    // reported length.
    if (rv != CKR_OK || attribute.ulValueLen > value.getSize()) return {};
    if (attribute.ulValueLen < value.getSize()) return value.getBlock(0, attribute.ulValueLen).clone();
    return value;
}

CK_KEY_TYPE CToken::CImpl::getKeyType(CK_OBJECT_HANDLE object) {
    const CDataBlob value = getAttributeValue(object, CKA_KEY_TYPE);
    bool ok = value.getSize() != 0;
    const uint32_t type = ok ? value.toUInt32(&ok) : 0;
    // An empty value, or one that toUInt32 rejects, throws with the bytes in hex in the message.
    if (!ok) throw CError(CWString(u"Тип ключа не ULONG: ") + hexUpper(value), Vsk::Utils::NoErrorCode);
    return type;
}

CK_OBJECT_HANDLE CToken::CImpl::createObject(CK_ATTRIBUTE* attributes, CK_ULONG count) {
    CK_FUNCTION_LIST_PTR list = functions();
    openSession();
    CK_OBJECT_HANDLE object = 0;
    checkRetVal(list->C_CreateObject(m_hSession, attributes, count, &object),
                "C_CreateObject(m_hSession, pTemplate, ulCount, &hObject)");
    return object;
}

void CToken::CImpl::destroyObject(CK_OBJECT_HANDLE& object) {
    // A zero handle is a no-op. The caller's handle is zeroed only after a successful destroy.
    if (!object) return;
    CK_FUNCTION_LIST_PTR list = functions();
    openSession();
    checkRetVal(list->C_DestroyObject(m_hSession, object), "C_DestroyObject(m_hSession, handle)");
    object = 0;
}

namespace {

// The first object of a {class, value} search; several are logged.
CK_OBJECT_HANDLE findByValue(CToken::CImpl* token, CK_OBJECT_CLASS objectClass, const CDataBlob& value,
                             const WCHAR* severalText, const char* traceName) {
    // Searches for the class plus an exact CKA_VALUE and returns the first hit, or 0. Duplicates
    // are logged at level 2 with the caller's text, and the handle found is traced from level 3.
    CLogScope scope(traceName, 4, GetLogLevel() >= 4 ? hexUpper(value) : CWString(), token);
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                             {CKA_VALUE, value.getData(), value.getSize()}};
    const CArray<CK_OBJECT_HANDLE> found = token->findObjects(search, 2);
    CK_OBJECT_HANDLE object = 0;
    if (!found.isEmpty()) object = found[0];
    if (found.getCount() > 1)
        logLine(2, "PKCS11::CToken::CImpl::findObjects", CWString(severalText) + hexUpper(value));
    if (scope.getLevel() >= 3) scope.m_result = ToWString(static_cast<uint64_t>(object));
    return object;
}

}  // namespace

// RSA keys have no CKA_VALUE: only the certificate's modulus and exponent find them
// (findPubKeyOfCertificate).
CK_OBJECT_HANDLE CToken::CImpl::findPubKey(const CDataBlob& value) {
    return findByValue(this, CKO_PUBLIC_KEY, value, u"На токене более одного публичного ключа со значением: ",
                       "Vsk::PKCS11::CToken::findPubKey");
}

CK_OBJECT_HANDLE CToken::CImpl::findPubKeyOfCertificate(const CDataBlob& der) {
    const CertificateKey wanted = certificateKey(der);
    CLogScope scope("Vsk::PKCS11::CToken::findPubKeyOfCertificate", 4,
                    GetLogLevel() >= 4 ? hexUpper(wanted.rsa ? wanted.modulus : wanted.value) : CWString(),
                    this);
    // Tries three searches in order. The first matches CKA_ID, and there a key with unreadable
    // material is accepted. For RSA the second scans every RSA public key, and there an unreadable
    // key is rejected. For other keys the second is the exact CKA_VALUE search. An RSA certificate
    // never reaches findPubKey.
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    // Whether a key object holds the certificate's key; `unreadable` answers for a key whose material
    // the token does not show.
    auto holds = [&](CK_OBJECT_HANDLE key, bool unreadable) {
        if (wanted.rsa) {
            const CDataBlob modulus = withoutLeadingZeros(getAttributeValue(key, CKA_MODULUS));
            const CDataBlob exponent = withoutLeadingZeros(getAttributeValue(key, CKA_PUBLIC_EXPONENT));
            // Both sides have their leading zeros stripped, so 00 C3 on the token matches C3 from
            // the certificate.
            if (!modulus.getSize() || !exponent.getSize()) return unreadable;
            return modulus == wanted.modulus && exponent == wanted.exponent;
        }
        const CDataBlob value = getAttributeValue(key, CKA_VALUE);
        if (!value.getSize()) return unreadable;
        return value == wanted.value;
    };
    CK_OBJECT_HANDLE found = 0;
    if (wanted.id.getSize()) {
        CK_ATTRIBUTE byId[] = {{CKA_CLASS, &publicClass, sizeof publicClass},
                               {CKA_ID, wanted.id.getData(), wanted.id.getSize()}};
        for (CK_OBJECT_HANDLE key : findObjects(byId, 2))
            if (holds(key, true)) {
                found = key;
                break;
            }
    }
    if (!found && wanted.rsa) {
        CK_KEY_TYPE rsa = CKK_RSA;
        CK_ATTRIBUTE byType[] = {{CKA_CLASS, &publicClass, sizeof publicClass},
                                 {CKA_KEY_TYPE, &rsa, sizeof rsa}};
        for (CK_OBJECT_HANDLE key : findObjects(byType, 2))
            if (holds(key, false)) {
                found = key;
                break;
            }
    } else if (!found && wanted.value.getSize()) {
        found = findPubKey(wanted.value);
    }
    if (scope.getLevel() >= 3) scope.m_result = ToWString(static_cast<uint64_t>(found));
    return found;
}

CK_OBJECT_HANDLE CToken::CImpl::findCertificate(const CDataBlob& der) {
    return findByValue(this, CKO_CERTIFICATE, der, u"На токене более одного сертификата со значением: ",
                       "Vsk::PKCS11::CToken::findCertificate");
}

CK_OBJECT_HANDLE CToken::CImpl::findCertByPubKey(CK_OBJECT_HANDLE publicKey) {
    // Each certificate's extracted key is compared with the key's CKA_VALUE, first among
    // certificates with the same CKA_ID and then among all of them. A public key without CKA_VALUE
    // never matches, because an empty certificate key is skipped, so the result is then 0.
    const CDataBlob id = getAttributeValue(publicKey, CKA_ID);
    const CDataBlob keyValue = getAttributeValue(publicKey, CKA_VALUE);
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    auto firstMatching = [&](CK_ATTRIBUTE* search, CK_ULONG count) -> CK_OBJECT_HANDLE {
        for (CK_OBJECT_HANDLE cert : findObjects(search, count)) {
            const CDataBlob key = certificatePublicKey(getAttributeValue(cert, CKA_VALUE));
            if (key.getSize() && key == keyValue) return cert;
        }
        return 0;
    };
    if (id.getSize()) {
        CK_ATTRIBUTE byId[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                               {CKA_ID, id.getData(), id.getSize()}};
        if (CK_OBJECT_HANDLE cert = firstMatching(byId, 2)) return cert;
    }
    CK_ATTRIBUTE all[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass}};
    return firstMatching(all, 1);
}

CK_OBJECT_HANDLE CToken::CImpl::findPrivByPubKey(CK_OBJECT_HANDLE publicKey) {
    // The first search uses CKA_ID and key type, and a single hit must still pass the
    // sign-and-verify test. Several hits, a mismatch or an empty CKA_ID fall through to a scan of
    // every private key of that type, testing each in turn. The result is 0 when none fits.
    const CDataBlob id = getAttributeValue(publicKey, CKA_ID);
    CK_KEY_TYPE keyType = getKeyType(publicKey);
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    const char* const function = "PKCS11::CToken::CImpl::findPrivByPubKey";
    if (id.getSize()) {
        CK_ATTRIBUTE byId[] = {{CKA_CLASS, &privateClass, sizeof privateClass},
                               {CKA_KEY_TYPE, &keyType, sizeof keyType},
                               {CKA_ID, id.getData(), id.getSize()}};
        const CArray<CK_OBJECT_HANDLE> found = findObjects(byId, 3);
        if (found.isEmpty()) {
            // Private objects become visible only after login, so an empty result before login is
            // reported as missing authentication rather than as a missing key.
            if (!m_loggedIn) throw CError("Не авторизовались на токене!", ScardWCardNotAuthenticated);
            logLine(2, function, u"На токене отсутствует закрытый ключ с CKA_ID=" + attributeToString(id));
        } else if (found.getCount() == 1) {
            if (isPubKeyCorrespondPrivKey(publicKey, found[0])) return found[0];
            logLine(2, function,
                    u"На токене закрытый ключ с CKA_ID=" + attributeToString(id) +
                        u" не соответствует открытому с тем же CKA_ID");
        } else {
            logLine(2, function,
                    u"На токене " + ToWString(static_cast<uint64_t>(found.getCount())) +
                        u" закрытых ключей с CKA_ID=" + attributeToString(id));
        }
    } else {
        logLine(2, function,
                u"CKA_ID публичного ключа " + ToWString(static_cast<uint64_t>(publicKey)) + u" пуст");
    }
    CK_ATTRIBUTE byType[] = {{CKA_CLASS, &privateClass, sizeof privateClass},
                             {CKA_KEY_TYPE, &keyType, sizeof keyType}};
    for (CK_OBJECT_HANDLE privateKey : findObjects(byType, 2))
        if (isPubKeyCorrespondPrivKey(publicKey, privateKey)) return privateKey;
    logLine(2, function,
            u"На токене отсутствует закрытый ключ, соотвтетствующий открытому " +
                ToWString(static_cast<uint64_t>(publicKey)));
    return 0;
}

bool CToken::CImpl::isPubKeyCorrespondPrivKey(CK_OBJECT_HANDLE publicKey, CK_OBJECT_HANDLE privateKey) {
    // Signs random data with the private key and verifies it with the public key. A CError during
    // verification means the keys do not match; failures while signing throw. The data is 32
    // bytes, or 64 for the 512-bit GOST mechanism.
    const CK_KEY_TYPE keyType = getKeyType(publicKey);
    CK_MECHANISM_TYPE mechanism;
    size_t length = 32;
    if (keyType == CKK_GOSTR3410) {
        mechanism = CKM_GOSTR3410;
    } else if (keyType == CKK_GOSTR3410_512) {
        mechanism = CKM_GOSTR3410_512;
        length = 64;
    } else {
        const CArray<MechanismInfo> signing = getAlgs(CKF_SIGN);
        auto listed = [&](CK_MECHANISM_TYPE type) {
            for (const MechanismInfo& m : signing)
                if (m.type == type) return true;
            return false;
        };
        // RSA and EC keys are tried with their own raw mechanism: a GOST one would refuse them.
        const CK_MECHANISM_TYPE own = keyType == CKK_RSA ? CKM_RSA_PKCS : keyType == CKK_EC ? CKM_ECDSA : 0;
        // For example, an RSA key uses CKM_RSA_PKCS when the token lists it for signing. Otherwise
        // the GOST mechanisms are tried in the order shown.
        if (own && listed(own)) {
            mechanism = own;
        } else if (listed(CKM_GOSTR3410)) {
            mechanism = CKM_GOSTR3410;
        } else if (listed(CKM_GOSTR3410_512)) {
            mechanism = CKM_GOSTR3410_512;
            length = 64;
        } else {
            // No mechanism of the token fits the key: a trial with another algorithm's mechanism
            // would only fail, so the token is said not to sign with it.
            throw CError(CWString(u"Токен \"") + getName() + u"\" не поддерживает алгоритмы подписывания.",
                         Vsk::Utils::NoErrorCode);
        }
    }
    CDataBlob data(length);
    data.fillRandom();
    CK_FUNCTION_LIST_PTR list = functions();
    openSession();
    CK_MECHANISM mech{mechanism, nullptr, 0};
    checkRetVal(list->C_SignInit(m_hSession, &mech, privateKey),
                "C_SignInit(m_hSession, &mech, m_hPrivateKey)");
    CK_ULONG signatureLength = 0;
    checkRetVal(list->C_Sign(m_hSession, data.getData(), data.getSize(), nullptr, &signatureLength),
                "C_Sign(m_hSession, db, db.size(), NULL, &len)", true);
    // signatureLength arrives from the size query and leaves the second call holding the real
    // length, which is then used for C_Verify.
    CDataBlob signature(static_cast<size_t>(signatureLength ? signatureLength : 1));
    checkRetVal(
        list->C_Sign(m_hSession, data.getData(), data.getSize(), signature.getData(), &signatureLength),
        "C_Sign(m_hSession, db, db.size(), sign, &len)");
    try {
        checkRetVal(list->C_VerifyInit(m_hSession, &mech, publicKey),
                    "C_VerifyInit(m_hSession, &mech, hPubKey)");
        checkRetVal(
            list->C_Verify(m_hSession, data.getData(), data.getSize(), signature.getData(), signatureLength),
            "C_Verify(m_hSession, db, db.size(), sign, len)");
    } catch (const CError&) {
        return false;
    }
    return true;
}

void CToken::CImpl::generateRandom(CDataBlob& data) {
    // An empty blob is a no-op. The session opens only when bytes are needed.
    if (!data.getSize()) return;
    CK_FUNCTION_LIST_PTR list = functions();
    openSession();
    SYSTEMTIME now;
    GetSystemTime(&now);
    // A failed seed is only logged, so a token that refuses C_SeedRandom still generates.
    logIfError(list->C_SeedRandom(m_hSession, reinterpret_cast<CK_BYTE_PTR>(&now), sizeof now), "SeedRandom");
    checkRetVal(list->C_GenerateRandom(m_hSession, data.getData(), data.getSize()),
                "C_GenerateRandom(m_hSession, db, db.size())");
}

CWString CToken::CImpl::attributeToString(const CDataBlob& value) {
    if (!value.getSize()) return {};
    // The value is decoded as token text. For example, "key1" is returned as it is, but a value
    // containing a 0x01 byte is shown whole in hex. Besides Latin-1, the basic Cyrillic letters
    // count as printable.
    const CWString text = m_pLib->fromTokenText(value.getData(), value.getSize());
    for (DWORD i = 0; i < text.getLength(); ++i) {
        const WCHAR c = text.c_str()[i];
        const bool printable = c == u'\t' || (c >= 0x20 && c <= 0xFE) || (c >= 0x410 && c <= 0x44F);
        if (!printable) return hexUpper(value);
    }
    return text;
}

// ---- Handle ------------------------------------------------------------------------------------------

CToken::CToken(CPKCS11* library, CK_SLOT_ID slot) {
    // A null library leaves the handle empty. For an empty library handle, checkCreated runs on an
    // empty pointer before any token is made.
    if (!library) return;
    if (library->isEmpty()) CRefPtr<CPKCS11::CImpl>().checkCreated();
    m_pImpl = CRefPtr<CImpl>::create(*library, slot);
}
CToken::CToken(CImpl* impl) : m_pImpl(impl) {}
CK_SLOT_ID CToken::getSlotId() const {
    m_pImpl.checkCreated();
    return m_pImpl->m_info.slotId;
}
CToken::CToken(const CToken& other) = default;
CToken& CToken::operator=(const CToken& other) = default;
CToken::~CToken() = default;

const SlotInfo& CToken::getSlotInfo() const {
    m_pImpl.checkCreated();
    return m_pImpl->getSlotInfo();
}
const TokenInfo& CToken::getTokenInfo() const {
    m_pImpl.checkCreated();
    return m_pImpl->getTokenInfo();
}
// Loads both infos and returns a copy of the cached record, so later loads do not change what the
// caller holds.
TokenSlot CToken::getInfo() const {
    m_pImpl.checkCreated();
    m_pImpl->getSlotInfo();
    m_pImpl->getTokenInfo();
    return m_pImpl->m_info;
}
CWString CToken::getName() const {
    m_pImpl.checkCreated();
    return m_pImpl->getName();
}
CArray<MechanismInfo> CToken::getAlgs() const {
    m_pImpl.checkCreated();
    return m_pImpl->getAlgs(static_cast<CK_FLAGS>(-1));
}
CArray<CK_OBJECT_HANDLE> CToken::findObjects(CK_ULONG objectClass) const {
    m_pImpl.checkCreated();
    CK_OBJECT_CLASS value = objectClass;
    CK_ATTRIBUTE search{CKA_CLASS, &value, sizeof value};
    return m_pImpl->findObjects(&search, 1);
}
CDataBlob CToken::getAttributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const {
    m_pImpl.checkCreated();
    return m_pImpl->getAttributeValue(object, type);
}
CWString CToken::attributeToString(const CDataBlob& value) const {
    m_pImpl.checkCreated();
    return m_pImpl->attributeToString(value);
}
// Always returns 0; failures are thrown instead.
int CToken::generateRandom(CDataBlob& data) const {
    m_pImpl.checkCreated();
    m_pImpl->generateRandom(data);
    return 0;
}
void CToken::login(CWString& pin, bool so) const {
    m_pImpl.checkCreated();
    m_pImpl->login(pin, so);
}
void CToken::loginAnsi(CAString& pin, bool so) const {
    // The caller's 8-bit PIN is wiped right after conversion. The guard is set up before
    // checkCreated, so the wide copy is wiped even if that check throws.
    CWString widePin(pin, Vsk::Utils::CP_PROGRAM);
    pin.zeroFill();
    // The wide copy is the token's own: wiped on every path.
    CPinWipe wipe(&widePin);
    m_pImpl.checkCreated();
    m_pImpl->login(widePin, so);
}
void CToken::logout() const {
    m_pImpl.checkCreated();
    m_pImpl->logout();
}
bool CToken::isLoggedIn() const {
    m_pImpl.checkCreated();
    return m_pImpl->m_loggedIn;
}
bool CToken::isRemoved() const {
    m_pImpl.checkCreated();
    return m_pImpl->m_state == CImpl::StateRemoved;
}
CK_OBJECT_HANDLE CToken::findCertificate(const CDataBlob& der) const {
    m_pImpl.checkCreated();
    return m_pImpl->findCertificate(der);
}
CK_OBJECT_HANDLE CToken::findPubKey(const CDataBlob& value) const {
    m_pImpl.checkCreated();
    return m_pImpl->findPubKey(value);
}
CK_OBJECT_HANDLE CToken::findPubKeyOfCertificate(const CDataBlob& der) const {
    m_pImpl.checkCreated();
    return m_pImpl->findPubKeyOfCertificate(der);
}
CK_OBJECT_HANDLE CToken::findPrivByPubKey(CK_OBJECT_HANDLE publicKey) const {
    m_pImpl.checkCreated();
    return m_pImpl->findPrivByPubKey(publicKey);
}
CWString CToken::getLibraryName() const {
    // An empty handle or an unloaded module gives an empty text. The module handle is read under
    // the library lock.
    if (!m_pImpl) return {};
    CPKCS11::CImpl* library = m_pImpl->library();
    CLock lock(library);
    if (!library->m_module) return {};
    return Vsk::InternalUtils::GetModuleVersion(library->m_module) + u" " +
           Vsk::InternalUtils::GetModuleFileNameW(library->m_module);
}

}  // namespace Vsk::PKCS11
