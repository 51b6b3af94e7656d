#include "Pkcs7Signed.h"

#include <vsk/pki/CryptError.h>
#include <vsk/platform/cert.h>
#include <vsk/utils/log.h>

namespace Vsk::PKI {

using namespace Vsk::ASN1;
using Vsk::Utils::CAString;
using Vsk::Utils::CDataBlob;
using Vsk::Utils::CError;
using Vsk::Utils::CWString;

namespace {

constexpr DWORD StepLoadSignature = 101203;
constexpr DWORD StepEncodeSigned = 101121;
constexpr int ClassContext = 0x80;

// A structural fault of the message, raised by the reader's one outer handler.
struct CFormatFault {
    const char16_t* text;
};

[[noreturn]] void fault(const char16_t* text) {
    throw CFormatFault{text};
}

CCryptError formatError(const CWString& inner) {
    CCryptError error = CCryptError::CCryptErrorTextW(
        StepLoadSignature, (u"Данные не являются подписью в формате PKCS#7 (" + inner + u").").c_str(),
        CRYPT_E_ASN1_BADTAG);
    SetLastError(CRYPT_E_ASN1_BADTAG);
    return error;
}

bool isContext(const CNode* node, int tag) {
    return node && node->getClass() == ClassContext && node->getTag() == tag;
}

// The OCTET STRINGs of a constructed eContent, one blob per segment, in order. `octets` becomes true
// once a segment holds an octet or, cut short by the end of the bytes, declares one; `cut` once a
// constructed node on the way is cut short.
void collectSegments(CConstructed& node, std::vector<CDataBlob>* out, bool& octets, bool& cut,
                     unsigned depth) {
    // A segmented OCTET STRING nests one level per constructed segment; more than the codec's own
    // bound cannot come from a well-formed message.
    if (depth > MaxNestingDepth) fault(u"EncapsulatedContentInfo.eContent");
    for (size_t i = 0; i < node.getCount(); ++i) {
        CNode* item = node.getItem(i);
        if (COctetString* segment = castToOctetString(item)) {
            if (CConstructed* inner = castToConstructed(item)) {
                collectSegments(*inner, out, octets, cut, depth + 1);
            } else {
                const CDataBlob value = segment->getValue();
                if (value.getSize() != 0 || segment->isIncomplete()) octets = true;
                if (out) out->push_back(value);
            }
        } else if (CConstructed* inner = castToConstructed(item)) {
            collectSegments(*inner, out, octets, cut, depth + 1);
        }
    }
    if (node.isIncomplete()) cut = true;
}

int parse(const CDataBlob& bytes, CSequence& contentInfo, std::set<CAString>* digestOids,
          std::vector<CDataBlob>* contents, CConstructed** certificates, CConstructed** crls,
          CSet** signerInfos, ContentShape* shape) {
    if (shape) *shape = ContentShape::Unknown;
    contentInfo.decode(bytes, true, false);
    if (contentInfo.getCount() < 2) return Pkcs7NoSignedData;

    CObjectId* type = castToObjectId(contentInfo.getItem(0));
    if (!type) fault(u"ContentInfo.contentType");
    if (type->getValue() != CAString("1.2.840.113549.1.7.2")) fault(u"Это не PKCS_7_SIGNED");

    CConstructed* explicitContent = castToConstructed(contentInfo.getItem(1));
    // The bytes may end inside the SignedData's own header.
    if (explicitContent && explicitContent->getCount() == 0 && explicitContent->isIncomplete())
        return Pkcs7NoSignedData;
    CSequence* signedData = explicitContent && explicitContent->getCount() > 0
                                ? castToSequence(explicitContent->getItem(0))
                                : nullptr;
    if (!signedData) fault(u"отсутствует SignedData");
    if (signedData->getCount() < 3) return Pkcs7NoSignedData;

    CInteger* version = castToInteger(signedData->getItem(0));
    if (!version || version->isIndefinite()) fault(u"SignedData.version");
    if (version->getContents().getSize() > 5 ||
        (version->getContents().getSize() == 5 && version->getContents().getAt(0) != 0))
        fault(u"SignedData.version");

    CSet* digests = castToSet(signedData->getItem(1));
    if (!digests) fault(u"SignedData.digestAlgorithms");
    if (digests->isIndefinite())
        throw CCryptError::CCryptErrorTextA(StepEncodeSigned, "Кодирование подписанного сообщения",
                                            Vsk::Utils::NoErrorCode);
    if (digestOids) {
        for (size_t i = 0; i < digests->getCount(); ++i) {
            CConstructed* algorithm = castToConstructed(digests->getItem(i));
            CObjectId* oid =
                algorithm && algorithm->getCount() > 0 ? castToObjectId(algorithm->getItem(0)) : nullptr;
            if (!oid) fault(u"AlgorithmIdentifier.algorithm");
            digestOids->insert(oid->getValue());
        }
    }

    CSequence* encap = castToSequence(signedData->getItem(2));
    if (!encap) fault(u"SignedData.encapContentInfo");
    // The bytes may end inside the eContentType.
    if (encap->getCount() == 0 && encap->isIncomplete()) return Pkcs7NoSignedData;
    CObjectId* encapType = encap->getCount() > 0 ? castToObjectId(encap->getItem(0)) : nullptr;
    if (!encapType) fault(u"отсутствует EncapsulatedContentInfo.eContentType");
    const CAString encapOid = encapType->getValue();
    if (encapOid != CAString("1.2.840.113549.1.7.1") && encapOid != CAString("1.2.840.113549.1.7.5"))
        fault(u"не szOID_PKCS_7_DATA и не szOID_PKCS_7_DIGESTED");

    if (encap->getCount() < 2) {
        // Without an eContent the message is detached, once the EncapsulatedContentInfo has closed.
        if (shape && !encap->isIncomplete()) *shape = ContentShape::Absent;
    } else if (contents || shape) {
        CNode* eContent = encap->getItem(1);
        if (!isContext(eContent, 0))
            Vsk::InternalUtils::LogAt(
                1,
                u"PKI::parsePKCS7Signed wrong EncapsulatedContentInfo.eContent format in "
                u"PKCS_7_SIGNED");
        std::vector<CDataBlob> pieces;
        bool octets = false;
        bool cut = false;
        if (CConstructed* wrapper = castToConstructed(eContent)) {
            collectSegments(*wrapper, &pieces, octets, cut, 0);
        } else {
            COctetString* single = castToOctetString(eContent);
            if (!single) fault(u"EncapsulatedContentInfo.eContent");
            pieces.push_back(single->getValue());
            octets = pieces.back().getSize() != 0 || single->isIncomplete();
        }
        if (pieces.empty()) pieces.push_back(CDataBlob());
        if (contents) *contents = std::move(pieces);
        // An octet that came or is declared makes the content present; empty segments make it
        // empty only once every node around them has closed.
        if (shape)
            *shape = octets ? ContentShape::Present : cut ? ContentShape::Unknown : ContentShape::Empty;
    }

    size_t next = 3;
    if (next >= signedData->getCount()) return Pkcs7EndsAfterContent;
    CConstructed* item = castToConstructed(signedData->getItem(next));
    if (!item) fault(u"SignedData.");
    if (isContext(item, 0)) {
        if (certificates) *certificates = item;
        if (++next >= signedData->getCount()) return Pkcs7EndsAfterCertificates;
        item = castToConstructed(signedData->getItem(next));
        if (!item) fault(u"SignedData.");
    }
    if (isContext(item, 1)) {
        if (crls) *crls = item;
        if (++next >= signedData->getCount()) return Pkcs7EndsAfterCrls;
        item = castToConstructed(signedData->getItem(next));
        if (!item) fault(u"SignedData.");
    }
    if (signerInfos) {
        CSet* set = castToSet(item);
        if (!set) fault(u"отсутствуют подписанты");
        *signerInfos = set;
    }
    return Pkcs7Complete;
}

}  // namespace

int parsePKCS7Signed(const CDataBlob& bytes, CSequence& contentInfo, std::set<CAString>* digestOids,
                     std::vector<CDataBlob>* contents, CConstructed** certificates, CConstructed** crls,
                     CSet** signerInfos, ContentShape* shape) {
    if (Vsk::InternalUtils::GetLogLevel() >= 4)
        Vsk::InternalUtils::LogAt(4, u"PKI::parsePKCS7Signed size=" +
                                         Vsk::Utils::ToWString(static_cast<uint64_t>(bytes.getSize())));
    if (digestOids) digestOids->clear();
    if (contents) contents->clear();
    if (certificates) *certificates = nullptr;
    if (crls) *crls = nullptr;
    if (signerInfos) *signerInfos = nullptr;
    try {
        return parse(bytes, contentInfo, digestOids, contents, certificates, crls, signerInfos, shape);
    } catch (const CFormatFault& f) {
        throw formatError(CWString(f.text));
    } catch (const CError& e) {
        throw formatError(e.getText());
    }
}

ContentShape signedContentShape(const CDataBlob& start) {
    CSequence contentInfo;
    ContentShape shape = ContentShape::Unknown;
    parsePKCS7Signed(start, contentInfo, nullptr, nullptr, nullptr, nullptr, nullptr, &shape);
    return shape;
}

}  // namespace Vsk::PKI
