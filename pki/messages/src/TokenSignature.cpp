// Reads one DER SignerInfo into the signer's fields and verifies it on a token.
#include "TokenSignature.h"

#include <vsk/asn1/asn1.h>
#include <vsk/pkcs11/TokenKeyPair.h>
#include <vsk/pki/Attributes.h>
#include <vsk/pki/CSPInfo.h>
#include <vsk/pki/CryptError.h>
#include <vsk/pki/OidNames.h>
#include <vsk/pki/ProviderChoice.h>
#include <vsk/platform/cert.h>
#include <vsk/platform/certname.h>
#include <vsk/utils/error.h>
#include <vsk/utils/log.h>

#include <cstdlib>

namespace Vsk::PKI {

using namespace Vsk::ASN1;
using Vsk::InternalUtils::GetLogLevel;
using Vsk::InternalUtils::LogAt;
using Vsk::Utils::CAString;
using Vsk::Utils::CDataBlob;
using Vsk::Utils::CError;
using Vsk::Utils::CWString;
using Vsk::Utils::ToWString;

namespace {

// The error step number given to every format fault of a SignerInfo raised through
// RaiseTokenSignedFault.
constexpr DWORD StepLoadSignature = 101203;
constexpr DWORD StepSigningTimeBuffer = 110213;
constexpr int ClassContext = 0x80;
// These three OIDs are the PKCS#9 contentType, messageDigest and signingTime attribute types,
// compared as dotted text against CObjectId::getValue.
constexpr const char* OidContentType = "1.2.840.113549.1.9.3";
constexpr const char* OidMessageDigest = "1.2.840.113549.1.9.4";
constexpr const char* OidSigningTime = "1.2.840.113549.1.9.5";
// Error numbers that verify treats as a definite "invalid" answer from the token; any other error
// number lets the next provider try.
constexpr DWORD CkrSignatureInvalid = 0xC0;
constexpr DWORD CkrSignatureLenRange = 0xC1;

// Being noreturn lets parse use a pointer right after the check that faults on null, with no else
// branch.
[[noreturn]] void fault(const CWString& text) {
    RaiseTokenSignedFault(text);
}

// Returns the leading OID of an AlgorithmIdentifier-like SEQUENCE, or null when the node is not a
// SEQUENCE, is empty or starts with something else.
CObjectId* firstOid(CNode* node) {
    CSequence* sequence = castToSequence(node);
    return sequence && sequence->getCount() > 0 ? castToObjectId(sequence->getItem(0)) : nullptr;
}

}  // namespace

void RaiseTokenSignedFault(const CWString& text) {
    CCryptError error = CCryptError::CCryptErrorTextW(
        StepLoadSignature, (u"Данные не являются подписью в формате PKCS#7 (" + text + u").").c_str(),
        CRYPT_E_ASN1_BADTAG);
    // The last error is set to the same code the exception carries, for callers that read
    // GetLastError instead of catching.
    SetLastError(CRYPT_E_ASN1_BADTAG);
    throw error;
}

CDataBlob TokenKeyParamSet(const CERT_PUBLIC_KEY_INFO& key) {
    // No parameters at all gives the empty blob, the same answer as parameters of another form.
    if (key.Algorithm.Parameters.cbData == 0) return CDataBlob();
    try {
        CNode params;
        // The blob wraps the certificate's own bytes, and only the leading OID is re-encoded into
        // a new blob.
        params.decode(CDataBlob(key.Algorithm.Parameters.pbData, key.Algorithm.Parameters.cbData, true));
        CSequence* sequence = castToSequence(&params);
        if (sequence && sequence->getCount() > 0 && castToObjectId(sequence->getItem(0)))
            return sequence->getItem(0)->encode();
    } catch (const CError&) {
        // Parameters of another form: the token's usual set.
    }
    return CDataBlob();
}

CSPInfoArray TokenProvidersFor(const COidSet& oids, CError* errors, size_t* offering) {
    CSPInfoArray tokens;
    for (const auto& provider : CSPsFromSupportedOIDs(oids, errors))
        if (provider->isToken()) tokens.add(provider);
    // The count of providers that offer all the OIDs is taken before the second pass appends the
    // other tokens, so importByToken can tell whether any provider really matched.
    if (offering) *offering = tokens.getCount();
    // With no OIDs there is no second pass, and the first list is returned as it is.
    if (oids.empty()) return tokens;
    const size_t first = tokens.getCount();
    for (const auto& provider : CSPsFromSupportedOIDs(COidSet(), nullptr)) {
        if (!provider->isToken()) continue;
        // A slot whose token is not initialised holds no key and opens no session; a token that no
        // longer answers (taken out since the catalogue was filled) is passed over like it.
        CK_FLAGS flags = 0;
        try {
            flags = provider->getToken().getTokenInfo().flags;
        } catch (const CError& error) {
            if (GetLogLevel() >= 2) LogAt(2, u"PKI::TokenProvidersFor " + error.getText());
            continue;
        }
        if ((flags & CKF_TOKEN_INITIALIZED) == 0) continue;
        bool listed = false;
        // Only the first group is searched for a duplicate, because the second pass adds each
        // provider at most once.
        for (size_t i = 0; i < first && !listed; ++i) listed = tokens[i].get() == provider.get();
        if (!listed) tokens.add(provider);
    }
    return tokens;
}

void LoginTokenKeyPair(const Vsk::PKCS11::CTokenKeyPair& pair, CPassword* first, CPassword* second) {
    const Vsk::PKCS11::CToken* token = pair.getToken();
    if (token && !token->isLoggedIn()) {
        CWString pin = first ? first->getPasswordWide() : CWString();
        // An empty first PIN falls back to the second password, so a null first and an empty first
        // behave alike.
        if (pin.getLength() == 0 && second) pin = second->getPasswordWide();
        try {
            token->login(pin);
        } catch (...) {
            // The PIN copy is wiped before a failed login is rethrown, and after a successful one.
            pin.zeroFill();
            throw;
        }
        pin.zeroFill();
        // The private key is looked up only after logging in, because the token cannot find it
        // before.
        pair.findPrivKey();
    } else if (!pair.hasPrivKey()) {
        pair.findPrivKey();
    }
}

// Counts the contentType and messageDigest attributes, so a duplicate of either gives false.
// Example: two contentType attributes naming the content give contentTypes 2, which is false.
bool SignedAttributesBindContent(const CConstructed& attributes, const CAString& eContentType) {
    size_t contentTypes = 0;
    size_t digests = 0;
    bool namesTheContent = false;
    for (size_t i = 0; i < attributes.getCount(); ++i) {
        CSequence* attribute = castToSequence(attributes.getItem(i));
        CObjectId* type =
            attribute && attribute->getCount() > 0 ? castToObjectId(attribute->getItem(0)) : nullptr;
        if (!type) continue;
        const CAString oid = type->getValue();
        const bool isContentType = oid == OidContentType;
        if (!isContentType && oid != OidMessageDigest) continue;
        CSet* values = attribute->getCount() > 1 ? castToSet(attribute->getItem(1)) : nullptr;
        // A value SET with zero or several items leaves value null, so such an attribute cannot
        // count as naming the content.
        CNode* value = values && values->getCount() == 1 ? values->getItem(0) : nullptr;
        if (isContentType) {
            ++contentTypes;
            CObjectId* named = castToObjectId(value);
            // This is overwritten by each contentType attribute, but the count check below makes
            // the last one also the only one.
            namesTheContent = named && named->getValue() == eContentType;
        } else {
            ++digests;
            // A messageDigest attribute whose value is not an OCTET STRING ends the check at once.
            if (!castToOctetString(value)) return false;
        }
    }
    return contentTypes == 1 && namesTheContent && digests == 1;
}

CAString EncapsulatedContentType(const CSequence& contentInfo) {
    // The path runs from the ContentInfo's explicit [0] to the SignedData SEQUENCE, then to its
    // third item, the encapsulated content info, which starts with its type OID.
    CConstructed* content = contentInfo.getCount() > 1 ? castToConstructed(contentInfo.getItem(1)) : nullptr;
    CSequence* signedData =
        content && content->getCount() > 0 ? castToSequence(content->getItem(0)) : nullptr;
    CObjectId* type = signedData && signedData->getCount() > 2 ? firstOid(signedData->getItem(2)) : nullptr;
    return type ? type->getValue() : CAString();
}

void CTokenSignature::parse(const CNode& signerInfoNode, const CDataBlob* dataHash,
                            const std::vector<CCertificate>& certificates, const CAString& eContentType) {
    m_dataHash = dataHash;
    // This is reset on every parse, so a SignerInfo without signed attributes keeps true and is
    // not judged by an earlier one.
    m_bindsContent = true;
    // A typed handle from a parsed tree is used as it is; a plain handle is read again as a SEQUENCE.
    CSequence* signerInfo = castToSequence(const_cast<CNode*>(&signerInfoNode));
    CSequence holder;
    // Tag 16 in the universal class (0) is a SEQUENCE. holder lives until parse returns, and only
    // copies of values are kept in the fields.
    if (!signerInfo && !signerInfoNode.isEmpty() && signerInfoNode.getTag() == 16 &&
        signerInfoNode.getClass() == 0) {
        holder.decode(signerInfoNode.encode());
        signerInfo = &holder;
    }
    if (!signerInfo) fault(u"Количество элементов в SignerInfo: 0");
    const size_t count = signerInfo->getCount();
    // Five items are the least a SignerInfo can have: version, sid, digestAlgorithm,
    // signatureAlgorithm and signature.
    if (count < 5) fault(u"Количество элементов в SignerInfo: " + ToWString(static_cast<uint64_t>(count)));

    CInteger* versionNode = castToInteger(signerInfo->getItem(0));
    if (!versionNode) fault(u"SignerInfo.version");
    bool fits = false;
    const uint32_t version = versionNode->getValue().toUInt32(&fits);
    // A version too large for 32 bits faults here.
    if (!fits) fault(u"SignerInfo.version not INTEGER");
    // Only version 1 identifies the signer by issuer and serial and is matched against the
    // certificates. Version 3 is accepted without a match, leaving signerCert untouched.
    if (version == 1) {
        CSequence* sid = castToSequence(signerInfo->getItem(1));
        CInteger* serial = sid && sid->getCount() >= 2 ? castToInteger(sid->getItem(1)) : nullptr;
        if (!serial) fault(u"SignerInfo.sid");
        CAttributes issuer;
        // A damaged issuer name is a fault of the message like any other of its parts.
        try {
            issuer.fromX501Name(sid->getItem(0)->getRawEncoding());
        } catch (const CError&) {
            fault(u"SignerInfo.sid.issuer");
        }
        CDataBlob serialBytes = serial->getValue();
        // Example: INTEGER bytes 01 0A reverse to 0A 01, and after toUpper the text is "0A01",
        // which is compared with get_SerialNumber.
        serialBytes.reverse();
        CWString serialText(CWString(serialBytes.toHex(), Vsk::Utils::CP_PROGRAM));
        serialText.toUpper();
        for (const CCertificate& certificate : certificates) {
            if (!certificate.get_CertContext()) continue;
            Vsk::Utils::CRefPtr<CAttributes> certificateIssuer = certificate.get_Issuer();
            if (!certificateIssuer || !certificateIssuer->equal(issuer, true)) continue;
            if (certificate.get_SerialNumber() != serialText) continue;
            *m_fields.signerCert = certificate;
            *m_fields.foundInMessage = true;
            // The first certificate matching both issuer and serial wins.
            break;
        }
    } else if (version != 3) {
        fault(u"Не поддерживаемая SignerInfo.version = " + ToWString(version));
    }

    // The index of the next item, past version and sid. It moves one further when the optional
    // signed attributes are present.
    size_t next = 2;
    CObjectId* digestOid = nullptr;
    if (!castToSequence(signerInfo->getItem(next))) fault(u"отсутствует SignerInfo.digestAlgorithm");
    digestOid = firstOid(signerInfo->getItem(next));
    if (!digestOid) fault(u"отсутствует SignerInfo.digestAlgorithm.algorithm");
    *m_fields.digestAlgorithm = digestOid->getValue();
    ++next;

    CNode* attrsNode = signerInfo->getItem(next);
    // Signed attributes are recognised only as context class [0]. Anything else at this position
    // is read as the signatureAlgorithm.
    if (attrsNode && attrsNode->getClass() == ClassContext && attrsNode->getTag() == 0) {
        CConstructed* attrs = castToConstructed(attrsNode);
        if (!attrs) fault(u"SignerInfo.signedAttrs");
        CSet copied;
        for (size_t i = 0; i < attrs->getCount(); ++i) {
            CSequence* attr = castToSequence(attrs->getItem(i));
            if (!attr) fault(u"SignedAttributes.Attribute");
            CObjectId* type = attr->getCount() > 0 ? castToObjectId(attr->getItem(0)) : nullptr;
            if (!type) fault(u"Attribute.attrType");
            const CAString oid = type->getValue();
            if (oid == OidMessageDigest) {
                CSet* values = attr->getCount() > 1 ? castToSet(attr->getItem(1)) : nullptr;
                if (!values) fault(u"Attribute.attrValues");
                // An empty messageDigest value SET or a value of another type leaves messageDigest
                // unchanged, and verify later throws when it is empty.
                if (values->getCount() > 0)
                    if (COctetString* digest = castToOctetString(values->getItem(0)))
                        *m_fields.messageDigest = digest->getValue();
            } else if (oid == OidSigningTime) {
                CSet* values = attr->getCount() > 1 ? castToSet(attr->getItem(1)) : nullptr;
                if (!values || values->getCount() == 0) fault(u"Attribute.attrValues RSA_signingTime");
                // The FILETIME buffer is allocated once and then reused when parse runs again on
                // the same fields.
                if (!*m_fields.signingTime) {
                    *m_fields.signingTime = static_cast<FILETIME*>(std::malloc(sizeof(FILETIME)));
                    if (!*m_fields.signingTime)
                        throw CCryptError(StepSigningTimeBuffer, static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
                }
                const CDataBlob value = values->getItem(0)->getRawEncoding();
                DWORD size = sizeof(FILETIME);
                if (!CryptDecodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, szOID_RSA_signingTime,
                                       value.getData(), value.getSize(), 0, *m_fields.signingTime, &size))
                    // A time that does not decode is a fault of the message like any other of its parts.
                    fault(u"Attribute.attrValues RSA_signingTime");
            }
            // Every attribute is copied into a plain SET because the signature covers the
            // attributes' DER under a SET tag, not the [0] tag they carry in the message.
            copied.addItem(*attr);
        }
        *m_fields.signedAttributes = copied.encode();
        m_bindsContent = SignedAttributesBindContent(*attrs, eContentType);
        ++next;
    }

    CNode* algorithm = signerInfo->getItem(next);
    if (!castToSequence(algorithm)) fault(u"отсутствует SignerInfo.signatureAlgorithm");
    CObjectId* signatureOid = firstOid(algorithm);
    if (!signatureOid) fault(u"отсутствует SignerInfo.signatureAlgorithm.algorithm");
    *m_fields.signatureAlgorithm = signatureOid->getValue();
    ++next;

    // With signed attributes the signature sits at index 5, so a five-item SignerInfo with
    // attributes faults here.
    COctetString* signature = next < count ? castToOctetString(signerInfo->getItem(next)) : nullptr;
    if (!signature) fault(u"отсутствует SignerInfo.signature");
    *m_fields.signatureValue = signature->getValue();
}

int CTokenSignature::verify() {
    // -1 means the hash was never supplied or the SignerInfo had no signature bytes.
    if (!m_dataHash || m_fields.signatureValue->getSize() == 0) return -1;
    if (m_dataHash->getSize() == 0)
        throw CCryptError::CCryptErrorText(0, CWString(u"Не были загружены исходные данные"), 0);
    // Whatever the signature over such attributes, it does not vouch for this content.
    if (!m_bindsContent) return 1;
    if (m_fields.messageDigest->getSize() == 0)
        throw CCryptError::CCryptErrorText(0, CWString(u"Отсутствует 1.2.840.113549.1.9.4"), 0);
    // The digest from the attributes must equal the content hash byte for byte before any token is
    // asked.
    if (*m_fields.messageDigest != *m_dataHash) return 1;

    const CAString& digestOid = *m_fields.digestAlgorithm;
    COidSet oids{CWString(digestOid, Vsk::Utils::CP_PROGRAM),
                 CWString(*m_fields.signatureAlgorithm, Vsk::Utils::CP_PROGRAM)};
    const CSPInfoArray providers = TokenProvidersFor(oids, nullptr, nullptr);
    const PCCERT_CONTEXT context = m_fields.signerCert->get_CertContext();
    // Without a signer certificate or signed attributes nothing can be checked here, so the answer
    // is -1 even when providers exist.
    if (!context || m_fields.signedAttributes->getSize() == 0) return -1;
    const CERT_PUBLIC_KEY_INFO& keyInfo = context->pCertInfo->SubjectPublicKeyInfo;
    // The pair holds no key: the certificate names the key's algorithm, the message the hash.
    const ALG_ID keyAlgId = keyInfo.Algorithm.pszObjId ? OIDToAlgId(CAString(keyInfo.Algorithm.pszObjId)) : 0;
    // An RSA key goes to the token as its RSAPublicKey (modulus and exponent), a GOST key as its value.
    const CDataBlob publicKey = keyAlgId == CALG_RSA_KEYX || keyAlgId == CALG_RSA_SIGN
                                    ? CDataBlob(keyInfo.PublicKey.pbData, keyInfo.PublicKey.cbData, true)
                                    : m_fields.signerCert->get_PublicKey();
    const CDataBlob keyParams = TokenKeyParamSet(keyInfo);
    for (const auto& provider : providers) {
        // Each token gets a fresh pair that holds no key. The certificate's public key is passed
        // to verifySign instead.
        Vsk::PKCS11::CTokenKeyPair pair(&provider->getToken());
        if (pair.isEmpty()) continue;
        CDataBlob digest;
        try {
            if (GetLogLevel() >= 4)
                LogAt(4, u"PKI::CTokenSignature::verify " + provider->getToken().getName() + u" " +
                             provider->getToken().getLibraryName());
            // The key's algorithm is set before the digest's, and both are set on the same pair.
            if (keyAlgId != 0) pair.setAlgsByAlgId(keyAlgId);
            pair.setAlgsByAlgId(OIDToAlgId(digestOid));
            // The signed attributes are hashed in one final block.
            digest = pair.digest(*m_fields.signedAttributes, true);
        } catch (const CError& error) {
            // This token cannot hash the attributes with the message's algorithm; the next may.
            if (GetLogLevel() >= 4)
                LogAt(4, u"PKI::CTokenSignature::verify " + provider->getToken().getName() + u": " +
                             error.getMessage());
            continue;
        }
        try {
            pair.verifySign(digest, *m_fields.signatureValue, publicKey, keyParams);
            return 0;
        } catch (const CError& error) {
            const DWORD number = error.getErrorNumber();
            // Only the two signature error numbers are a definite 1. Any other CError falls
            // through, and the loop goes on to the next provider.
            if (number == CkrSignatureInvalid || number == CkrSignatureLenRange) return 1;
        } catch (...) {
            throw CCryptError(Vsk::Utils::InternalError(__FILE__, __LINE__));
        }
    }
    // -1 when no token could hash the attributes or give a definite answer.
    return -1;
}

}  // namespace Vsk::PKI
