// The enveloped-data writer and reader of the library and the recipients' key transport.
//
// The reader walks the message header with its own identifier-and-length reader, so that a header
// that arrives in pieces is looked at only as far as it has come: it stands at one header element
// between blocks and goes on from there, so the cost stays in proportion to the bytes whatever the
// block size. Every complete element (recipients, algorithm) is handed to the ASN.1 codec once. Past the
// header only the content chunks are read; a primitive content is handed out as its octets arrive.
#include "Pkcs7Encrypted.h"

#include <vsk/pki/CryptError.h>
#include <vsk/pki/EncryptedDataRecipient.h>
#include <vsk/platform/cert.h>
#include <vsk/utils/base64.h>
#include <vsk/utils/log.h>
#include <vsk/utils/logScope.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace Vsk::PKI {

using namespace Vsk::ASN1;
using Vsk::Utils::CAString;
using Vsk::Utils::CDataBlob;
using Vsk::Utils::CError;
using Vsk::Utils::CWString;
using Vsk::Utils::ToWString;

namespace {

// Dotted OIDs of the outer content type, the inner content type and the only content-encryption
// algorithm the writer emits; the two tags are the primitive and constructed [0] identifier
// octets.
constexpr const char* OidEnvelopedData = "1.2.840.113549.1.7.3";
constexpr const char* OidData = "1.2.840.113549.1.7.1";
constexpr const char* OidGost28147 = "1.2.643.2.2.21";
constexpr BYTE TagContext0 = 0x80;
constexpr BYTE TagContext0Constructed = 0xA0;

// The code that the structural texts of the reader and the parsers carry.
constexpr DWORD StructureError = CRYPT_E_ASN1_BADTAG;

// The identifier and length octets of one element.
struct Header {
    BYTE tag = 0;
    // length is the content length and is 0 for an indefinite length; size counts only the
    // identifier and length octets, so a whole definite element takes size + length bytes.
    size_t size = 0;  // identifier and length octets
    bool indefinite = false;
    uint64_t length = 0;
};

// More asks for further bytes; Bad ends the message.
enum class Read { More, Ok, Bad };

Read readElementHeader(const BYTE* p, size_t n, Header& h) {
    // Fewer than two octets cannot hold both an identifier and a length.
    if (n < 2) return Read::More;
    h.tag = p[0];
    // Multi-octet tag numbers are not followed.
    if ((h.tag & 0x1F) == 0x1F) return Read::Bad;
    BYTE first = p[1];
    h.indefinite = false;
    // An indefinite length is accepted only on a constructed element (bit 0x20).
    if (first == 0x80) {
        if (!(h.tag & 0x20)) return Read::Bad;
        h.indefinite = true;
        h.length = 0;
        h.size = 2;
        return Read::Ok;
    }
    if (first < 0x80) {
        h.length = first;
        h.size = 2;
        return Read::Ok;
    }
    // Long form: 82 01 00 means two length octets, giving length 256 and size 4. More than eight
    // length octets would not fit the 64-bit length, so they are refused.
    size_t octets = first & 0x7F;
    if (octets > 8) return Read::Bad;
    if (n < 2 + octets) return Read::More;
    h.length = 0;
    for (size_t i = 0; i < octets; ++i) h.length = (h.length << 8) | p[2 + i];
    h.size = 2 + octets;
    return Read::Ok;
}

// An element header of the message's header walk, its octets counted into `examined`.
Read walkElementHeader(const BYTE* p, size_t n, Header& h, uint64_t& examined) {
    const Read r = readElementHeader(p, n, h);
    // A pending or failed read still counts the up to two octets it looked at.
    examined += r == Read::Ok ? h.size : std::min<size_t>(n, 2);
    return r;
}

[[noreturn]] void raiseText(const char16_t* text) {
    throw CError(CWString(text), StructureError);
}

CWString hexOf(const CDataBlob& data) {
    return ToWString(data.toHex());
}

CWString base64Of(const CDataBlob& data) {
    return ToWString(Vsk::Utils::Base64Enc(data, Vsk::Utils::Base64NoLineBreaks));
}

bool isConstructed(CNode* node) {
    return node && castToConstructed(node) != nullptr;
}

// Universal class only: a context or application tag with the same number does not pass.
bool hasTag(CNode* node, int tag) {
    return node && node->getClass() == 0 && node->getTag() == tag;
}

CAString oidOf(const CDataBlob& der) {
    CObjectId oid;
    oid.decode(der);
    return oid.getValue();
}

}  // namespace

CPKCS7Encrypted::CPKCS7Encrypted()
    : m_headerRead(false),
      m_primitive(false),
      m_primitiveLeft(0),
      m_contentDone(false),
      m_recipientsKnown(false),
      m_algorithmKnown(false),
      m_failed(false) {}

// Puts the reader back at its first stage so the object can read another message; m_pending is
// also shrunk to give its memory back, and the writer's tree is emptied.
void CPKCS7Encrypted::reset() {
    m_headerRead = false;
    m_stage = HeaderStage::ContentInfo;
    m_walkPos = 0;
    m_scanOpen = false;
    m_scanByCodec = false;
    m_scanPos = 0;
    m_scanDepth = 0;
    m_headerBytesExamined = 0;
    m_pending.clear();
    m_pending.shrink_to_fit();
    m_lastOutput.clear();
    m_contentInfo = CSequence();
    m_recipientInfos.clear();
    m_algorithm.clear();
    m_primitive = false;
    m_primitiveLeft = 0;
    m_contentDone = false;
    m_recipientsKnown = false;
    m_algorithmKnown = false;
    m_failed = false;
    m_error = CError(Vsk::Utils::NoErrorCode);
}

