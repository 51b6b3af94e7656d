/*
 * Builds one signer's view of a CMS signed message and checks it. create duplicates the message
 * handle and reads the signer's algorithms, signature value, certificate identity, signing time,
 * attribute blocks, messageDigest and time-stamp token through CryptoAPI. createFromSignerInfo
 * instead hands a parsed signer node to the token base class and keeps no message handle. verify
 * checks the signature against a chosen certificate, then the certificate at a chosen time, then
 * any time stamp; with no message handle it takes the base class's check. The CSignature handle
 * forwards each call to one CImpl and takes its lock around every field read except the index, and
 * clear empties the read state before each new read and after a failed one.
 */
#include "SignatureImpl.h"

#include <vsk/pki/CertApi.h>
#include <vsk/pki/CryptError.h>
#include <vsk/pki/MessageSettings.h>
#include <vsk/platform/certname.h>
#include <vsk/utils/array.h>
#include <vsk/utils/error.h>
#include <vsk/utils/log.h>
#include "../../certificates/src/certHandles.h"

#include "ExtSigned.h"
#include "TimeStampImpl.h"

#include <cstdlib>
#include <cstring>

namespace Vsk::PKI {

using Vsk::Utils::CAString;
using Vsk::Utils::CDataBlob;
using Vsk::Utils::CError;
using Vsk::Utils::CLock;
using Vsk::Utils::CWString;

namespace {

// The key of the class's live count in the level-5 log.
const char* const LiveClassName = "PKI::CSignature::CImpl";

// Certificate and message encodings together, as the store search and the decoding of the
// signingTime value expect.
constexpr DWORD Encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Codes carried by the raised CCryptError to tell which call failed; the size and data queries of
// one parameter get a matching pair.
constexpr DWORD StepEncodedSize = 101103;
constexpr DWORD StepEncodedData = 101105;
constexpr DWORD StepVerifyNoSettings = 110101;
constexpr DWORD StepNotInitialized = 110102;
constexpr DWORD StepVerify = 110104;
constexpr DWORD StepNoMessage = 110201;
constexpr DWORD StepSignerInfoSize = 110202;
constexpr DWORD StepCreate = 110203;
constexpr DWORD StepCmsSignerInfoData = 110204;
constexpr DWORD StepCertInfoSize = 110209;
constexpr DWORD StepCertInfoData = 110211;
constexpr DWORD StepSigningTimeDecode = 110212;
constexpr DWORD StepSigningTimeBuffer = 110213;
constexpr DWORD StepTimeStamp = 110215;
constexpr DWORD StepSignerInfoData = 110216;

// -1 cast to DWORD, that is 0xFFFFFFFF, given to CCryptError right after a failed CryptoAPI call
// instead of a code read here.
constexpr DWORD LastError = static_cast<DWORD>(-1);

// A message parameter by the size protocol: the size query raises `sizeStep`, the data query
// `dataStep`, each with the last error.
CDataBlob getParam(HCRYPTMSG message, DWORD param, DWORD index, DWORD sizeStep, DWORD dataStep) {
    // The first call, with a null buffer, only fills size; the blob is allocated to that size and
    // the second call fills it. Example: a 300-byte signer info gives size 300 and a 300-byte
    // blob. The blob keeps the first size even if the second call reports fewer bytes.
    DWORD size = 0;
    if (!CryptMsgGetParam(message, param, index, nullptr, &size)) throw CCryptError(sizeStep, LastError);
    CDataBlob blob(static_cast<size_t>(size));
    if (!CryptMsgGetParam(message, param, index, blob.getData(), &size))
        throw CCryptError(dataStep, LastError);
    return blob;
}

// The first attribute of the block with the OID; null without one (or without a block).
const CRYPT_ATTRIBUTE* findAttribute(const CRYPT_ATTRIBUTES* attributes, const char* oid) {
    // A null block counts as holding no attributes, so attributesOf's null can be passed straight
    // in; entries without an OID are skipped, and when an OID repeats the first match wins.
    if (!attributes) return nullptr;
    for (DWORD i = 0; i < attributes->cAttr; ++i) {
        const CRYPT_ATTRIBUTE& attribute = attributes->rgAttr[i];
        if (attribute.pszObjId && std::strcmp(attribute.pszObjId, oid) == 0) return &attribute;
    }
    return nullptr;
}

// The blob is read as a CRYPT_ATTRIBUTES header only when it is at least that large; an empty blob
// gives null, which findAttribute and readTimeStamp take as no attributes.
const CRYPT_ATTRIBUTES* attributesOf(const CDataBlob& blob) {
    return blob.getSize() >= sizeof(CRYPT_ATTRIBUTES)
               ? reinterpret_cast<const CRYPT_ATTRIBUTES*>(blob.getData())
               : nullptr;
}

// A signed attribute whose value is not what its type requires: a format error of the message.
[[noreturn]] void raiseMalformed(const char* what) {
    // Raises CError carrying CRYPT_E_ASN1_BADTAG, with the attribute name, converted from the ANSI
    // code page, appended to the message.
    throw CError(CWString(u"Неверный формат атрибута подписи: ") + CWString(what, std::strlen(what), CP_ACP),
                 CRYPT_E_ASN1_BADTAG);
}

// The contents of a DER OCTET STRING that fills the value exactly; anything else is malformed.
CDataBlob decodeOctetString(const CRYPT_ATTR_BLOB& value) {
    // Only tag 0x04 is accepted, with a short length (one byte under 0x80) or a long length of one
    // to four big-endian octets. Example: 04 20 then 32 bytes, size 34, gives length 32 and header
    // 2, and 32 equals 34 minus 2.
    const BYTE* p = value.pbData;
    const size_t size = value.cbData;
    if (!p || size < 2 || p[0] != 0x04) raiseMalformed("messageDigest");
    size_t length = p[1];
    size_t header = 2;
    // Long form example: 04 81 80 then 128 bytes, size 131: octets 1, length 0x80 = 128, header 3,
    // and 128 equals 131 minus 3. The indefinite form (0x80, octets 0) and lengths over four
    // octets are refused.
    if (length & 0x80) {
        const size_t octets = length & 0x7F;
        if (octets == 0 || octets > 4 || size < 2 + octets) raiseMalformed("messageDigest");
        length = 0;
        for (size_t i = 0; i < octets; ++i) length = (length << 8) | p[2 + i];
        header += octets;
    }
    // A value that is too short or has trailing bytes fails here, so the blob returned holds
    // exactly the declared length.
    if (length != size - header) raiseMalformed("messageDigest");
    return CDataBlob(p + header, length, true);
}

// Decimal text for the log line, e.g. index 3 becomes "3".
CWString decimal(DWORD value) {
    const std::string text = std::to_string(value);
    return CWString(text.c_str(), text.size(), CP_ACP);
}

}  // namespace

// ---- Implementation ---------------------------------------------------------------------------------

CSignature::CImpl::CImpl(const DWORD* ownerState)
    : CTokenSignature(Fields{&m_signerCert, &m_foundInMessage, &m_digestAlgorithm, &m_signatureAlgorithm,
                             &m_messageDigest, &m_signatureValue, &m_signedAttributes, &m_signingTime}),
      m_ownerState(ownerState) {
    // Adds one to this class's live count, and the destructor subtracts it. The base class got
    // pointers to this object's fields above, so its parsing and checks fill and read the same
    // members that read fills. m_ownerState is only read, in verifySignature.
    countLiveObject(LiveClassName, this, 1, "PKI::CSignature::CImpl::CImpl");
}

CSignature::CImpl::~CImpl() {
    // clear closes the duplicated message and frees the malloc'd signing time; after clear's
    // release call, the time stamp is also replaced by an empty CTimeStamp(false).
    clear();
    m_timeStamp = CTimeStamp(false);
    countLiveObject(LiveClassName, this, -1, "PKI::CSignature::CImpl::~CImpl");
}

void CSignature::CImpl::clear() {
    // Closing the message drops the handle taken by CryptMsgDuplicate in create; m_signingTime
    // goes back through std::free because read takes it from std::malloc.
    CLock guard(this);
    if (m_message) {
        CryptMsgClose(m_message);
        m_message = nullptr;
    }
    m_digestAlgorithm = CAString();
    m_signatureAlgorithm = CAString();
    m_signatureValue.clear();
    m_signerCertInfo.clear();
    m_messageDigest.clear();
    std::free(m_signingTime);
    m_signingTime = nullptr;
    m_signerCert = CCertificate(false);
    m_timeStamp.release();
    m_dataHash = nullptr;
}

void CSignature::CImpl::create(DWORD index, HCRYPTMSG message, HCERTSTORE store) {
    // The log line goes out before the lock. clear runs first so nothing from an earlier read
    // survives, and a null message then raises with error 0.
    Vsk::InternalUtils::LogAt(4, CWString(u"PKI::CSignature::CImpl::create ") + decimal(index));
    CLock guard(this);
    clear();
    if (!message) throw CCryptError(StepNoMessage, static_cast<DWORD>(0));
    // The duplicate keeps the message open for verify after the caller closes its own handle; read
    // works on the caller's handle directly.
    m_message = CryptMsgDuplicate(message);
    m_index = index;
    // found is passed to read by reference, so a context that a store search returned but read had
    // not yet freed when it threw is freed here. On error the fields are cleared and the error is
    // rewrapped with StepCreate.
    PCCERT_CONTEXT found = nullptr;
    try {
        read(index, message, store, found);
    } catch (const CError& error) {
        clear();
        if (found) CertFreeCertificateContext(found);
        throw CCryptError::CCryptErrorFromError(StepCreate, error);
    }
    if (found) CertFreeCertificateContext(found);
}

void CSignature::CImpl::read(DWORD index, HCRYPTMSG message, HCERTSTORE store, PCCERT_CONTEXT& found) {
    // The signer: the CMS form with its signer identifier when the message gives it, else the older
    // form, whose certificate identity names the signer.
    CDataBlob info;
    // Exactly one of cms and older ends up non-null. The references taken below point into info, a
    // local blob, so they are used only within this call.
    const CMSG_CMS_SIGNER_INFO* cms = nullptr;
    const CMSG_SIGNER_INFO* older = nullptr;
    DWORD size = 0;
    // A failed size query for the CMS form is not an error: it selects the older CMSG_SIGNER_INFO
    // form, whose own failures do raise.
    if (CryptMsgGetParam(message, CMSG_CMS_SIGNER_INFO_PARAM, index, nullptr, &size)) {
        info = CDataBlob(static_cast<size_t>(size));
        if (!CryptMsgGetParam(message, CMSG_CMS_SIGNER_INFO_PARAM, index, info.getData(), &size))
            throw CCryptError(StepCmsSignerInfoData, LastError);
        cms = reinterpret_cast<const CMSG_CMS_SIGNER_INFO*>(info.getData());
    } else {
        info = getParam(message, CMSG_SIGNER_INFO_PARAM, index, StepSignerInfoSize, StepSignerInfoData);
        older = reinterpret_cast<const CMSG_SIGNER_INFO*>(info.getData());
    }
    const CRYPT_ALGORITHM_IDENTIFIER& hash = cms ? cms->HashAlgorithm : older->HashAlgorithm;
    const CRYPT_ALGORITHM_IDENTIFIER& sign =
        cms ? cms->HashEncryptionAlgorithm : older->HashEncryptionAlgorithm;
    const CRYPT_DATA_BLOB& encryptedHash = cms ? cms->EncryptedHash : older->EncryptedHash;
    const CRYPT_ATTRIBUTES& signedAttrs = cms ? cms->AuthAttrs : older->AuthAttrs;
    // Missing OIDs become empty strings rather than null pointers.
    m_digestAlgorithm = CAString(hash.pszObjId ? hash.pszObjId : "");
    m_signatureAlgorithm = CAString(sign.pszObjId ? sign.pszObjId : "");
    m_signatureValue = CDataBlob(encryptedHash.pbData, encryptedHash.cbData, true);

    m_signerCertInfo =
        getParam(message, CMSG_SIGNER_CERT_INFO_PARAM, index, StepCertInfoSize, StepCertInfoData);
    // certInfo points into the member blob m_signerCertInfo, so the issuer and serial that the
    // older form copies into id stay valid while id is used below.
    const CERT_INFO* certInfo = reinterpret_cast<const CERT_INFO*>(m_signerCertInfo.getData());

    // The signer certificate: among the message's certificates, then in the user's and the
    // computer's personal and address-book stores.
    CERT_ID id{};
    // The CMS form carries its own CERT_ID, which may be issuer-and-serial or a key identifier;
    // the older form has only issuer and serial, taken from the cert-info block.
    if (cms) {
        id = cms->SignerId;
    } else {
        id.dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
        id.IssuerSerialNumber.Issuer = certInfo->Issuer;
        id.IssuerSerialNumber.SerialNumber = certInfo->SerialNumber;
    }
    // Only a certificate found in the message's own store sets m_foundInMessage; one taken from
    // the system stores leaves the flag as it was, since clear does not reset it.
    if (store) {
        found = CertFindCertificateInStore(store, Encoding, 0, CERT_FIND_CERT_ID, &id, nullptr);
        if (found) {
            if (Vsk::InternalUtils::GetLogLevel() >= 4)
                Vsk::InternalUtils::LogAt(
                    4, CWString(u"PKI::CSignature::CImpl::create ") + getCertContextText(found));
            m_foundInMessage = true;
        }
    }
    // The current-user stores are searched before the local-machine ones, with the same two store
    // names each time.
    if (!found) {
        Vsk::Utils::CArray<CWString> stores;
        stores.add(CWString(u"MY"));
        stores.add(CWString(u"AddressBook"));
        found = FindCertificate(stores, id, CERT_SYSTEM_STORE_CURRENT_USER);
        if (!found) found = FindCertificate(stores, id, CERT_SYSTEM_STORE_LOCAL_MACHINE);
    }
    // The certificate object is given the context, then the local reference is freed and found
    // nulled so that create does not free it a second time. Without a certificate, an
    // issuer-and-serial identity is still recorded together with the signature algorithm; a
    // key-identifier identity records nothing.
    if (found) {
        m_signerCert.put_CertContext(found);
        CertFreeCertificateContext(found);
        found = nullptr;
    } else if (id.dwIdChoice == CERT_ID_ISSUER_SERIAL_NUMBER) {
        m_signerCert.put_DecryptCertInfo(
            CDataBlob(id.IssuerSerialNumber.Issuer.pbData, id.IssuerSerialNumber.Issuer.cbData, true),
            CDataBlob(id.IssuerSerialNumber.SerialNumber.pbData, id.IssuerSerialNumber.SerialNumber.cbData,
                      true),
            m_signatureAlgorithm);
    }

    // The signing time: a UTCTime or GeneralizedTime value, nothing else.
    if (const CRYPT_ATTRIBUTE* attribute = findAttribute(&signedAttrs, szOID_RSA_signingTime)) {
        // The buffer comes from malloc to match clear's std::free. An attribute with no value is
        // refused with CRYPT_E_ASN1_BADTAG set as the last error; otherwise CryptDecodeObject
        // writes a FILETIME into the buffer, and timeSize gives it the room.
        m_signingTime = static_cast<FILETIME*>(std::malloc(sizeof(FILETIME)));
        if (!m_signingTime)
            throw CCryptError(StepSigningTimeBuffer, static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
        DWORD timeSize = sizeof(FILETIME);
        if (attribute->cValue == 0 || !attribute->rgValue) {
            SetLastError(CRYPT_E_ASN1_BADTAG);
            throw CCryptError(StepSigningTimeDecode, LastError);
        }
        if (!CryptDecodeObject(Encoding, szOID_RSA_signingTime, attribute->rgValue[0].pbData,
                               attribute->rgValue[0].cbData, 0, m_signingTime, &timeSize))
            throw CCryptError(StepSigningTimeDecode, LastError);
    }

    // Both attribute queries are optional: a failed size or data query is passed over without
    // raising and leaves the member as it stood.
    m_messageDigest.clear();
    DWORD attrSize = 0;
    if (CryptMsgGetParam(message, CMSG_SIGNER_AUTH_ATTR_PARAM, index, nullptr, &attrSize)) {
        CDataBlob blob(static_cast<size_t>(attrSize));
        if (CryptMsgGetParam(message, CMSG_SIGNER_AUTH_ATTR_PARAM, index, blob.getData(), &attrSize))
            m_signedAttributes = blob;
    }
    attrSize = 0;
    if (CryptMsgGetParam(message, CMSG_SIGNER_UNAUTH_ATTR_PARAM, index, nullptr, &attrSize)) {
        CDataBlob blob(static_cast<size_t>(attrSize));
        if (CryptMsgGetParam(message, CMSG_SIGNER_UNAUTH_ATTR_PARAM, index, blob.getData(), &attrSize))
            m_unsignedAttributes = blob;
    }
    // messageDigest is read before the time stamp. Either may throw, and create then clears
    // everything.
    findMessageDigestAttr();
    readTimeStamp();
}

// The signed attributes are searched first, and the unsigned ones only when the signed block lacks
// messageDigest. Only the first value is decoded, and a present attribute with no value is
// malformed.
void CSignature::CImpl::findMessageDigestAttr() {
    const CRYPT_ATTRIBUTE* attribute =
        findAttribute(attributesOf(m_signedAttributes), szOID_RSA_messageDigest);
    if (!attribute) attribute = findAttribute(attributesOf(m_unsignedAttributes), szOID_RSA_messageDigest);
    if (!attribute) return;
    if (attribute->cValue == 0 || !attribute->rgValue) raiseMalformed("messageDigest");
    m_messageDigest = decodeOctetString(attribute->rgValue[0]);
}

void CSignature::CImpl::readTimeStamp() {
    // Only the first time-stamp token attribute whose stamp can be set up is used, because the
    // loop breaks after it.
    const CRYPT_ATTRIBUTES* attributes = attributesOf(m_unsignedAttributes);
    if (!attributes) return;
    for (DWORD i = 0; i < attributes->cAttr; ++i) {
        const CRYPT_ATTRIBUTE& attribute = attributes->rgAttr[i];
        if (!attribute.pszObjId || std::strcmp(attribute.pszObjId, szOID_TIMESTAMP_TOKEN) != 0) continue;
        // Without the time-stamp client library the signer reads as carrying no stamp.
        try {
            m_timeStamp.create();
        } catch (...) {
            m_timeStamp = CTimeStamp(false);
            continue;
        }
        try {
            // A token attribute with no value is imported as an empty blob. The stamp is given the
            // signature value as the data it covers.
            const CDataBlob token =
                attribute.cValue && attribute.rgValue
                    ? CDataBlob(attribute.rgValue[0].pbData, attribute.rgValue[0].cbData, true)
                    : CDataBlob();
            m_timeStamp.Import(token);
            m_timeStamp.AddData(m_signatureValue);
        } catch (const CCryptError&) {
            clear();
            throw;
        } catch (const CError& error) {
            throw CCryptError::CCryptErrorFromError(StepTimeStamp, error);
        }
        break;
    }
}

void CSignature::CImpl::createFromSignerInfo(DWORD index, const Vsk::ASN1::CNode& signerInfo,
                                             const CDataBlob* dataHash,
                                             const std::vector<CCertificate>& certificates,
                                             const CAString& eContentType) {
    // The lock-then-clear order matches create, but no message handle is kept: m_message stays
    // null, so a later verify takes the base class's check. parse belongs to the base class, which
    // was given pointers to these fields in the constructor.
    CLock guard(this);
    clear();
    m_index = index;
    parse(signerInfo, dataHash, certificates, eContentType);
}

DWORD CSignature::CImpl::verifySignature(PCCERT_CONTEXT certificate) {
    // A detached message whose content was not fed: only the signature over the signed attributes
    // can be checked. A message that held an empty content is checked against it (the digest of
    // nothing), so that a content emptied after signing does not pass.
    if (m_ownerState && *m_ownerState == SignedStateDetachedRead && !m_contentInMessage &&
        m_signedAttributes.getSize() != 0 && m_signatureValue.getSize() != 0) {
        // The encoded message is fetched back and handed to the base class's signed-attribute
        // check, with the given certificate wrapped in a CCertificate.
        const CDataBlob encoded =
            getParam(m_message, CMSG_ENCODED_MESSAGE, 0, StepEncodedSize, StepEncodedData);
        CCertificate signer;
        signer.put_CertContext(certificate);
        return verifySignedAttributes(encoded, signer);
    }
    // Otherwise CryptoAPI checks signer m_index against the certificate's public key. Success
    // gives 0 and failure gives its last error, which verify sorts.
    CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA para{};
    para.cbSize = sizeof(para);
    para.hCryptProv = 0;
    para.dwSignerIndex = m_index;
    para.dwSignerType = CMSG_VERIFY_SIGNER_CERT;
    para.pvSigner = const_cast<CERT_CONTEXT*>(certificate);
    if (CryptMsgControl(m_message, 0, CMSG_CTRL_VERIFY_SIGNATURE_EX, &para)) return 0;
    return GetLastError();
}

// Null settings raise before the lock is taken. With no message handle, as after
// createFromSignerInfo, the base class's result is returned as it is, except -1, which raises
// StepNotInitialized.
DWORD CSignature::CImpl::verify(const CSignatureVerifySettings* settings, const FILETIME* time) {
    if (!settings) throw CCryptError(StepVerifyNoSettings, static_cast<DWORD>(0));
    CLock guard(this);
    if (!m_message) {
        const int result = CTokenSignature::verify();
        if (result == -1) throw CCryptError(StepNotInitialized, static_cast<DWORD>(0));
        return static_cast<DWORD>(result);
    }
    // A certificate in the settings overrides the signer's own. With neither,
    // SignatureNoCertificate comes back without any check.
    const CCertificate* given = settings->get_SignerCert();
    PCCERT_CONTEXT certificate = given ? given->get_CertContext() : nullptr;
    if (!certificate) certificate = m_signerCert.get_CertContext();
    if (!certificate) return SignatureNoCertificate;

    const DWORD error = verifySignature(certificate);
    // Signed attributes without contentType or messageDigest do not bind the content: the signer
    // fails like one whose signature is wrong.
    if (error == static_cast<DWORD>(NTE_BAD_DATA) || error == static_cast<DWORD>(NTE_BAD_SIGNATURE) ||
        error == static_cast<DWORD>(CRYPT_E_HASH_VALUE) ||
        error == static_cast<DWORD>(CRYPT_E_AUTH_ATTR_MISSING))
        return SignatureInvalid;
    // Only the four codes above become SignatureInvalid; any other nonzero code raises with
    // StepVerify.
    if (error != 0) throw CCryptError(StepVerify, error);

    // Mode 1 stops after the signature check and skips both the certificate check and the time
    // stamp.
    if (settings->get_CertVerifyMode() == 1) return SignatureValid;
    const bool stamped = !m_timeStamp.isEmpty();
    const CStampVerifySettings* stampSettings = settings->get_StampVerifySettings();
    // A stamp's time stands for the signing only once the stamp itself is proven (it covers this
    // signature, its signature and its authority check out); otherwise the signer's own signing
    // time, else now.
    FILETIME stampTime{};
    // Example: with no explicit time and a stamp whose verifiedTime succeeds, the certificate is
    // checked at the stamp time. With neither, it is checked at the signingTime attribute, and
    // with a null pointer when that is absent too.
    const FILETIME* at = time;
    if (!at && stamped && m_timeStamp.getImpl()->verifiedTime(stampSettings, &stampTime)) at = &stampTime;
    if (!at) at = m_signingTime;
    const DWORD status = CCertificate::VerifyCertificate(certificate, settings->get_CertVerifySettings(), at);
    if (status != 0) return status;
    // A failing certificate status wins over any stamp result. A required but missing stamp gives
    // SignatureNoTimeStamp. A present stamp is verified only when stamp settings are given, and
    // its result is returned as it is.
    if (settings->get_RequireTimestamp() && !stamped) return SignatureNoTimeStamp;
    if (stampSettings && stamped) return m_timeStamp.Verify(stampSettings);
    return status;
}

// ---- Handle -------------------------------------------------------------------------------------------

CSignature::CSignature(const DWORD* ownerState) : m_pImpl(Vsk::Utils::CRefPtr<CImpl>::create(ownerState)) {}
// Defaulted, so copying or moving a handle copies or moves m_pImpl.
CSignature::CSignature(const CSignature& other) = default;
CSignature::CSignature(CSignature&& other) noexcept = default;
CSignature& CSignature::operator=(const CSignature& other) = default;
CSignature& CSignature::operator=(CSignature&& other) noexcept = default;
CSignature::~CSignature() = default;

// Every handle method goes through here, so checkCreated runs before any use of the
// implementation.
CSignature::CImpl* CSignature::impl() const {
    m_pImpl.checkCreated();
    return m_pImpl.get();
}

void CSignature::create(DWORD index, HCRYPTMSG message, HCERTSTORE store) {
    impl()->create(index, message, store);
}

void CSignature::createFromSignerInfo(DWORD index, const Vsk::ASN1::CNode& signerInfo,
                                      const CDataBlob* dataHash,
                                      const std::vector<CCertificate>& certificates,
                                      const CAString& eContentType) {
    impl()->createFromSignerInfo(index, signerInfo, dataHash, certificates, eContentType);
}

DWORD CSignature::Verify(const CSignatureVerifySettings* settings, const FILETIME* time) const {
    return impl()->verify(settings, time);
}

// Read without the lock, unlike the other getters.
DWORD CSignature::get_Index() const {
    return impl()->m_index;
}

// The digest and the signature value come back as clones; the attribute blocks further down come
// back as plain copies of the CDataBlob.
CDataBlob CSignature::get_MessageDigest() const {
    CImpl* p = impl();
    CLock guard(p);
    return p->m_messageDigest.clone();
}

void CSignature::put_SignerCert(const CCertificate* certificate) {
    CImpl* p = impl();
    CLock guard(p);
    // A null certificate stores an empty CCertificate(false) in place of the signer's certificate.
    p->m_signerCert = certificate ? *certificate : CCertificate(false);
}

CAString CSignature::get_DigestAlgorithm() const {
    CImpl* p = impl();
    CLock guard(p);
    return p->m_digestAlgorithm;
}

CAString CSignature::get_SignatureAlgorithm() const {
    CImpl* p = impl();
    CLock guard(p);
    return p->m_signatureAlgorithm;
}

CDataBlob CSignature::get_SignatureValue() const {
    CImpl* p = impl();
    CLock guard(p);
    return p->m_signatureValue.clone();
}

// Returns whether a signingTime attribute was read. time may be null to test only that.
bool CSignature::get_SigningTime(FILETIME* time) const {
    CImpl* p = impl();
    CLock guard(p);
    if (!p->m_signingTime) return false;
    if (time) *time = *p->m_signingTime;
    return true;
}

CCertificate CSignature::get_SignerCert() const {
    CImpl* p = impl();
    CLock guard(p);
    return p->m_signerCert;
}

bool CSignature::get_FoundInMessage() const {
    CImpl* p = impl();
    CLock guard(p);
    return p->m_foundInMessage;
}

CTimeStamp CSignature::get_TimeStamp() const {
    CImpl* p = impl();
    CLock guard(p);
    return p->m_timeStamp;
}

// True once readTimeStamp has set up a stamp, the same test that verify uses for stamped.
bool CSignature::hasTimeStamp() const {
    CImpl* p = impl();
    CLock guard(p);
    return !p->m_timeStamp.isEmpty();
}

CDataBlob CSignature::get_SignedAttributes() const {
    CImpl* p = impl();
    CLock guard(p);
    return p->m_signedAttributes;
}

CDataBlob CSignature::get_UnsignedAttributes() const {
    CImpl* p = impl();
    CLock guard(p);
    return p->m_unsignedAttributes;
}

}  // namespace Vsk::PKI
