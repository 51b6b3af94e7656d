// Reader of a whole ContentInfo of type signedData into ASN.1 nodes. It serves the roads that read
// a message themselves rather than through the streaming decoder: telling a detached message from
// an attached one, rewriting or checking a signer's signed attributes, and the token road.
#pragma once

#include <vsk/asn1/asn1.h>
#include <vsk/utils/dataBlob.h>
#include <vsk/utils/string.h>

#include <set>
#include <vector>

namespace Vsk::PKI {

// What parsePKCS7Signed found: the whole SignedData, or where the bytes stopped.
enum : int {
    Pkcs7Complete = 0,
    // The ContentInfo has fewer than 2 elements or the SignedData fewer than 3.
    Pkcs7NoSignedData = 1,
    Pkcs7EndsAfterContent = 2,
    Pkcs7EndsAfterCertificates = 3,
    Pkcs7EndsAfterCrls = 4,
};

// What the bytes of a signed message show of its encapsulated content.
enum class ContentShape {
    // The bytes end before they tell: inside the headers of the eContent, or before the
    // EncapsulatedContentInfo has closed without one.
    Unknown,
    // The EncapsulatedContentInfo closed without an eContent: a detached message.
    Absent,
    // An eContent whose segments, all closed, hold no octet.
    Empty,
    // An eContent with at least one octet, come or declared by a segment's header.
    Present,
};

// How every reader takes the detector's answer: a message with no content, or an empty one, is read as
// detached (its content may come apart).
inline bool isDetachedShape(ContentShape shape) {
    return shape == ContentShape::Absent || shape == ContentShape::Empty;
}

// Decodes `bytes` (DER, BER or Base64 text; a message cut short is read as far as it goes) into
// `contentInfo` and checks the SignedData's structure. Optional outputs: the dotted digest OIDs, the
// encapsulated content's pieces (none for a detached message, one empty blob for an empty content),
// and the [0] certificates, [1] CRLs and SignerInfos nodes (pointers into `contentInfo`, null when
// absent), and what the bytes show of the content. A structural fault raises CCryptError 101203 with
// CRYPT_E_ASN1_BADTAG; bytes that end early are no fault.
int parsePKCS7Signed(const Vsk::Utils::CDataBlob& bytes, Vsk::ASN1::CSequence& contentInfo,
                     std::set<Vsk::Utils::CAString>* digestOids, std::vector<Vsk::Utils::CDataBlob>* contents,
                     Vsk::ASN1::CConstructed** certificates, Vsk::ASN1::CConstructed** crls,
                     Vsk::ASN1::CSet** signerInfos, ContentShape* shape = nullptr);

// The start detector of signed messages, for every reader that must know whether a message is
// detached before all of it has come: what `start` (the message's first bytes, or all of it) shows of
// the content. Unknown until the bytes show it for certain, whatever the block edges were; a
// structural fault raises as parsePKCS7Signed does.
ContentShape signedContentShape(const Vsk::Utils::CDataBlob& start);

}  // namespace Vsk::PKI