// ---- Writer -----------------------------------------------------------------------------------------------

void CPKCS7Encrypted::setContentEncryptionAlgorithm(const CAString& /*keyAlgorithm*/, const CDataBlob& iv,
                                                    const CAString& paramSet) {
    // Always writes the GOST 28147-89 OID followed by a SEQUENCE of iv and paramSet, the form
    // parseGost28147_89Parameters reads back; the key algorithm argument is not used.
    m_algorithm.clear();
    m_algorithm.addItem(CObjectId(CAString(OidGost28147)));
    CSequence parameters;
    parameters.addItem(COctetString(iv));
    parameters.addItem(CObjectId(paramSet));
    m_algorithm.addItem(parameters);
}

CDataBlob CPKCS7Encrypted::makePKCS7Enveloped(const CDataBlob& content, bool final) {
    Vsk::InternalUtils::LogAt(4, CWString(u"PKI::CPKCS7Encrypted::makePKCS7Enveloped size=") +
                                     ToWString(static_cast<uint64_t>(content.getSize())) + u", final=" +
                                     (final ? u"true" : u"false"));
    CDataBlob out;
    // An empty m_contentInfo means no message is under way: the first call writes the header, and
    // later calls add only content.
    if (m_contentInfo.getCount() == 0) {
        // A message needs at least one recipient.
        if (m_recipientInfos.getCount() == 0) throw CCryptError::CCryptErrorHResult(180301, E_INVALIDARG);
        CSequence encryptedContentInfo;
        encryptedContentInfo.addItem(CObjectId(CAString(OidData)));
        encryptedContentInfo.addItem(m_algorithm);
        CSequence envelopedData;
        envelopedData.addItem(CInteger(0));
        envelopedData.addItem(m_recipientInfos);
        envelopedData.addItem(encryptedContentInfo);
        // The [0] context wrapper that holds ContentInfo.content.
        CConstructed wrapper(0, 0x80);
        wrapper.addItem(envelopedData);
        m_contentInfo.addItem(CObjectId(CAString(OidEnvelopedData)));
        m_contentInfo.addItem(wrapper);
        // When the first call is also the final one, the message is definite-length with the
        // content as one primitive [0]; the state is then cleared for the next message.
        if (final) {
            encryptedContentInfo.addItem(CUnknown(0, 0x80, content));
            out = m_contentInfo.encode();
            m_contentInfo = CSequence();
            return out;
        }
        // Otherwise the encryptedContent is an indefinite constructed [0]. Every call, this one
        // included, appends its content as one OCTET STRING chunk after the output written so far.
        CConstructed chunks(0, 0x80);
        encryptedContentInfo.addItem(chunks);
        chunks.setStreaming();
        out = m_contentInfo.encode();
    }
    out.appendBlob(COctetString(content).encode());
    if (final) {
        // The end-of-contents octets follow the last chunk; clearing m_contentInfo lets the next
        // call start a new message.
        if (m_contentInfo.isIndefinite()) out.appendBlob(m_contentInfo.getEndOfContents());
        m_contentInfo = CSequence();
    }
    return out;
}

// ---- Reader -----------------------------------------------------------------------------------------------

void CPKCS7Encrypted::fail(const CError& error) {
    // After a failure, every later block is ignored and the stored error is handed out; the
    // pending bytes are released at once.
    m_failed = true;
    m_error = error;
    m_pending.clear();
    m_pending.shrink_to_fit();
}

