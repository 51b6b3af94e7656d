/*
 * Rewrites a finished CMS signed message so that its signer's messageDigest attribute holds a hash
 * computed elsewhere, then signs the signed attributes again with the signer's key and drops the
 * encapsulated content when it was empty. CExtSigned drives this for a signer whose key provider
 * is a hardware module. hsmOptimSignStart creates the hash object in another provider, and
 * hsmOptimSignBlock feeds it; until that hash exists, hsmOptimSignBlock returns false. On the
 * final block, cmsSignHash closes the encoding message and hands the bytes in the owner's output
 * buffer to ReplaceDataHash. CExtSigned works only through pointers to its owner's hash, settings,
 * message handle and output, so those must outlive it. The DER helpers find a signer's SignerInfo
 * by its sid, and verifySignedAttributes uses them to check a signature over the signed attributes
 * alone.
 */
#include "ExtSigned.h"

#include "Pkcs7Signed.h"
#include "TokenSignature.h"

#include <vsk/pki/Attributes.h>
#include <vsk/pki/CSPInfo.h>
#include <vsk/pki/CertApi.h>
#include <vsk/pki/Certificate.h>
#include <vsk/pki/CryptError.h>
#include <vsk/pki/CryptoApi.h>
#include <vsk/pki/Hash.h>
#include <vsk/pki/KeyContainer.h>
#include <vsk/pki/MessageSettings.h>
#include <vsk/pki/OidNames.h>
#include <vsk/pki/PkiHelpers.h>
#include <vsk/pki/ProviderChoiceCert.h>
#include <vsk/pki/SignedData.h>
#include <vsk/utils/base64.h>
#include <vsk/utils/log.h>
#include <vsk/utils/logScope.h>

#include <cstring>
#include <string>