// Returns the full size of the element at m_walkPos, or nullopt while it has not all arrived.
// Positions are indexes into m_pending, which is not trimmed until the header is done, so
// m_scanPos stays valid across blocks.
std::optional<size_t> CPKCS7Encrypted::wholeLength(size_t headerSize, bool indefinite, uint64_t length) {
    const BYTE* data = m_pending.data();
    const size_t avail = m_pending.size() - m_walkPos;
    if (!indefinite) {
        // avail is at least headerSize here, because the header was read from those same bytes.
        if (length > avail - headerSize) return std::nullopt;
        return headerSize + static_cast<size_t>(length);
    }
    // An indefinite length ends at the 00 00 that closes it. The nested values are followed from where
    // the previous block ended (definite ones skipped whole, indefinite ones opened), so a long
    // element fed in small pieces is looked at once; the codec reads it when it has all come.
    if (!m_scanOpen) {
        // The scan starts just after the element's own header, one level deep.
        m_scanOpen = true;
        m_scanPos = m_walkPos + headerSize;
        m_scanDepth = 1;
    }
    // Example: for 30 80 04 02 AA BB 00 00, the 04 02 element is skipped with its two octets, then
    // 00 00 brings the depth to 0 and the loop ends, having looked at each octet once.
    while (m_scanDepth > 0 && !m_scanByCodec) {
        Header inner;
        const Read r =
            walkElementHeader(data + m_scanPos, m_pending.size() - m_scanPos, inner, m_headerBytesExamined);
        if (r == Read::More) return std::nullopt;
        if (r == Read::Bad || (inner.tag == 0 && (inner.length != 0 || inner.indefinite))) {
            // A form this walk does not follow: the codec judges it on every block, as it has come.
            m_scanByCodec = true;
            break;
        }
        if (inner.tag == 0) {
            --m_scanDepth;
            m_scanPos += inner.size;
        } else if (inner.indefinite) {
            ++m_scanDepth;
            m_scanPos += inner.size;
        } else {
            // A definite inner element must be whole before the scan passes it; otherwise the scan
            // waits at its header and reads that header again with the next block.
            if (inner.length > m_pending.size() - m_scanPos - inner.size) return std::nullopt;
            m_scanPos += inner.size + static_cast<size_t>(inner.length);
        }
    }
    // Once the scan has closed the element, or given up on it, the codec decodes from the
    // element's start, and what it leaves over gives the element's size.
    CNode node;
    const size_t left = node.decode(CDataBlob(data + m_walkPos, avail, false));
    // The codec has read all there was, or the whole element.
    m_headerBytesExamined += node.isIncomplete() ? avail : avail - left;
    if (node.isIncomplete()) {
        // The codec wants more than the walk found: it decides from here on.
        m_scanByCodec = true;
        return std::nullopt;
    }
    // The scan state is cleared only once the element is whole, ready for the next indefinite
    // element.
    m_scanOpen = false;
    m_scanByCodec = false;
    return avail - left;
}

// Walks ContentInfo down to the start of encryptedContent, one stage per element. m_stage and
// m_walkPos persist between blocks: a block that ends inside an element returns NeedMore, and the
// next call reads that element's header again and goes on from there.
CPKCS7Encrypted::Step CPKCS7Encrypted::readHeader() {
    Header h;
    // The next element's header, once it has come; a malformed one ends the message.
    auto next = [&]() {
        const Read r = walkElementHeader(m_pending.data() + m_walkPos, m_pending.size() - m_walkPos, h,
                                         m_headerBytesExamined);
        if (r == Read::Bad) raiseText(u"Неверный формат ASN.1 заголовка сообщения");
        return r == Read::Ok;
    };
    // Steps over the whole element at the walk's position (a copy of it into `copy`), once it has come.
    auto skipWhole = [&](CDataBlob* copy) {
        const std::optional<size_t> n = wholeLength(h.size, h.indefinite, h.length);
        if (!n) return false;
        if (copy) {
            *copy = CDataBlob(m_pending.data() + m_walkPos, *n, true);
            // Only copied elements add their bytes to the count here.
            m_headerBytesExamined += *n;
        }
        m_walkPos += *n;
        return true;
    };
    CDataBlob element;
    // Each stage is left once its element has been read; a block that ends inside one resumes there.
    for (;;) {
        switch (m_stage) {
            case HeaderStage::ContentInfo:
                if (!next()) return Step::NeedMore;
                if (h.tag != 0x30) raiseText(u"Не PKCS_7_ENVELOPED");
                // The outer SEQUENCE, the [0] content, EnvelopedData and EncryptedContentInfo are
                // entered by their header alone; the stages that follow walk their contents.
                m_walkPos += h.size;
                m_stage = HeaderStage::ContentType;
                break;
            case HeaderStage::ContentType:
                if (!next()) return Step::NeedMore;
                if (h.tag != 0x06) raiseText(u"Отсутствует ContentInfo.contentType");
                if (!skipWhole(&element)) return Step::NeedMore;
                // Any other content type is refused, once its OID has fully arrived.
                if (oidOf(element) != CAString(OidEnvelopedData)) raiseText(u"Не PKCS_7_ENVELOPED");
                m_stage = HeaderStage::Content;
                break;
            case HeaderStage::Content:
                if (!next()) return Step::NeedMore;
                if (h.tag != TagContext0Constructed) raiseText(u"Отсутствует ContentInfo.content");
                m_walkPos += h.size;
                m_stage = HeaderStage::EnvelopedData;
                break;
            case HeaderStage::EnvelopedData:
                if (!next()) return Step::NeedMore;
                if (h.tag != 0x30) raiseText(u"Отсутствует EnvelopedData");
                m_walkPos += h.size;
                m_stage = HeaderStage::Version;
                break;
            case HeaderStage::Version:
                if (!next()) return Step::NeedMore;
                if (h.tag != 0x02) raiseText(u"Отсутствует EnvelopedData.version");
                // version is stepped over without being read.
                if (!skipWhole(nullptr)) return Step::NeedMore;
                m_stage = HeaderStage::OriginatorInfo;
                break;
            case HeaderStage::OriginatorInfo:
                if (!next()) return Step::NeedMore;
                // originatorInfo is optional: any other header leaves m_walkPos where it is, so
                // the RecipientInfos stage reads that same header again.
                if (h.tag == TagContext0Constructed && !skipWhole(nullptr)) return Step::NeedMore;
                m_stage = HeaderStage::RecipientInfos;
                break;
            case HeaderStage::RecipientInfos: {
                if (!next()) return Step::NeedMore;
                if (h.tag != 0x31) raiseText(u"Отсутствует EnvelopedData.recipientInfos");
                if (!skipWhole(&element)) return Step::NeedMore;
                CSet recipients;
                // The recipients are decoded once, from a copy of exactly their bytes.
                recipients.decode(element);
                m_recipientInfos = recipients;
                m_recipientsKnown = true;
                m_stage = HeaderStage::EncryptedContentInfo;
                break;
            }
            case HeaderStage::EncryptedContentInfo:
                if (!next()) return Step::NeedMore;
                if (h.tag != 0x30) raiseText(u"Отсутствует EnvelopedData.encryptedContentInfo");
                m_walkPos += h.size;
                m_stage = HeaderStage::EncryptedContentType;
                break;
            case HeaderStage::EncryptedContentType:
                if (!next()) return Step::NeedMore;
                if (h.tag != 0x06) raiseText(u"Отсутствует EncryptedContentInfo.contentType");
                if (!skipWhole(&element)) return Step::NeedMore;
                // Only the plain data content type is accepted.
                if (oidOf(element) != CAString(OidData))
                    raiseText(u"Неверный EncryptedContentInfo.contentType");
                m_stage = HeaderStage::Algorithm;
                break;
            case HeaderStage::Algorithm: {
                if (!next()) return Step::NeedMore;
                if (h.tag != 0x30) raiseText(u"Неверный EncryptedContentInfo.contentEncryptionAlgorithm");
                if (!skipWhole(&element)) return Step::NeedMore;
                CSequence algorithm;
                algorithm.decode(element);
                m_algorithm = algorithm;
                m_algorithmKnown = true;
                m_stage = HeaderStage::EncryptedContent;
                break;
            }
            case HeaderStage::EncryptedContent:
                if (!next()) return Step::NeedMore;
                // A constructed [0] holds OCTET STRING chunks. For a definite run, m_primitiveLeft
                // counts the bytes of the whole run, chunk headers included: A0 08 04 02 x x 04 02
                // x x starts at 8, then drops to 4, then to 0.
                if (h.tag == TagContext0Constructed) {
                    m_primitive = false;
                    // A definite-length run of chunks ends with its length; an indefinite one at its 00 00.
                    m_primitiveLeft = h.indefinite ? 0 : h.length;
                    // A definite, empty run is already complete.
                    m_contentDone = !h.indefinite && h.length == 0;
                } else if (h.tag == TagContext0 && !h.indefinite && h.length != 0) {
                    m_primitive = true;
                    m_primitiveLeft = h.length;
                } else {
                    raiseText(u"Отсутствует EncryptedContentInfo.encryptedContent");
                }
                m_walkPos += h.size;
                // Decides whether readContent ends the run by its length or by end-of-contents.
                m_chunksBounded = !m_primitive && !h.indefinite;
                // Done leaves m_walkPos just past the encryptedContent header; the caller drops
                // everything before it.
                return Step::Done;
        }
    }
}

// Hands out content from the start of m_pending and removes what it used, so unread bytes wait for
// the next block. A primitive content is passed on as its octets arrive, but a chunk only once it
// is whole.
void CPKCS7Encrypted::readContent(CDataBlob& out) {
    size_t pos = 0;
    const BYTE* p = m_pending.data();
    const size_t size = m_pending.size();
    while (!m_contentDone && pos < size) {
        if (m_primitive) {
            // For example, with 100 octets left and 30 pending, all 30 go out and 70 remain.
            size_t take = static_cast<size_t>(std::min<uint64_t>(m_primitiveLeft, size - pos));
            out.appendData(take, p + pos);
            pos += take;
            m_primitiveLeft -= take;
            m_contentDone = m_primitiveLeft == 0;
            break;
        }
        Header h;
        Read r = readElementHeader(p + pos, size - pos, h);
        if (r == Read::More) break;
        // 00 00 ends an indefinite run. In a definite run it falls through to the check below and
        // fails the message.
        if (r == Read::Ok && h.tag == 0 && h.length == 0 && !m_chunksBounded) {
            pos += 2;
            m_contentDone = true;
            break;
        }
        // Only primitive OCTET STRING chunks are read; a constructed or otherwise tagged chunk
        // fails the message.
        if (r == Read::Bad || h.tag != 0x04) {
            fail(CError(CWString(u"Неверный EncryptedContentInfo.encryptedContent"), StructureError));
            return;
        }
        // A chunk that is not yet whole stays in m_pending, and its header is read again with the
        // next block.
        if (h.length > size - pos - h.size) break;
        size_t total = h.size + static_cast<size_t>(h.length);
        out.appendData(static_cast<size_t>(h.length), p + pos + h.size);
        pos += total;
        if (m_chunksBounded) {
            // A chunk that runs past the length of the definite run fails the message.
            if (total > m_primitiveLeft) {
                fail(CError(CWString(u"Неверный EncryptedContentInfo.encryptedContent"), StructureError));
                return;
            }
            m_primitiveLeft -= total;
            m_contentDone = m_primitiveLeft == 0;
        }
    }
    // What follows the content (end-of-contents octets, unprotected attributes) is not needed.
    if (m_contentDone)
        m_pending.clear();
    else if (pos != 0)
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(pos));
}