namespace Vsk::PKI {

using namespace Vsk::ASN1;
using Vsk::InternalUtils::CLogScope;
using Vsk::InternalUtils::GetLogLevel;
using Vsk::InternalUtils::LogAt;
using Vsk::Utils::CArray;
using Vsk::Utils::CAString;
using Vsk::Utils::CDataBlob;
using Vsk::Utils::CError;
using Vsk::Utils::CWString;

namespace {

// Step codes given to CCryptError: the first when there is no usable signer certificate, the
// second around every CError that leaves ReplaceDataHash.
constexpr DWORD StepNoSignerCert = 101602;
constexpr DWORD StepEncodeSigned = 101110;
// Dotted OIDs compared with attribute and content types; ClassContext and TagOctetString are the
// class bits and universal tag number as CNode::getClass and getTag report them.
constexpr const char* OidMessageDigest = "1.2.840.113549.1.9.4";
constexpr const char* OidData = "1.2.840.113549.1.7.1";
constexpr int ClassContext = 0x80;
constexpr int TagOctetString = 4;

// A structural fault of the message being rewritten: the text goes into "Неверный PKCS_7_SIGNED: ".
struct CFormatFault {
    // Names the malformed part; ReplaceDataHash turns it into a CCryptError with step 0, unlike
    // the other errors it wraps.
    CWString text;
};

CWString dec(uint64_t value) {
    return Vsk::Utils::ToWString(value);
}

// Hex of a blob widened to UTF-16, used for the mismatch lines isCorrespond logs.
CWString hexText(const CDataBlob& bytes) {
    return CWString(bytes.toHex(), Vsk::Utils::CP_PROGRAM);
}

// A malformed SignerInfo part in the log: it may hold the message digest, so below level 5 only its
// size and digest are written, its DER as Base64 at level 5.
void logNode(const char16_t* what, const CNode* node) {
    // Nothing is encoded unless logging is on, so a malformed node costs nothing at level 0.
    if (GetLogLevel() < 1 || !node) return;
    const CDataBlob der = node->encode();
    LogAt(1, CWString(what) + SizeAndDigestText(der));
    if (GetLogLevel() >= 5) LogAt(5, CWString(what) + Vsk::Utils::Base64EncNoCrlfW(der));
}

// The hash as the caller gave it, or the bytes of its hexadecimal or Base64 text when its length is
// that of such a text for a digest of `size` bytes.
CDataBlob decodeHashText(CDataBlob hash, DWORD size) {
    // Example for a 32-byte digest: a 64-byte input is tried as hex and a 44-byte input (4 * ((32
    // + 2) / 3)) as Base64. Input of any other length, or text that fails to decode, is returned
    // unchanged, and the size check in replaceDataHash then rejects it unless it already has 32
    // bytes.
    if (hash.getSize() == 2ull * size && size != 0) {
        // fromHex reads a terminated text: a blob with a NUL inside is not hexadecimal anyway.
        const std::string text(reinterpret_cast<const char*>(hash.getData()), hash.getSize());
        if (text.find('\0') == std::string::npos) {
            try {
                CDataBlob decoded;
                decoded.fromHex(text.c_str());
                hash = decoded;
                LogAt(3, u"PKI::ReplaceDataHash Хэш принят в x16 кодировке.");
            } catch (const CError&) {
                // Not hexadecimal text: the raw bytes are taken as they are.
            }
        }
    }
    // The Base64 test also runs on the result of the hex step, but a decoded hex hash has exactly
    // `size` bytes, and that never equals a Base64 length when size is nonzero.
    if (size != 0 && hash.getSize() == 4ull * ((size + 2) / 3)) {
        try {
            hash = Vsk::Utils::Base64Dec(hash);
            LogAt(3, u"PKI::ReplaceDataHash Хэш принят в base64 кодировке.");
        } catch (const CError&) {
            // Not Base64 text: the raw bytes stay.
        }
    }
    return hash;
}

// The signer's key as SignStart obtains it: the settings' key container, else the certificate's
// linked key, else the certificate's key on a token (with the settings' password as its PIN).
struct CSignerKey {
    // Either provider with keySpec is set, or only token; signAttributes tells the two apart by
    // token.isEmpty().
    CHoldCSP provider;
    DWORD keySpec = 0;
    Vsk::PKCS11::CTokenKeyPair token;
};

// The token is tried only when the provider path throws. If the token attempt throws or yields no
// key, the first provider error is rethrown, so the caller sees why the ordinary key lookup failed
// rather than the token's error.
CSignerKey acquireSignerKey(const CSignSettings& settings, const CCertificate& cert) {
    const bool silent = settings.get_CommonSettings().get_Silent();
    CSignerKey key;
    try {
        if (const CKeyContainer* container = settings.get_KeyContainer()) {
            // The container gets the settings' silent flag before its provider handle is read.
            container->get_CommonSettings().put_Silent(silent);
            key.keySpec = container->get_KeySpec();
            key.provider = container->get_hCryptProv();
        } else {
            key.provider = cert.AcquirePrivateKey(&key.keySpec, silent ? CRYPT_ACQUIRE_SILENT_FLAG : 0,
                                                  settings.get_AutoBindWithKeyContainer());
        }
        return key;
    } catch (const CError& first) {
        try {
            const CRememberedPassword* password = settings.get_KeysetPassword();
            key.token = cert.AcquireTokenPrivateKey(password ? static_cast<const CPassword&>(*password)
                                                             : CPassword());
        } catch (const CError&) {
            throw first;
        }
        if (key.token.isEmpty()) throw first;
        return key;
    }
}

// The signature of `data` with the signer's key, in the order a SignerInfo keeps it.
CDataBlob signAttributes(const CSignSettings& settings, const CCertificate& cert, const CDataBlob& data) {
    CSignerKey key = acquireSignerKey(settings, cert);
    // When algId is 0, the token keeps the algorithms its own key chose instead of being switched.
    const ALG_ID algId = OIDToAlgId(CAString(settings.get_HashAlgorithm(false), Vsk::Utils::CP_PROGRAM));
    // A token signs in the order a SignerInfo keeps, and its result goes in as it is. It hashes with
    // the settings' hash, as a provider does; its key decides the rest.
    if (!key.token.isEmpty()) {
        if (algId) key.token.setAlgsByAlgId(algId);
        return key.token.hashAndSign(data, true);
    }
    // The keyset password is applied before SignHash, the call that uses the private key.
    settings.ApplyKeysetPassword(key.provider.get_hCryptProv(), key.keySpec);
    HCRYPTHASH hash = 0;
    if (!CreateHash(key.provider.get_hCryptProv(), algId, 0, 0, &hash))
        throw CError("Создание хэша", Vsk::Utils::LastErrorCode);
    CDataBlob signature;
    DWORD error = 0;
    if (!HashData(hash, data.getData(), data.getSize(), 0)) {
        // The error code is read before DestroyHash, which may overwrite the thread's last error.
        error = GetLastError();
        DestroyHash(hash);
        throw CError("Хэширование данных", error);
    }
    signature = SignHash(hash, key.keySpec, &error);
    DestroyHash(hash);
    // An empty signature is how SignHash reports failure; when it gives no code, NTE_BAD_SIGNATURE
    // is raised instead.
    if (signature.getSize() == 0) throw CError("Подпись хэша", error ? error : DWORD(NTE_BAD_SIGNATURE));
    // CryptoAPI gives the signature least significant byte first; CMS keeps the reverse.
    signature.reverse();
    return signature;
}

// The attributes of a signed-attributes node as one SET: the bytes the signature covers.
CDataBlob encodeAsSet(const CConstructed& attributes) {
    // CMS signs the signed attributes encoded with an explicit SET tag, not in the implicit [0]
    // form they have inside the SignerInfo; verifySignedAttributes checks this same encoding.
    CSet set;
    for (size_t i = 0; i < attributes.getCount(); ++i) set.addItem(*attributes.getItem(i));
    return set.encode();
}

// A message made over empty content and then given the real data's hash would claim that the empty
// content has that hash: its empty eContent is dropped so that it reads as the detached message it is.
void dropEmptyContent(CSequence& contentInfo) {
    // The positions follow ContentInfo (contentType, [0] content) and SignedData (version,
    // digestAlgorithms, encapContentInfo); if any level is missing, the message is left as it is.
    CConstructed* wrapper = castToConstructed(contentInfo.getItem(1));
    CSequence* signedData = wrapper ? castToSequence(wrapper->getItem(0)) : nullptr;
    CSequence* encap = signedData ? castToSequence(signedData->getItem(2)) : nullptr;
    // An encapContentInfo with a single item is already detached.
    if (!encap || encap->getCount() < 2) return;
    if (signedContentShape(contentInfo.encode()) != ContentShape::Empty) return;
    // The replacement keeps only eContentType.
    CSequence detached;
    detached.addItem(*encap->getItem(0));
    signedData->setItem(2, detached);
}

CDataBlob& replaceDataHash(CDataBlob& out, const CDataBlob& message, const CSignSettings& settings,
                           CDataBlob hash) {
    const CCertificate* cert = settings.get_SignerCert();
    // A missing signer certificate is an argument error, raised before the message is parsed.
    if (!cert) throw CError("Не задан сертификат подписанта.", E_INVALIDARG);

    CSequence contentInfo;
    // contentInfo owns every node the pointers below refer to; it is also the tree that is
    // re-encoded into out at the end.
    CSet* signerInfos = getSignerInfos(message, contentInfo);
    CObjectId* digestOid = nullptr;
    DWORD index = 0;
    CSequence* signerInfo = nullptr;
    CConstructed* attributes =
        getAuthenticatedAttributes(signerInfos, *cert, &digestOid, &index, &signerInfo);
    // Null attributes mean no SignerInfo matched the certificate; the malformed cases have already
    // thrown inside getAuthenticatedAttributes.
    if (!attributes || !signerInfo || !digestOid) throw Vsk::Utils::InternalError(__FILE__, __LINE__);

    bool found = false;
    // Every messageDigest attribute is rewritten, not only the first, and each new value must have
    // the length of the one it replaces.
    for (size_t i = 0; i < attributes->getCount(); ++i) {
        CSequence* attribute = castToSequence(attributes->getItem(i));
        CObjectId* type =
            attribute && attribute->getCount() > 0 ? castToObjectId(attribute->getItem(0)) : nullptr;
        if (!type) throw CFormatFault{u"SignedAttributes.Attribute " + dec(i)};
        if (type->getValue() != CAString(OidMessageDigest)) continue;
        CSet* values = attribute->getCount() > 1 ? castToSet(attribute->getItem(1)) : nullptr;
        COctetString* digest =
            values && values->getCount() > 0 ? castToOctetString(values->getItem(0)) : nullptr;
        if (!digest || castToConstructed(digest)) throw Vsk::Utils::InternalError(__FILE__, __LINE__);
        const DWORD size = digest->getValue().getSize();
        // hash is reassigned here, so after a hex or Base64 decode the next messageDigest sees raw
        // bytes of the right size and keeps them as they are.
        hash = decodeHashText(hash, size);
        if (hash.getSize() != size)
            throw CError(u"Размер хэша данных по " + digestOid->getName() + u" должен быть " + dec(size) +
                             u" байт, а не " + dec(hash.getSize()) + u" байт.",
                         E_INVALIDARG);
        values->setItem(0, COctetString(hash));
        found = true;
    }
    // Without any messageDigest attribute, one is appended holding the hash exactly as given:
    // there is no old value to take a size or text encoding from.
    if (!found) {
        CSequence attribute;
        attribute.addItem(CObjectId(CAString(OidMessageDigest)));
        CSet values;
        values.addItem(COctetString(hash));
        attribute.addItem(values);
        attributes->addItem(attribute);
    }

    // The attributes are signed only after every messageDigest holds the new hash.
    const CDataBlob signature = signAttributes(settings, *cert, encodeAsSet(*attributes));
    // With signedAttrs at item 3, item 5 is the signature (version, sid, digestAlgorithm,
    // signedAttrs, signatureAlgorithm, signature), and it must be a universal OCTET STRING.
    if (signerInfo->getCount() < 6 || signerInfo->getItem(5)->getTag() != TagOctetString ||
        signerInfo->getItem(5)->getClass() != 0)
        throw CFormatFault{u"SignerInfo.signature"};
    signerInfo->setItem(5, COctetString(signature));

    // This runs on the same tree after the SignerInfo edits and before the tree is encoded into
    // out.
    dropEmptyContent(contentInfo);
    out = contentInfo.encode();
    return out;
}

}  // namespace

// ---- CExtSigned ---------------------------------------------------------------------------------------

CExtSigned::CExtSigned(CHash* hash, CSignSettings* settings, HCRYPTMSG* encodingMsg, CDataBlob* output,
                       DWORD* outputCount)
    : m_pHash(hash),
      m_pSettings(settings),
      m_phEncodingMsg(encodingMsg),
      m_pOutput(output),
      m_pOutputCount(outputCount) {}

void CExtSigned::reset() {
    // Only the owner's hash object is cleared; hsmOptimSignBlock looks at that hash's provider to
    // decide whether this path is in use.
    if (m_pHash) m_pHash->clear();
}

void CExtSigned::hsmOptimSignStart(const CSignSettings& settings) {
    CLogScope scope;
    // The settings' text is built only at log level 4 and above.
    if (scope.getLevel() >= 4)
        scope.enter("Vsk::PKI::CExtSigned::hsmOptimSignStart", settings.getText(), this);
    const CCertificate* cert = settings.get_SignerCert();
    // A missing certificate is an error, but an unsupported provider type or a provider that is
    // not a module simply returns, leaving the hash as it was.
    if (!cert || !cert->get_CertContext()) throw CCryptError(StepNoSignerCert, Vsk::Utils::NoErrorCode);
    const DWORD type = cert->get_ProviderType();
    if (type != PROV_GOST_2001_DH && type != PROV_RSA_FULL) return;
    if (!CSPInfo::isHSM(cert->get_ProviderName())) return;

    const ALG_ID algId = OIDToAlgId(CAString(settings.get_HashAlgorithm(false), Vsk::Utils::CP_PROGRAM));
    // The candidate providers come from the certificate. Module providers are skipped, so the data
    // are hashed in a software provider while the module still signs.
    const CSPInfoArray providers = CSPsFromCertificate(cert->get_CertContext(), nullptr);
    for (size_t i = 0; i < providers.getCount(); ++i) {
        CSPInfo* provider = providers[i].get();
        if (!provider || CSPInfo::isHSM(provider->m_name)) continue;
        try {
            // A provider that cannot create this hash is logged and cleared, and the next one is
            // tried; the loop stops at the first success. If none succeeds, the hash stays
            // cleared.
            m_pHash->create(algId, provider);
        } catch (const CError& e) {
            if (GetLogLevel() >= 4) LogAt(4, u"PKI::CExtSigned::hsmOptimSignStart " + e.getText());
            m_pHash->clear();
            continue;
        }
        if (GetLogLevel() >= 4)
            LogAt(4, u"PKI::CExtSigned::hsmOptimSignStart Смена криптопровайдера для хэширования на " +
                         dec(provider->m_type) + u" " + provider->m_name);
        break;
    }
}

bool CExtSigned::hsmOptimSignBlock(const CDataBlob& block, CDataBlob& output, bool final) {
    CLogScope scope;
    if (scope.getLevel() >= 4)
        scope.enter("Vsk::PKI::CExtSigned::hsmOptimSignBlock",
                    u"size=" + dec(block.getSize()) + u", final=" + (final ? u"true" : u"false"), this);
    // When this path is not in use, false is returned without touching output, so the caller can
    // go its ordinary way.
    if (!m_pHash->getHoldCSP().isAcquired()) return false;
    m_pHash->addData(block);
    // Only the final block produces output; each earlier block leaves output empty.
    if (final) return cmsSignHash(m_pHash->value(), output);
    output.clear();
    return true;
}

bool CExtSigned::cmsSignHash(const CDataBlob& hash, CDataBlob& output) {
    CLogScope scope;
    if (scope.getLevel() >= 4) scope.enter("Vsk::PKI::CExtSigned::cmsSignHash", CWString(), this);
    const HCRYPTMSG message = *m_phEncodingMsg;
    // The final update with no data finishes the message over empty content. The handle is closed
    // and set to null whether or not the update succeeded, so the owner never closes it again.
    const BOOL updated = CryptMsgUpdate(message, nullptr, 0, TRUE);
    const DWORD error = updated ? 0 : GetLastError();
    CryptMsgClose(message);
    *m_phEncodingMsg = nullptr;
    if (updated) {
        // The first *m_pOutputCount bytes of the owner's output buffer are taken as the finished
        // message to rewrite.
        const CDataBlob signedTemplate = m_pOutput->getBlock(0, *m_pOutputCount);
        output = ReplaceDataHash(output, signedTemplate, *m_pSettings, hash);
        LogAt(3, u"PKI::CExtSigned::cmsSignHash Hash signed Ok");
        return true;
    }
    // Cancellations and PIN errors are raised. Other failures are logged and return false, with
    // the update's error set again as the last error for the caller.
    if (isCancelledError(error) || isPinError(error)) throw CCryptError(CError(error));
    if (GetLogLevel() >= 1)
        LogAt(1, u"PKI::CExtSigned::cmsSignHash CryptMsgUpdate(" + dec(reinterpret_cast<uintptr_t>(message)) +
                     u") " + Vsk::Utils::GetSystemErrorText(error));
    SetLastError(error);
    return false;
}

// ---- The DER functions --------------------------------------------------------------------------------

CDataBlob& ReplaceDataHash(CDataBlob& out, const CDataBlob& message, const CSignSettings& settings,
                           CDataBlob hash) {
    CLogScope scope;
    if (scope.getLevel() >= 4)
        scope.enter("Vsk::PKI::ReplaceDataHash", u"size=" + dec(message.getSize()), nullptr);
    try {
        // Structural faults become a CCryptError with the format text. Every other CError keeps
        // its text and is given StepEncodeSigned.
        return replaceDataHash(out, message, settings, hash);
    } catch (const CFormatFault& f) {
        throw CCryptError::CCryptErrorTextW(0, (u"Неверный PKCS_7_SIGNED: " + f.text).c_str(),
                                            Vsk::Utils::NoErrorCode);
    } catch (const CError& e) {
        CCryptError wrapped(e);
        wrapped.set(StepEncodeSigned);
        throw wrapped;
    }
}

CSet* getSignerInfos(const CDataBlob& message, CSequence& contentInfo) {
    CSet* signerInfos = nullptr;
    const int result =
        parsePKCS7Signed(message, contentInfo, nullptr, nullptr, nullptr, nullptr, &signerInfos);
    // A null SET gives one of two texts, chosen by the parse result: 0 selects the first, any
    // other value the second.
    if (!signerInfos)
        throw CError(result == 0 ? "отсутствуют подписанты" : "подпись должна быть целиком",
                     Vsk::Utils::NoErrorCode);
    return signerInfos;
}

CConstructed* getAuthenticatedAttributes(CSet* signerInfos, const CCertificate& cert, CObjectId** digestOid,
                                         DWORD* index, CSequence** signerInfo) {
    CLogScope scope;
    if (scope.getLevel() >= 4)
        scope.enter("Vsk::PKI::getAuthenticatedAttributes", u"serialNumb: " + cert.get_SerialNumber(),
                    nullptr);
    if (!signerInfos)
        throw CCryptError::CCryptErrorTextW(0, u"Отсутствуют подписанты", Vsk::Utils::NoErrorCode);
    // Builds errors that name the SignerInfo by its position in the SET.
    auto badSigner = [](size_t i) {
        return CCryptError::CCryptErrorTextW(0, (u"Неверная подпись " + dec(i)).c_str(),
                                             Vsk::Utils::NoErrorCode);
    };
    CSequence* taken = nullptr;
    size_t takenIndex = 0;
    // The first matching SignerInfo wins. A malformed one met before the match aborts the whole
    // search; one after the match is never looked at.
    for (size_t i = 0; i < signerInfos->getCount(); ++i) {
        CNode* item = signerInfos->getItem(i);
        CSequence* candidate = castToSequence(item);
        if (!candidate || candidate->getCount() < 4) {
            logNode(u"PKI::getAuthenticatedAttributes signerInfo=", item);
            throw badSigner(i);
        }
        if (isCorrespond(candidate, cert)) {
            taken = candidate;
            takenIndex = i;
            break;
        }
    }
    // No match is not an error here: replaceDataHash raises an internal error for it, and
    // verifySignedAttributes raises a text naming the certificate.
    if (!taken) return nullptr;
    if (index) *index = static_cast<DWORD>(takenIndex);
    if (signerInfo) *signerInfo = taken;

    // SignerInfo items: 0 version, 1 sid, 2 digestAlgorithm, 3 signedAttrs; the loop has already
    // checked that there are at least four.
    CNode* algorithmNode = taken->getItem(2);
    CSequence* algorithm = castToSequence(algorithmNode);
    if (!algorithm || algorithm->getCount() == 0) {
        logNode(u"PKI::getAuthenticatedAttributes digestAlgorithm=", algorithmNode);
        throw CError("Не верный формат CMS Signed-data: DigestAlgorithmIdentifier", E_INVALIDARG);
    }
    CObjectId* oid = castToObjectId(algorithm->getItem(0));
    if (!oid) {
        logNode(u"PKI::getAuthenticatedAttributes digestAlgorithm=", algorithmNode);
        throw CError("Не верный формат CMS Signed-data: DigestAlgorithmIdentifier.algorithm", E_INVALIDARG);
    }
    if (digestOid) *digestOid = oid;

    CNode* attributesNode = taken->getItem(3);
    CConstructed* attributes = castToConstructed(attributesNode);
    // Only the [0] signed attributes: a SignerInfo without them has its signature algorithm here.
    if (!attributes || attributesNode->getClass() != ClassContext || attributesNode->getTag() != 0) {
        logNode(u"PKI::getAuthenticatedAttributes signedAttrs=", attributesNode);
        throw badSigner(takenIndex);
    }
    return attributes;
}

bool isCorrespond(CNode* signerInfoNode, const CCertificate& cert) {
    CConstructed* signerInfo = castToConstructed(signerInfoNode);
    // The sid is the second SignerInfo item; a missing or short SignerInfo falls through to the
    // serial path, which then returns false.
    CNode* sidNode = signerInfo && signerInfo->getCount() > 1 ? signerInfo->getItem(1) : nullptr;
    // A signer named by subjectKeyIdentifier ([0]): the certificate's key identifier (its extension,
    // else the digest of its public key, as CryptoAPI finds a signer by it).
    if (sidNode && sidNode->getClass() == ClassContext && sidNode->getTag() == 0 &&
        !castToConstructed(sidNode)) {
        const PCCERT_CONTEXT context = cert.get_CertContext();
        if (!context) return false;
        const CDataBlob keyId = GetCertificateContextProperty(context, CERT_KEY_IDENTIFIER_PROP_ID);
        // An empty key identifier matches nothing, not even an empty [0] value.
        return keyId.getSize() != 0 && keyId == sidNode->getContents();
    }
    CSequence* sid = castToSequence(sidNode);
    // A malformed sid names no certificate.
    if (!sid || sid->getCount() < 2 || !castToInteger(sid->getItem(1))) return false;
    // The INTEGER content is most significant byte first; after reversing, it is compared byte for
    // byte with get_SerialNumberBlob.
    CDataBlob signerSerial = sid->getItem(1)->getContents().clone();
    signerSerial.reverse();
    const CDataBlob certSerial = cert.get_SerialNumberBlob();
    if (signerSerial != certSerial) {
        if (GetLogLevel() >= 4)
            LogAt(4, u"PKI::isCorrespond SerialNumber: " + hexText(certSerial) + u" != " +
                         hexText(signerSerial));
        return false;
    }
    // Issuers are compared as exact DER bytes: the SignerInfo's raw name against the certificate's
    // issuer as re-encoded by toX501Name. A certificate without an issuer gives an empty blob,
    // which equals no encoded name.
    const CDataBlob signerIssuer = sid->getItem(0)->getRawEncoding();
    CDataBlob certIssuer;
    if (Vsk::Utils::CRefPtr<CAttributes> issuer = cert.get_Issuer()) certIssuer = issuer->toX501Name(false);
    if (signerIssuer != certIssuer) {
        if (GetLogLevel() >= 4)
            LogAt(4, u"PKI::isCorrespond Issuer: " + hexText(certIssuer) + u" != " + hexText(signerIssuer));
        return false;
    }
    return true;
}

DWORD verifySignedAttributes(const CDataBlob& message, const CCertificate& cert) {
    CLogScope scope;
    if (scope.getLevel() >= 4)
        scope.enter("Vsk::PKI::verifySignedAttributes", u"size=" + dec(message.getSize()), nullptr);
    CSequence contentInfo;
    CSet* signerInfos = getSignerInfos(message, contentInfo);
    CSequence* signerInfo = nullptr;
    CObjectId* digestOid = nullptr;
    CConstructed* attributes =
        getAuthenticatedAttributes(signerInfos, cert, &digestOid, nullptr, &signerInfo);
    if (!attributes || !signerInfo)
        throw CError(u"Отсутствует подпись сертификатом: " + cert.getText(), E_INVALIDARG);
    // This is the same SET encoding that signAttributes signs.
    const CDataBlob data = encodeAsSet(*attributes);
    COctetString* value = signerInfo->getCount() > 5 ? castToOctetString(signerInfo->getItem(5)) : nullptr;
    if (!value || castToConstructed(value))
        throw CError("Не верный формат CMS Signed-data: отсутствует SignatureValue.", E_INVALIDARG);
    // Attributes that do not bind the content fail as a wrong signature would.
    if (!SignedAttributesBindContent(*attributes, EncapsulatedContentType(contentInfo)))
        return NTE_BAD_SIGNATURE;
    // Reversed to least significant byte first, undoing the reversal in signAttributes.
    CDataBlob signature = value->getValue().clone();
    signature.reverse();
    // The digest OID from the SignerInfo picks the hash when the certificate's key allows it.
    return verifyClearSignatureWithHash(data, signature, cert, true,
                                        digestOid ? digestOid->getValue() : CAString());
}

}  // namespace Vsk::PKI