// Feeds one block and returns the content octets it completes. recipientInfos and algorithm are
// filled once they are known, and error once the reader has failed; the returned content stays
// empty while the header is still arriving.
CDataBlob CPKCS7Encrypted::getEncryptedContent(const CDataBlob& block, CError* error, CSet* recipientInfos,
                                               CSequence* algorithm, bool repeatedOffer) {
    // Called for every block, however small: the scope's texts are made only when it logs.
    Vsk::InternalUtils::CLogScope scope;
    if (scope.getLevel() >= 4)
        scope.enter("Vsk::PKI::CPKCS7Encrypted::getEncryptedContent",
                    ToWString(static_cast<uint64_t>(block.getSize())));
    // The error is reset on every call, and handOut sets it again if the reader has failed.
    if (error) *error = CError(Vsk::Utils::NoErrorCode);
    auto handOut = [&]() {
        if (recipientInfos && m_recipientsKnown) *recipientInfos = m_recipientInfos;
        if (algorithm && m_algorithmKnown) *algorithm = m_algorithm;
        if (error && m_failed) *error = m_error;
    };
    // A repeated offer ignores block and gives back the previous call's output and results without
    // feeding anything.
    if (repeatedOffer) {
        handOut();
        return m_lastOutput;
    }
    m_lastOutput = CDataBlob();
    CDataBlob out;
    // After a failure, or once the content has ended, new blocks are dropped and the call returns
    // empty content.
    if (!m_failed && !m_contentDone) {
        m_pending.insert(m_pending.end(), block.getData(), block.getData() + block.getSize());
        try {
            if (!m_headerRead) {
                if (readHeader() == Step::Done) {
                    m_headerRead = true;
                    // The walked header bytes are dropped, so readContent starts at the first
                    // chunk header or content octet within this same call.
                    m_pending.erase(m_pending.begin(),
                                    m_pending.begin() + static_cast<std::ptrdiff_t>(m_walkPos));
                    m_walkPos = 0;
                } else if (m_pending.size() > MaxEnvelopedHeaderSize) {
                    fail(CError(CWString(u"Заголовок зашифрованного сообщения не завершился в пределах ") +
                                    ToWString(static_cast<uint64_t>(MaxEnvelopedHeaderSize)) + u" байт",
                                static_cast<DWORD>(CRYPT_E_ASN1_LARGE)));
                }
            }
            if (m_headerRead) readContent(out);
        } catch (CError& e) {
            fail(e);
        } catch (Vsk::Utils::CExcept& e) {
            fail(CError(e));
        }
    }
    handOut();
    // Kept so that a repeated offer can return it.
    m_lastOutput = out;
    // Only the size: the content is ciphertext, but nothing of a message's bytes goes to the log.
    if (scope.isEntered()) scope.setResult(ToWString(static_cast<uint64_t>(out.getSize())));
    return out;
}

// ---- GOST structures --------------------------------------------------------------------------------------

namespace {

// Runs a parser body; its texts and the decoder's errors leave as CCryptError under the parser's
// first line, and the failing input is logged.
template <class Body>
void parseGuarded(const char16_t* logName, const CWString& firstLine, const CDataBlob& der, Body body) {
    // Logs the whole input as Base64 at level 1, then raises a CCryptError with firstLine over the
    // original error.
    auto raise = [&](const CError& e) {
        if (Vsk::InternalUtils::GetLogLevel() >= 1)
            Vsk::InternalUtils::LogAt(1, CWString(logName) + u"=" + base64Of(der));
        throw CCryptError::CCryptErrorFromError(e, firstLine);
    };
    try {
        body();
    } catch (CError& e) {
        raise(e);
    } catch (Vsk::Utils::CExcept& e) {
        raise(CError(e));
    }
}

}  // namespace

void CPKCS7Encrypted::parseGostR3410KeyTransport(const CDataBlob& der, CDataBlob& encryptedKey,
                                                 CDataBlob& ephemeralPublicKey, CDataBlob& mac,
                                                 CDataBlob& ukm, CAString& paramSet, ALG_ID& ephemeralAlgId,
                                                 CDataBlob& ephemeralParameters) {
    Vsk::InternalUtils::CLogScope scope("Vsk::PKI::CPKCS7Encrypted::parseGostR3410KeyTransport", 4,
                                        ToWString(static_cast<uint64_t>(der.getSize())));
    // Set before parsing, so it keeps this value even when parsing fails; every other output is
    // written only after all checks pass.
    ephemeralAlgId = CALG_GR3410EL;
    CWString firstLine =
        CWString(u"Неверный \"Key Transport Algorithm Based on GOST R 34.10-94/2001 Public Keys\"?");
    parseGuarded(u"GostR3410-KeyTransport", firstLine, der, [&]() {
        CSequence top;
        // The whole input must be one SEQUENCE with nothing after it.
        size_t left = top.decode(der, false, true);
        if (left != 0 || top.isIncomplete()) raiseText(u"Неверный GostR3410-KeyTransport");
        CNode* first = top.getCount() > 0 ? top.getItem(0) : nullptr;
        CNode* second = top.getCount() > 1 ? top.getItem(1) : nullptr;
        if (!isConstructed(first)) raiseText(u"Отсутствует GostR3410-KeyTransport.sessionEncryptedKey");
        if (!isConstructed(second)) raiseText(u"Отсутствует GostR3410-KeyTransport.transportParameters");
        CConstructed* sessionKey = castToConstructed(first);
        if (sessionKey->getCount() < 2) raiseText(u"Неверный GostR3410-KeyTransport.sessionEncryptedKey");
        CNode* keyNode = sessionKey->getItem(0);
        // The key is the first item and the MAC the last, so in a SEQUENCE of three, items 0 and 2
        // are taken and the middle one is never read.
        CNode* macNode = sessionKey->getItem(sessionKey->getCount() - 1);
        if (!hasTag(keyNode, 4)) raiseText(u"Отсутствует Gost28147-89-EncryptedKey.encryptedKey");
        if (!hasTag(macNode, 4)) raiseText(u"Отсутствует Gost28147-89-EncryptedKey.macKey");
        CConstructed* transport = castToConstructed(second);
        // paramSet, ephemeralPublicKey and ukm are required in that order; items after the third
        // are not read.
        if (transport->getCount() < 3) raiseText(u"Неподдерживаемый GostR3410-TransportParameters");
        CNode* setNode = transport->getItem(0);
        CNode* ephemeralNode = transport->getItem(1);
        CNode* ukmNode = transport->getItem(2);
        if (!hasTag(setNode, 6)) raiseText(u"Неверный GostR3410-TransportParameters.encryptionParamSet");
        // Only the ephemeral key's constructedness is checked, not its tag; its first two items
        // must be the algorithm and the BIT STRING.
        if (!isConstructed(ephemeralNode))
            raiseText(u"Отсутствует GostR3410-TransportParameters.ephemeralPublicKey");
        if (!hasTag(ukmNode, 4)) raiseText(u"Отсутствует GostR3410-TransportParameters.ukm");
        CConstructed* ephemeral = castToConstructed(ephemeralNode);
        if (ephemeral->getCount() < 2)
            raiseText(u"Неверный GostR3410-TransportParameters.ephemeralPublicKey");
        CNode* algNode = ephemeral->getItem(0);
        if (!hasTag(algNode, 16)) raiseText(u"Неверный SubjectPublicKeyInfo.algorithm");
        CConstructed* alg = castToConstructed(algNode);
        CNode* algOid = alg->getCount() > 0 ? alg->getItem(0) : nullptr;
        if (!hasTag(algOid, 6)) raiseText(u"Неверный AlgorithmIdentifier.algorithm");
        ALG_ID algId = castToObjectId(algOid)->getAlgId();
        CDataBlob parameters;
        // The parameters are kept as their own DER, cloned out of the parsed tree.
        if (alg->getCount() > 1) parameters = alg->getItem(1)->encode().clone();
        CNode* bits = ephemeral->getItem(1);
        if (!hasTag(bits, 3)) raiseText(u"Неверный SubjectPublicKeyInfo.subjectPublicKey");
        // The unused-bit count and at least an OCTET STRING header: an empty BIT STRING carries no key.
        CDataBlob bitContents = bits->getContents();
        if (bitContents.getSize() < 3) raiseText(u"Неверный SubjectPublicKeyInfo.subjectPublicKey");
        CNode key;
        // Skipping the unused-bits octet leaves the key's OCTET STRING DER, which must decode
        // whole; this is the form makeGostR3410KeyTransport writes.
        CDataBlob keyDer = bitContents.getBlock(1).clone();
        size_t keyLeft = key.decode(keyDer);
        if (keyLeft != 0 || key.isIncomplete() || !hasTag(&key, 4))
            raiseText(u"Неверный SubjectPublicKeyInfo.subjectPublicKey");

        encryptedKey = keyNode->getContents().clone();
        mac = macNode->getContents().clone();
        paramSet = castToObjectId(setNode)->getValue();
        ukm = ukmNode->getContents().clone();
        ephemeralPublicKey = key.getContents().clone();
        ephemeralAlgId = algId;
        ephemeralParameters = parameters;
    });
}

void CPKCS7Encrypted::parseGost28147_89Parameters(const CDataBlob& der, CDataBlob& iv, CAString& paramSet) {
    Vsk::InternalUtils::CLogScope scope("Vsk::PKI::CPKCS7Encrypted::parseGost28147_89Parameters", 4,
                                        ToWString(static_cast<uint64_t>(der.getSize())));
    CWString firstLine = CWString(u"Неверный \"Gost28147-89-Parameters\"?");
    parseGuarded(u"Gost28147-89-Parameters", firstLine, der, [&]() {
        CSequence top;
        size_t left = top.decode(der, false, true);
        if (left != 0 || top.isIncomplete()) raiseText(u"Неверный Gost28147-89-Parameters.iv");
        CNode* ivNode = top.getCount() > 0 ? top.getItem(0) : nullptr;
        CNode* setNode = top.getCount() > 1 ? top.getItem(1) : nullptr;
        if (!hasTag(ivNode, 4)) raiseText(u"Неверный Gost28147-89-Parameters.iv");
        if (!hasTag(setNode, 6)) raiseText(u"Неверный Gost28147-89-Parameters.encryptionParamSet");
        iv = ivNode->getContents().clone();
        paramSet = castToObjectId(setNode)->getValue();
    });
}

// ---- Recipients -------------------------------------------------------------------------------------------

CEncryptedDataRecipient::CEncryptedDataRecipient() : m_certificate(true), m_sessionKey(true) {}

void CEncryptedDataRecipient::Init(const CNode& recipientInfo, const CSequence& algorithm) {
    // These four are cleared first, so a failed Init keeps no certificate, session key or
    // transport from before; the other members change only at the end.
    m_certificate = CCertificate(true);
    m_recipientInfo = CNode();
    m_sessionKey = CSessionKey(true);
    m_encryptedKey.clear();
    try {
        CNode info = recipientInfo;
        if (info.isEmpty() || !hasTag(&info, 16)) raiseText(u"KeyTransRecipientInfo");
        // Read again from its encoding: the caller's handle may be a plain CNode.
        CSequence sequence;
        sequence.decode(info.encode().clone());
        CConstructed* seq = &sequence;
        // KeyTransRecipientInfo items: version, rid, keyEncryptionAlgorithm, encryptedKey.
        if (seq->getCount() < 4) raiseText(u"Количество в KeyTransRecipientInfo");
        CNode* issuerAndSerial = seq->getItem(1);
        if (!hasTag(issuerAndSerial, 16)) raiseText(u"IssuerAndSerialNumber");
        CConstructed* ias = castToConstructed(issuerAndSerial);
        // Only issuerAndSerialNumber is accepted as rid; any other form fails here.
        if (ias->getCount() < 2 || !hasTag(ias->getItem(1), 2)) raiseText(u"IssuerAndSerialNumber");
        CDataBlob issuer = ias->getItem(0)->encode().clone();
        CDataBlob serial = castToInteger(ias->getItem(1))->getValue().clone();
        CNode* keyAlg = seq->getItem(2);
        if (!hasTag(keyAlg, 16) || castToConstructed(keyAlg)->getCount() == 0)
            raiseText(u"KeyEncryptionAlgorithmIdentifier");
        CNode* keyAlgOid = castToConstructed(keyAlg)->getItem(0);
        if (!hasTag(keyAlgOid, 6)) raiseText(u"KeyEncryptionAlgorithmIdentifier.algorithm");
        CAString keyEncryptionAlgorithm = castToObjectId(keyAlgOid)->getValue();
        CNode* encryptedKey = seq->getItem(3);
        if (!hasTag(encryptedKey, 4)) raiseText(u"EncryptedKey");
        CDataBlob transport = encryptedKey->getContents().clone();

        CSequence alg = algorithm;
        // The content algorithm needs its parameters (item 1), which are kept as DER in
        // m_parameters.
        if (alg.isEmpty() || alg.getCount() < 2) raiseText(u"ContentEncryptionAlgorithm");
        if (!hasTag(alg.getItem(0), 6)) raiseText(u"ContentEncryptionAlgorithm.algorithm");
        CAString contentAlgorithm = castToObjectId(alg.getItem(0))->getValue();
        // Any other content algorithm is only logged; it does not fail Init.
        if (contentAlgorithm != CAString(OidGost28147))
            Vsk::InternalUtils::LogAt(
                3, CWString(u"PKI::CEncryptedDataRecipient::Init contentEncryptionAlgorithm=") +
                       ToWString(contentAlgorithm));

        // Members are set only after every check has passed, so together they describe one
        // recipient.
        m_issuer = issuer;
        m_serialNumber = serial;
        m_keyEncryptionAlgorithm = keyEncryptionAlgorithm;
        m_certificate.put_DecryptCertInfo(issuer, serial, keyEncryptionAlgorithm);
        m_encryptedKey = transport;
        m_recipientInfo = recipientInfo;
        m_contentEncryptionAlgorithm = contentAlgorithm;
        m_parameters = alg.getItem(1)->encode().clone();
        m_algorithm = alg;
    } catch (Vsk::Utils::CExcept& e) {
        raiseRecipientError(CError(e), recipientInfo, algorithm);
    } catch (CError& e) {
        raiseRecipientError(e, recipientInfo, algorithm);
    }
}

void CEncryptedDataRecipient::raiseRecipientError(const CError& e, const CNode& recipientInfo,
                                                  const CSequence& algorithm) {
    // Encoding failures are swallowed so that the log line cannot replace the error being raised.
    auto rawOf = [](const CNode& node) {
        try {
            return node.isEmpty() ? CDataBlob() : node.encode();
        } catch (...) {
            return CDataBlob();
        }
    };
    CWString nodes = CWString(u"recipientInfo=") + base64Of(rawOf(recipientInfo)) +
                     u" contentEncryptionAlgorithm=" + base64Of(rawOf(algorithm));
    if (Vsk::InternalUtils::GetLogLevel() >= 1)
        Vsk::InternalUtils::LogAt(
            1, CWString(u"PKI::CEncryptedDataRecipient::Init ") + e.getMessage() + u" " + nodes);
    throw CCryptError::CCryptErrorFromError(e, CWString(u"Неверная информация на получателя?"));
}

CDataBlob CEncryptedDataRecipient::makeGostR3410KeyTransport(
    const CAString& keyAlgorithm, const CDataBlob& keyParameters, const CDataBlob& encryptedKey,
    const CDataBlob& mac, const CDataBlob& ephemeralPublicKey, const CDataBlob& ukm, CSequence& algorithm) {
    // algorithm is rebuilt as the recipient key's AlgorithmIdentifier: its OID with the key
    // parameters, or with an empty SEQUENCE when there are none.
    algorithm.clear();
    algorithm.addItem(CObjectId(keyAlgorithm));
    if (keyParameters.getSize() != 0) {
        CSequence parameters;
        // The parameters must be one whole SEQUENCE with nothing after it.
        if (parameters.decode(keyParameters.clone(), false, true) != 0 || parameters.isIncomplete())
            throw CError(CWString(u"Неверные параметры ключа получателя"),
                         static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT));
        algorithm.addItem(parameters);
    } else {
        algorithm.addItem(CSequence());
    }
    // One key OID selects the first encryption parameter set; every other key gets the second.
    const char* paramSet =
        keyAlgorithm == CAString("1.2.643.2.2.19") ? "1.2.643.2.2.31.1" : "1.2.643.7.1.2.5.1.1";

    CSequence sessionEncryptedKey;
    sessionEncryptedKey.addItem(COctetString(encryptedKey));
    sessionEncryptedKey.addItem(COctetString(mac));
    // The public key is wrapped in an OCTET STRING, and that DER becomes the BIT STRING content
    // with bits = bytes * 8, so no bits are unused; parseGostR3410KeyTransport undoes exactly
    // this.
    CDataBlob keyOctets = COctetString(ephemeralPublicKey).encode();
    CConstructed ephemeral(0, 0x80);
    // The ephemeral key is declared with the very AlgorithmIdentifier of the recipient; a copy of the
    // node keeps the caller's node out of this tree.
    CSequence algorithmCopy;
    algorithmCopy.decode(algorithm.encode(), false, true);
    ephemeral.addItem(algorithmCopy);
    ephemeral.addItem(CBitString(keyOctets, static_cast<uint64_t>(keyOctets.getSize()) * 8));
    // The [0] transportParameters in the order the parser checks: paramSet, ephemeralPublicKey,
    // ukm.
    CConstructed transportParameters(0, 0x80);
    transportParameters.addItem(CObjectId(CAString(paramSet)));
    transportParameters.addItem(ephemeral);
    transportParameters.addItem(COctetString(ukm));
    CSequence transport;
    // sessionEncryptedKey holds just the key and the MAC, which are the first and last items the
    // parser takes.
    transport.addItem(sessionEncryptedKey);
    transport.addItem(transportParameters);
    return transport.encode();
}

void CEncryptedDataRecipient::MakeKeyTransRecipientInfo(const CERT_INFO& certInfo,
                                                        const CDataBlob& encryptedKey, const CDataBlob& mac,
                                                        const CDataBlob& ephemeralPublicKey,
                                                        const CDataBlob& ukm) {
    Vsk::InternalUtils::LogAt(
        4, CWString(u"PKI::CEncryptedDataRecipient::MakeKeyTransRecipientInfo EncryptedSessKey=") +
               hexOf(encryptedKey) + u", MacKey=" + hexOf(mac) + u", EphemeralPublicKey=" +
               hexOf(ephemeralPublicKey) + u", UKM=" + hexOf(ukm));
    CNode issuer;
    CDataBlob issuerDer(certInfo.Issuer.pbData, certInfo.Issuer.cbData, true);
    // The issuer must be a nonempty, whole DER name; it goes in as a parsed node.
    if (issuerDer.getSize() == 0 || issuer.decode(issuerDer, false, true) != 0 || issuer.isIncomplete())
        throw CError(CWString(u"Неверный издатель сертификата получателя"),
                     static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT));
    CSequence issuerAndSerial;
    issuerAndSerial.addItem(issuer);
    CDataBlob serial(certInfo.SerialNumber.pbData, certInfo.SerialNumber.cbData, true);
    issuerAndSerial.addItem(CInteger(serial));
    const CRYPT_ALGORITHM_IDENTIFIER& keyAlg = certInfo.SubjectPublicKeyInfo.Algorithm;
    // A missing key OID gives an empty string, which gets the second parameter set.
    CAString keyOid(keyAlg.pszObjId ? keyAlg.pszObjId : "");
    CDataBlob keyParameters(keyAlg.Parameters.pbData, keyAlg.Parameters.cbData, true);
    CSequence keyEncryptionAlgorithm;
    CDataBlob transport = makeGostR3410KeyTransport(keyOid, keyParameters, encryptedKey, mac,
                                                    ephemeralPublicKey, ukm, keyEncryptionAlgorithm);
    // Laid out in the four positions Init reads: version 0, issuerAndSerialNumber,
    // keyEncryptionAlgorithm, and the transport DER in an OCTET STRING.
    CSequence info;
    info.addItem(CInteger(0));
    info.addItem(issuerAndSerial);
    info.addItem(keyEncryptionAlgorithm);
    info.addItem(COctetString(transport));
    m_recipientInfo = info;
    // m_issuer is the issuer's own DER, as Init stores it; m_encryptedKey is the whole transport
    // structure, not the bare key.
    m_issuer = issuer.encode().clone();
    m_serialNumber = serial;
    m_keyEncryptionAlgorithm = keyOid;
    m_encryptedKey = transport;
}

}  // namespace Vsk::PKI
