// Primitive ASN.1 types: their values, how they read and write their contents, and their handles.
#include "asn1Impl.h"

#include <vsk/utils/log.h>

#include <cstring>

namespace Vsk::ASN1 {

// An OID arc longer than this many base-128 octets (140 bits, room for UUID arcs) is refused:
// texts of longer arcs would cost quadratic time for no real identifier.
constexpr size_t MaxOidArcOctets = 20;
// Decimal digits of the largest arc accepted from text (below 2^140).
constexpr size_t MaxOidArcDigits = 42;

// Checks that the handle was created and that its implementation really is a T, raising a casting
// error otherwise, so each typed getter below fails on a handle of another ASN.1 type instead of
// reading through a wrong pointer.
template <class T>
static T* implAs(const CRefPtr<CNode::CImpl>& impl) {
    impl.checkCreated();
    T* typed = dynamic_cast<T*>(impl.get());
    if (!typed) raiseCasting(impl.get());
    return typed;
}

// ---- BOOLEAN -------------------------------------------------------------------------------------------

void CBooleanImpl::read(CCursor& c) {
    // BOOLEAN contents must be exactly one octet; any nonzero octet reads as true, so both 0x01
    // and 0xFF give true and the stored value is 1.
    uint64_t length = readHeader(c);
    if (length != 1) raiseFormat(this);
    c.require(1);
    m_value = *c.pos++ != 0;
}

CDataBlob CBooleanImpl::getValueBlob() {
    return CDataBlob(&m_value, 1, true);
}

void CBooleanImpl::parseToVariant(VARIANT* out) {
    VariantInit(out);
    out->vt = VT_BOOL;
    out->boolVal = m_value ? VARIANT_TRUE : VARIANT_FALSE;
}

// The stored octet is always 0 or 1, the same form read() leaves, so getValueBlob() yields one
// octet of 0 or 1.
CBoolean::CBoolean(bool value) : CNode(CRefPtr<CBooleanImpl>::create()) {
    static_cast<CBooleanImpl*>(m_pImpl.get())->m_value = value ? 1 : 0;
}

bool CBoolean::getValue() const {
    return implAs<CBooleanImpl>(m_pImpl)->m_value != 0;
}

// ---- INTEGER -------------------------------------------------------------------------------------------

void CIntegerImpl::read(CCursor& c) {
    // A zero length leaves the value empty without error. Otherwise the contents are not copied:
    // only pointers into the input are kept and the cursor is moved past them, so the input octets
    // must still be there when value() or writeContents() uses them.
    uint64_t length = readHeader(c);
    if (length == 0) return;
    c.require(length);
    m_lazyStart = c.pos;
    m_lazyEnd = c.pos + length;
    c.pos += length;
}

CDataBlob& CIntegerImpl::value() const {
    // The first call turns the big-endian contents into a blob ordered least significant octet
    // first, e.g. contents 01 00 (256) become 00 01, then drops the lazy pointers so the
    // conversion runs once.
    if (m_lazyStart) {
        size_t n = static_cast<size_t>(m_lazyEnd - m_lazyStart);
        CDataBlob v(n);
        BYTE* out = v.getData();
        for (size_t i = 0; i < n; ++i) out[i] = m_lazyStart[n - 1 - i];
        m_value = std::move(v);
        m_lazyStart = m_lazyEnd = nullptr;
    }
    return m_value;
}

uint64_t CIntegerImpl::contentsLength() {
    // Counts the lazy octets directly, so sizing an encoding does not force the conversion.
    return m_lazyStart ? static_cast<uint64_t>(m_lazyEnd - m_lazyStart) : m_value.getSize();
}

void CIntegerImpl::writeContents(BYTE* p) {
    // Lazy octets are still in encoding order and are copied unchanged; a converted or constructed
    // value is reversed back to big-endian.
    if (m_lazyStart) {
        std::memcpy(p, m_lazyStart, static_cast<size_t>(m_lazyEnd - m_lazyStart));
        return;
    }
    size_t n = m_value.getSize();
    const BYTE* v = m_value.getData();
    for (size_t i = 0; i < n; ++i) p[i] = v[n - 1 - i];
}

CDataBlob CIntegerImpl::getValueBlob() {
    return value().clone();
}

void CIntegerImpl::parseToVariant(VARIANT* out) {
    size_t n = value().getSize();
    // Reads m_value only after value() has been called on the line above, which moves any lazy
    // octets into m_value; swapping these two lines would read an empty blob.
    const BYTE* v = m_value.getData();
    if (n > 0) {
        bool negative = (v[n - 1] & 0x80) != 0;
        // Drop sign octets that repeat the sign of the octet below them.
        size_t used = n;
        BYTE fill = negative ? 0xFF : 0x00;
        while (used > 1 && v[used - 1] == fill && ((v[used - 2] & 0x80) != 0) == negative) --used;
        // Nine octets pass only when the ninth is a zero sign octet over a set high bit, that is a
        // positive value in [2^63, 2^64), which skips the signed branches and lands in VT_UI8.
        if (used <= 8 || (used == 9 && !negative && v[8] == 0)) {
            // Starts from all ones for a negative value so octets above `used` carry the sign;
            // each kept octet replaces its 8 bits. For -128 the result is 0xFFFFFFFFFFFFFF80.
            uint64_t bits = negative ? ~0ull : 0;
            for (size_t i = 0; i < used && i < 8; ++i) {
                bits &= ~(0xFFull << (8 * i));
                bits |= static_cast<uint64_t>(v[i]) << (8 * i);
            }
            VariantInit(out);
            int64_t s = static_cast<int64_t>(bits);
            // Picks the smallest VARIANT that holds the value: VT_I4 when it fits in 32 signed
            // bits, VT_UI4 for non-negative values up to 2^32-1, then VT_I8.
            if (negative || used <= 8) {
                if (negative ? s >= INT32_MIN : bits <= INT32_MAX) {
                    out->vt = VT_I4;
                    out->lVal = static_cast<LONG>(s);
                    return;
                }
                if (!negative && bits <= UINT32_MAX) {
                    out->vt = VT_UI4;
                    out->ulVal = static_cast<ULONG>(bits);
                    return;
                }
                if (negative || bits <= static_cast<uint64_t>(INT64_MAX)) {
                    out->vt = VT_I8;
                    out->llVal = s;
                    return;
                }
            }
            out->vt = VT_UI8;
            out->ullVal = bits;
            return;
        }
    }
    // An empty value, or one longer than these cases, goes to blobToVariant.
    blobToVariant(value(), out, "ASN1::CIntegerImpl::parseToVariant", 1289);
}

// Fewest octets that keep the two's-complement value, least significant first.
static CDataBlob minimalInteger(int64_t v) {
    // Takes all eight octets least significant first and trims top octets equal to the sign of the
    // octet below. For -128: 80 FF FF FF FF FF FF FF trims to 80. For 128: 80 00 ... stops at 80
    // 00, keeping the zero so the value stays positive.
    BYTE bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<BYTE>(static_cast<uint64_t>(v) >> (8 * i));
    size_t n = 8;
    while (n > 1) {
        BYTE top = bytes[n - 1];
        bool nextHigh = (bytes[n - 2] & 0x80) != 0;
        if ((top == 0x00 && !nextHigh) || (top == 0xFF && nextHigh))
            --n;
        else
            break;
    }
    return CDataBlob(bytes, n, true);
}

CInteger::CInteger(const CDataBlob& value) : CNode(CRefPtr<CIntegerImpl>::create()) {
    // The blob is stored as given and is taken to be least significant first, the order value()
    // returns and writeContents() reverses.
    static_cast<CIntegerImpl*>(m_pImpl.get())->m_value = value;
}

CInteger::CInteger(int value) : CNode(CRefPtr<CIntegerImpl>::create()) {
    static_cast<CIntegerImpl*>(m_pImpl.get())->m_value = minimalInteger(value);
}

CDataBlob CInteger::getValue() const {
    return implAs<CIntegerImpl>(m_pImpl)->value();
}

// ---- NULL ----------------------------------------------------------------------------------------------

void CNullImpl::read(CCursor& c) {
    uint64_t length = readHeader(c);
    // NULL must be primitive (bit 0x20 clear) with empty contents.
    if ((m_id & 0x20) || length != 0) raiseFormat(this);
}

void CNullImpl::parseToVariant(VARIANT* out) {
    VariantInit(out);
    out->vt = VT_NULL;
}

CNull::CNull() : CNode(CRefPtr<CNullImpl>::create()) {}

// ---- OBJECT IDENTIFIER ---------------------------------------------------------------------------------

namespace {

// Unsigned decimal number of any size, for OID arcs beyond 64 bits; limbs of 10^9, least first.
struct CBigDec {
    // Zero is the empty limb vector, which trim() keeps after every operation; isZero() and str()
    // rely on that.
    static constexpr uint32_t Base = 1000000000u;
    std::vector<uint32_t> limbs;

    void trim() {
        while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
    }
    bool isZero() const { return limbs.empty(); }
    // Computes limbs * m + a with carry across limbs; fromDigits("1000000000") ends as limbs {0,
    // 1}.
    void mulAdd(uint32_t m, uint32_t a) {
        uint64_t carry = a;
        for (auto& l : limbs) {
            uint64_t v = static_cast<uint64_t>(l) * m + carry;
            l = static_cast<uint32_t>(v % Base);
            carry = v / Base;
        }
        while (carry) {
            limbs.push_back(static_cast<uint32_t>(carry % Base));
            carry /= Base;
        }
        trim();
    }
    // Divides from the most significant limb down and returns the remainder; dividing by 128
    // yields one base-128 group per call.
    uint32_t divSmall(uint32_t d) {
        uint64_t rem = 0;
        for (size_t i = limbs.size(); i-- > 0;) {
            uint64_t cur = limbs[i] + rem * Base;
            limbs[i] = static_cast<uint32_t>(cur / d);
            rem = cur % d;
        }
        trim();
        return static_cast<uint32_t>(rem);
    }
    // Zero counts as less than any v; the limb comparison applies only to one-limb values.
    bool lessThan(uint32_t v) const { return limbs.size() < 1 || (limbs.size() == 1 && limbs[0] < v); }
    uint32_t small() const { return limbs.empty() ? 0 : limbs[0]; }
    // Subtracts with borrow from the lowest limb up; callers subtract only after lessThan showed
    // the value is large enough.
    void subSmall(uint32_t v) {
        uint64_t borrow = v;
        for (auto& l : limbs) {
            if (borrow == 0) break;
            if (l >= borrow) {
                l -= static_cast<uint32_t>(borrow);
                borrow = 0;
            } else {
                l = static_cast<uint32_t>(l + Base - borrow);
                borrow = 1;
            }
        }
        trim();
    }
    // Lower limbs are zero-padded to nine digits: limbs {5, 1} print as "1000000005".
    std::string str() const {
        if (limbs.empty()) return "0";
        std::string s = std::to_string(limbs.back());
        for (size_t i = limbs.size() - 1; i-- > 0;) {
            std::string part = std::to_string(limbs[i]);
            s += std::string(9 - part.size(), '0') + part;
        }
        return s;
    }
    static CBigDec fromDigits(const std::string& digits) {
        CBigDec b;
        for (char ch : digits) b.mulAdd(10, static_cast<uint32_t>(ch - '0'));
        return b;
    }
};

// Base-128 groups of an arc, most significant first, the high bit on all but the last.
void appendSubidentifier(std::string& out, CBigDec value) {
    // Collects base-128 digits least significant first, stopping at zero or when the buffer is
    // full, then emits them reversed. For 840 = 6*128 + 72 the groups are 72, 6 and the output is
    // 0x86 0x48.
    BYTE groups[MaxOidArcOctets + 2];
    size_t n = 0;
    do {
        groups[n++] = static_cast<BYTE>(value.divSmall(128));
    } while (!value.isZero() && n < sizeof(groups));
    for (size_t i = n; i-- > 0;) out.push_back(static_cast<char>(groups[i] | (i ? 0x80 : 0)));
}

}  // namespace

void CObjectIdImpl::resetValue() {
    m_encoded.clear();
    m_singleArc.clear();
}

// Checks the contents before keeping them: no group may begin with 0x80, no group may run past
// MaxOidArcOctets octets, and the last octet must close a group. Empty contents are kept as the
// single arc "0" rather than as encoded octets.
void CObjectIdImpl::read(CCursor& c) {
    readHeader(c);
    const BYTE* p = c.pos;
    const BYTE* end = m_contentsEnd;
    // Subidentifiers must be minimal (no leading 0x80 octet) and end inside the contents.
    size_t groupLength = 0;
    for (const BYTE* q = p; q < end; ++q) {
        if (groupLength == 0 && *q == 0x80) raiseFormat(this);
        if (++groupLength > MaxOidArcOctets) raiseFormat(this);
        if (!(*q & 0x80)) groupLength = 0;
    }
    if (groupLength != 0) raiseFormat(this);
    if (p == end)
        m_singleArc = "0";
    else
        m_encoded.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(end - p));
    c.pos = end;
}

// Adds 7 bits per octet; an octet with a clear high bit closes a subidentifier. The first one is
// split into two arcs: below 40 gives 0.x, below 80 gives 1.(x-40), otherwise 2.(x-80). So 0x2A
// (42) gives "1","2", and 0x88 0x37 (1079) gives "2","999".
std::vector<std::string> CObjectIdImpl::getArcs() const {
    std::vector<std::string> arcs;
    if (m_encoded.empty()) {
        if (!m_singleArc.empty()) arcs.push_back(m_singleArc);
        return arcs;
    }
    CBigDec value;
    bool first = true;
    for (BYTE b : m_encoded) {
        value.mulAdd(128, b & 0x7F);
        if (b & 0x80) continue;
        if (first) {
            first = false;
            if (value.lessThan(40)) {
                arcs.push_back("0");
            } else if (value.lessThan(80)) {
                arcs.push_back("1");
                value.subSmall(40);
            } else {
                arcs.push_back("2");
                value.subSmall(80);
            }
        }
        arcs.push_back(value.str());
        value = CBigDec();
    }
    return arcs;
}

// Joins the arcs with dots; an OID with no arcs gives an empty string.
std::string CObjectIdImpl::getValue() const {
    std::string out;
    for (const auto& arc : getArcs()) {
        if (!out.empty()) out += '.';
        out += arc;
    }
    return out;
}

// Clears both representations first; empty text leaves the OID empty but still marked modified.
void CObjectIdImpl::setValue(const CAString& dotted) {
    resetValue();
    std::string text = dotted.toStd();
    if (text.empty()) {
        markModified();
        return;
    }
    std::vector<CBigDec> arcs;
    std::string digits;
    auto fail = [&]() {
        throw CError(W("Vsk::ASN1::CObjectIdImpl::setValue OID = \"" + text + "\""), DWORD(0));
    };
    // Commits the arcs read so far; the first two arcs must be what the encoding can hold.
    auto commit = [&]() {
        if (arcs.size() == 1) m_singleArc = arcs[0].str();
        if (arcs.size() < 2) return;
        if (!arcs[0].lessThan(3) || (arcs[0].small() < 2 && !arcs[1].lessThan(40))) return fail();
        CBigDec sum = arcs[1];
        sum.mulAdd(1, 40 * arcs[0].small());
        appendSubidentifier(m_encoded, sum);
        for (size_t i = 2; i < arcs.size(); ++i) appendSubidentifier(m_encoded, arcs[i]);
    };
    // The loop runs one step past the text with '\0' as a sentinel, so the last arc is pushed by
    // the same branch as a dot.
    for (size_t i = 0; i <= text.size(); ++i) {
        char ch = i < text.size() ? text[i] : '\0';
        if (ch >= '0' && ch <= '9') {
            digits += ch;
            // Before throwing, on too many digits or a bad character, the arcs read so far are
            // committed and the node is marked modified, so the object keeps that prefix.
            if (digits.size() > MaxOidArcDigits) {
                commit();
                markModified();
                fail();
            }
        } else if (ch == '.' || ch == '\0') {
            arcs.push_back(CBigDec::fromDigits(digits));
            digits.clear();
        } else {
            commit();
            markModified();
            fail();
        }
    }
    commit();
    markModified();
}

void CObjectIdImpl::writeContents(BYTE* p) {
    if (!m_encoded.empty()) std::memcpy(p, m_encoded.data(), m_encoded.size());
}

CDataBlob CObjectIdImpl::getValueBlob() {
    // Each arc becomes a 4-octet little-endian number; "1.2.840" gives 01 00 00 00 02 00 00 00 48
    // 03 00 00. An arc above 2^32-1 throws.
    std::vector<std::string> arcs = getArcs();
    CDataBlob out;
    for (const auto& arc : arcs) {
        CBigDec v = CBigDec::fromDigits(arc);
        if (v.limbs.size() > 2 ||
            (v.limbs.size() == 2 &&
             static_cast<uint64_t>(v.limbs[1]) * CBigDec::Base + v.limbs[0] > UINT32_MAX))
            throw CError(W("Неверный формат ASN.1 типа " + getTypeName().toStd() + "."), DWORD(0));
        uint32_t x =
            v.limbs.empty() ? 0
            : v.limbs.size() == 1
                ? v.limbs[0]
                : static_cast<uint32_t>(static_cast<uint64_t>(v.limbs[1]) * CBigDec::Base + v.limbs[0]);
        BYTE le[4] = {static_cast<BYTE>(x), static_cast<BYTE>(x >> 8), static_cast<BYTE>(x >> 16),
                      static_cast<BYTE>(x >> 24)};
        out.appendData(4, le);
    }
    return out;
}

void CObjectIdImpl::parseToVariant(VARIANT* out) {
    VariantInit(out);
    // The dotted text is widened through fromCp1251 into a newly allocated BSTR.
    std::u16string text = fromCp1251(getValue());
    out->vt = VT_BSTR;
    out->bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

CObjectId::CObjectId() : CNode(CRefPtr<CObjectIdImpl>::create()) {}
CObjectId::CObjectId(const CAString& dotted) : CObjectId() {
    setValue(dotted);
}

void CObjectId::setValue(const CAString& dotted) {
    implAs<CObjectIdImpl>(m_pImpl)->setValue(dotted);
}
CAString CObjectId::getValue() const {
    return CAString(implAs<CObjectIdImpl>(m_pImpl)->getValue());
}

// Uses the registered name when oidName finds one, otherwise the dotted text.
CWString CObjectId::getName() const {
    std::string dotted = implAs<CObjectIdImpl>(m_pImpl)->getValue();
    std::u16string name = oidName(dotted);
    return name.empty() ? W(dotted) : toW(name);
}

ALG_ID CObjectId::getAlgId() const {
    std::string dotted = implAs<CObjectIdImpl>(m_pImpl)->getValue();
    // An empty OID gives 0 without a lookup; an OID that resolveAlgId maps to 0 throws a CError
    // naming the OID.
    if (dotted.empty()) return 0;
    ALG_ID id = resolveAlgId(dotted);
    if (id == 0) {
        throw CError(
            W("В системе отсутствует OID = " + dotted + ". Не установлен соответствующий криптопровайдер?"),
            Vsk::Utils::NoErrorCode);
    }
    return id;
}

// ---- OCTET STRING, BIT STRING, unknown primitive -------------------------------------------------------

CImplWithNested::~CImplWithNested() {
    // As for the children of a constructed node: only a nested node that lives on is unlinked.
    if (m_nested && m_nested->m_parent == this && m_nested->getRefCount() > 1) releaseChild(m_nested.get());
}

// Unlinks and drops any nested node, clears the value and lazy range, and resets the mask to 0xFF
// so every bit of the last octet is kept.
void CImplWithNested::resetValue() {
    releaseChild(m_nested.get());
    m_nested.reset();
    m_value = CDataBlob();
    m_lazyStart = m_lazyEnd = nullptr;
    m_lastMask = 0xFF;
}

void CImplWithNested::setLazyValue(const BYTE* start, const BYTE* end, BYTE lastMask) {
    // An empty range stores a null start, so value() and the writers fall through to the empty
    // m_value.
    m_lazyStart = start < end ? start : nullptr;
    m_lazyEnd = end;
    m_lastMask = lastMask;
}

CDataBlob& CImplWithNested::value() const {
    if (m_lazyStart) {
        // Copies the lazy octets and applies m_lastMask to the last one, clearing a BIT STRING's
        // unused bits: with 4 unused bits the mask is 0xF0.
        size_t n = static_cast<size_t>(m_lazyEnd - m_lazyStart);
        CDataBlob v(m_lazyStart, n, true);
        v.getData()[n - 1] &= m_lastMask;
        m_value = std::move(v);
        m_lazyStart = m_lazyEnd = nullptr;
    }
    return m_value;
}

uint64_t CImplWithNested::contentsLength() {
    // With a nested node this is a sizing pass, write(nullptr, &size), whose result is cached in
    // m_nestedSize; writeContents() checks against that cache, so this must be called first.
    m_nestedSize = 0;
    if (writesNested()) {
        m_nested->write(nullptr, &m_nestedSize);
        return valuePrefix() + m_nestedSize;
    }
    if (m_lazyStart) return valuePrefix() + static_cast<uint64_t>(m_lazyEnd - m_lazyStart);
    return valuePrefix() + m_value.getSize();
}

void CImplWithNested::writeContents(BYTE* p) {
    // The first valuePrefix() octets are skipped here and the value is written after them.
    p += valuePrefix();
    if (writesNested()) {
        size_t s = m_nestedSize;
        m_nested->write(p, &s);
        // A nested write that produces a size other than the one cached by contentsLength()
        // throws.
        if (s != m_nestedSize) throw CError("Something wrong.", DWORD(0));
    } else if (m_lazyStart) {
        size_t n = static_cast<size_t>(m_lazyEnd - m_lazyStart);
        std::memcpy(p, m_lazyStart, n);
        p[n - 1] &= m_lastMask;
    } else if (m_value.getSize()) {
        std::memcpy(p, m_value.getData(), m_value.getSize());
    }
}

void CImplWithNested::readNested() {
    const BYTE* start = m_contentsStart ? m_contentsStart + valuePrefix() : nullptr;
    const BYTE* end = m_contentsEnd;
    // Nothing is tried when there are no contents after the prefix or when one more level would
    // pass MaxNestingDepth; the node then stays plain octets.
    if (!start || !end || start >= end || m_depth + 1 > MaxNestingDepth) return;
    try {
        CCursor c;
        c.input = &input();
        c.pos = start;
        c.end = end;
        c.openEnd = false;
        c.owner = this;
        CImplPtr child = readChild(c, this, true, (m_flags & FlagParseNested) != 0, m_depth + 1);
        // The child is kept only if it fills the contents exactly, is complete, and has an
        // identifier below 0x40 (universal class): contents 30 03 02 01 05 nest a SEQUENCE, while
        // 04 01 AA FF leave an octet over and stay plain.
        if (c.pos == end && !child->isIncomplete() && child->m_id < 0x40) m_nested = child;
    } catch (CExcept&) {
        // Contents that are not one encoded value are only octets.
    } catch (CError&) {
    }
}

void COctetStringImpl::read(CCursor& c) {
    readHeader(c);
    if (isIncomplete()) {
        // The cursor stays at the identifier: the caller keeps these octets for the next decode.
        m_value = CDataBlob(c.pos, static_cast<size_t>(c.left()), true);
        return;
    }
    // For indefinite length, the first two zero octets found, at any offset, end the contents and
    // the encoding ends after them. Too few octets rewind the cursor to the identifier and raise a
    // short-input error.
    if (isIndefinite()) {
        Vsk::InternalUtils::LogAt(2, W("ASN1::COctetStringImpl::read OctetString не определенной длины"));
        const BYTE* q = c.pos;
        while (true) {
            if (c.end - q < 2) {
                c.pos = m_encStart;
                c.raiseShort();
            }
            if (q[0] == 0 && q[1] == 0) break;
            ++q;
        }
        m_contentsEnd = q;
        m_encEnd = q + 2;
    }
    setLazyValue(m_contentsStart, m_contentsEnd);
    c.pos = m_encEnd;
    if (m_flags & FlagParseNested) readNested();
}

COctetString::COctetString(const CDataBlob& value) : CNode(CRefPtr<COctetStringImpl>::create()) {
    static_cast<COctetStringImpl*>(m_pImpl.get())->m_value = value;
}

CDataBlob COctetString::getValue() const {
    return implAs<CImplWithNested>(m_pImpl)->value();
}
CNode COctetString::getNested() const {
    return CNode(implAs<CImplWithNested>(m_pImpl)->m_nested);
}

void CBitStringImpl::resetValue() {
    CImplWithNested::resetValue();
    m_bitCount = 0;
}

void CBitStringImpl::read(CCursor& c) {
    uint64_t length = readHeader(c);
    // The first contents octet counts unused bits (0 to 7); length 1 is an empty bit string and
    // must say 0.
    if (length == 0) raiseFormat(this);
    c.require(1);
    BYTE unused = *c.pos;
    if (unused > 7) raiseFormat(this);
    if (length == 1) {
        if (unused != 0) raiseFormat(this);
        c.pos += 1;
    } else {
        c.require(length);
        size_t count = static_cast<size_t>(length - 1);
        // length 3 with 4 unused bits gives 16 - 4 = 12 bits and mask 0xF0; the lazy range skips
        // the count octet.
        m_bitCount = 8 * static_cast<uint64_t>(count) - unused;
        setLazyValue(c.pos + 1, c.pos + length, static_cast<BYTE>(0xFF << unused));
        c.pos += length;
    }
    // Only whole octets can hold an embedded encoding; with unused bits the value is not the octets read.
    if ((m_flags & FlagParseNested) && unused == 0) readNested();
}

void CBitStringImpl::writeContents(BYTE* p) {
    // The count octet is 0 when a nested value is written, otherwise (8 - bits % 8) % 8: 12 bits
    // give 4, 16 give 0.
    p[0] = writesNested() ? 0 : static_cast<BYTE>((8 - m_bitCount % 8) % 8);
    CImplWithNested::writeContents(p);
}

void CBitStringImpl::parseToVariant(VARIANT* out) {
    // A decoded nested value is shown instead of the raw octets.
    if (m_nested) return m_nested->parseToVariant(out);
    blobToVariant(value(), out, "ASN1::CBitStringImpl::parseToVariant", 1793);
}

CBitString::CBitString() : CNode(CRefPtr<CBitStringImpl>::create()) {}
// The bit count is stored as given and is not checked against the blob size.
CBitString::CBitString(const CDataBlob& value, uint64_t bitCount) : CBitString() {
    auto* impl = static_cast<CBitStringImpl*>(m_pImpl.get());
    impl->m_value = value;
    impl->m_bitCount = bitCount;
}

CDataBlob CBitString::getValue() const {
    return implAs<CBitStringImpl>(m_pImpl)->value();
}
uint64_t CBitString::getBitCount() const {
    return implAs<CBitStringImpl>(m_pImpl)->m_bitCount;
}
CNode CBitString::getNested() const {
    return CNode(implAs<CBitStringImpl>(m_pImpl)->m_nested);
}

void CUnknownImpl::read(CCursor& c) {
    uint64_t length = readHeader(c);
    if (length) {
        c.require(length);
        setLazyValue(c.pos, c.pos + length);
        c.pos += length;
    }
    // Nested decoding is tried only for identifiers of 0x40 and up, i.e. non-universal classes.
    if ((m_flags & FlagParseNested) && m_id >= 0x40) readNested();
}

CUnknown::CUnknown(int tagNumber, int classBits, const CDataBlob& value)
    : CNode(CRefPtr<CUnknownImpl>::create(tagNumber & 0x1F, classBits & 0xC0)) {
    if ((tagNumber & 0x1F) == 0x1F) raiseNotImplemented(363);
    static_cast<CUnknownImpl*>(m_pImpl.get())->m_value = value;
}

// ---- Character strings -----------------------------------------------------------------------------------

void readStringOctets(CImpl* self, CCursor& c, std::string& out) {
    // A constructed string (bit 0x20) is read as segments with the same tag, each appended to
    // `out` in order and one level deeper, raising past MaxNestingDepth; a primitive one appends
    // its contents.
    uint64_t length = self->readHeader(c);
    if (self->m_id & 0x20) {
        CCursor w = self->contentsCursor(c);
        while (self->hasMore(w)) {
            if (self->m_depth + 1 > MaxNestingDepth) raiseDepth();
            // A temporary node per segment supplies the header reading and depth for that segment
            // only.
            CStringImpl segment(self->tag());
            segment.m_depth = self->m_depth + 1;
            readStringOctets(&segment, w, out);
        }
        c.pos = w.pos;
    } else if (length) {
        c.require(length);
        out.append(reinterpret_cast<const char*>(c.pos), static_cast<size_t>(length));
        c.pos += length;
    }
}

void CStringImpl::read(CCursor& c) {
    // Clearing first keeps a repeated read from appending to earlier text.
    m_text.clear();
    readStringOctets(this, c, m_text);
}

void CStringImpl::writeContents(BYTE* p) {
    if (!m_text.empty()) std::memcpy(p, m_text.data(), m_text.size());
}

CDataBlob CStringImpl::getValueBlob() {
    return CDataBlob(m_text.data(), m_text.size(), true);
}

void CStringImpl::parseToVariant(VARIANT* out) {
    VariantInit(out);
    // The octets are taken as code page 1251 text.
    std::u16string text = fromCp1251(m_text);
    out->vt = VT_BSTR;
    out->bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

CIA5String::CIA5String(const CAString& text) : CNode(CRefPtr<CIA5StringImpl>::create()) {
    static_cast<CIA5StringImpl*>(m_pImpl.get())->m_text = text.toStd();
}

CAString CIA5String::getValue() const {
    return CAString(implAs<CStringImpl>(m_pImpl)->m_text);
}

static std::u16string fromUtf8(const std::string& s) {
    if (s.empty()) return {};
    // Two-pass conversion, first measuring then converting; a failed measurement (n <= 0) yields
    // an empty string.
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::u16string out(static_cast<size_t>(n > 0 ? n : 0), u'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

static std::string toUtf8(const std::u16string& s) {
    if (s.empty()) return {};
    int n =
        WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                            nullptr);
    return out;
}

void CUTF8StringImpl::read(CCursor& c) {
    std::string octets;
    readStringOctets(this, c, octets);
    m_text = fromUtf8(octets);
}

uint64_t CUTF8StringImpl::contentsLength() {
    // The UTF-8 octets are cached here for writeContents(), so sizing must come before writing.
    m_utf8 = toUtf8(m_text);
    return m_utf8.size();
}

void CUTF8StringImpl::writeContents(BYTE* p) {
    if (!m_utf8.empty()) std::memcpy(p, m_utf8.data(), m_utf8.size());
}

CDataBlob CUTF8StringImpl::getValueBlob() {
    // Gives the UTF-16 code units as they sit in memory, two octets each, not the UTF-8 encoding.
    return CDataBlob(m_text.data(), m_text.size() * 2, true);
}

void CUTF8StringImpl::parseToVariant(VARIANT* out) {
    VariantInit(out);
    out->vt = VT_BSTR;
    out->bstrVal = SysAllocStringLen(m_text.data(), static_cast<UINT>(m_text.size()));
}

void CBMPStringImpl::read(CCursor& c) {
    std::string octets;
    readStringOctets(this, c, octets);
    // BMPString octets come in big-endian pairs, so an odd count is refused; 04 1F becomes U+041F.
    if (octets.size() % 2) raiseFormat(this);
    m_text.resize(octets.size() / 2);
    for (size_t i = 0; i < m_text.size(); ++i)
        m_text[i] = static_cast<char16_t>((static_cast<BYTE>(octets[2 * i]) << 8) |
                                          static_cast<BYTE>(octets[2 * i + 1]));
}

void CBMPStringImpl::writeContents(BYTE* p) {
    // Writes each code unit high octet first, mirroring read().
    for (char16_t ch : m_text) {
        *p++ = static_cast<BYTE>(ch >> 8);
        *p++ = static_cast<BYTE>(ch);
    }
}

CUTF8String::CUTF8String(const CWString& text) : CNode(CRefPtr<CUTF8StringImpl>::create()) {
    static_cast<CUTF8StringImpl*>(m_pImpl.get())->m_text = toU16(text);
}
CWString CUTF8String::getValue() const {
    return toW(implAs<CUTF8StringImpl>(m_pImpl)->m_text);
}

CBMPString::CBMPString(const CWString& text) : CNode(CRefPtr<CBMPStringImpl>::create()) {
    static_cast<CBMPStringImpl*>(m_pImpl.get())->m_text = toU16(text);
}
CWString CBMPString::getValue() const {
    return toW(implAs<CUTF8StringImpl>(m_pImpl)->m_text);
}

// ---- Times
// -------------------------------------------------------------------------------------------------

// Reads `count` decimal digits at `p` into `value`; false when any of them is not a digit.
static bool readDigits(const char* p, size_t count, unsigned& value) {
    value = 0;
    for (size_t i = 0; i < count; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        value = value * 10 + static_cast<unsigned>(p[i] - '0');
    }
    return true;
}

void CGenTime::resetValue() {
    CStringImpl::resetValue();
    m_systemTime = SYSTEMTIME{};
    m_fileTime = FILETIME{};
}

void CGenTime::read(CCursor& c) {
    CStringImpl::read(c);
    parseText();
}

// "YYYYMMDDhh[mm[ss[.fff]]]" and a zone suffix that is not looked at. Fields the text does not reach
// stay 0; a fraction of any length is scaled to milliseconds.
void CGenTime::parseText() {
    const std::string& t = m_text;
    // Each table entry gives offset, width and target field; the loop stops at the first field
    // that is missing or not all digits, and pos marks where the last read field ends.
    SYSTEMTIME st{};
    unsigned v = 0;
    struct Field {
        size_t offset, digits;
        WORD SYSTEMTIME::*member;
    };
    static const Field fields[] = {{0, 4, &SYSTEMTIME::wYear},    {4, 2, &SYSTEMTIME::wMonth},
                                   {6, 2, &SYSTEMTIME::wDay},     {8, 2, &SYSTEMTIME::wHour},
                                   {10, 2, &SYSTEMTIME::wMinute}, {12, 2, &SYSTEMTIME::wSecond}};
    size_t pos = 0;
    for (const Field& f : fields) {
        if (t.size() < f.offset + f.digits || !readDigits(t.data() + f.offset, f.digits, v)) break;
        st.*f.member = static_cast<WORD>(v);
        pos = f.offset + f.digits;
    }
    // A fraction is read only after all six fields (pos 14) and at least one character past the
    // separator. Digits scale from hundreds down: ".5" gives 500, ".123" gives 123, and a fourth
    // digit adds 0 because scale has reached 0.
    if (pos == 14 && t.size() > 15 && (t[14] == '.' || t[14] == ',')) {
        unsigned ms = 0, scale = 100;
        for (size_t i = 15; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
            ms += scale * static_cast<unsigned>(t[i] - '0');
            scale /= 10;
        }
        st.wMilliseconds = static_cast<WORD>(ms);
    }
    m_systemTime = st;
    m_fileTime = FILETIME{};
    // Fields the system rejects, such as month 0 from a short text, leave a zero FILETIME; the
    // error is logged only when the system reports a code.
    if (!SystemTimeToFileTime(&m_systemTime, &m_fileTime)) {
        DWORD code = GetLastError();
        m_fileTime = FILETIME{};
        if (code) logLine(1, "ASN1::CGenTime::read", W(m_text + " ") + Vsk::Utils::GetSystemErrorText(code));
    }
}

void CUTCTimeImpl::parseText() {
    // parseUTCTimeText throws on bad text, so this also throws from read() and from the CUTCTime
    // text constructor.
    m_fileTime = parseUTCTimeText(m_text);
    if (!FileTimeToSystemTime(&m_fileTime, &m_systemTime)) {
        DWORD code = GetLastError();
        if (code)
            logLine(1, "ASN1::CUTCTimeImpl::read", W(m_text + " ") + Vsk::Utils::GetSystemErrorText(code));
    }
}

void CGenTime::parseToVariant(VARIANT* out) {
    VariantInit(out);
    out->vt = VT_DATE;
    DATE d = 0.0;
    // A system time the conversion rejects gives date 0.0.
    if (!SystemTimeToVariantTime(&m_systemTime, &d)) d = 0.0;
    out->date = d;
}

FILETIME parseUTCTime(const CAString& text) {
    return parseUTCTimeText(text.toStd());
}

FILETIME parseUTCTimeText(const std::string& t) {
    if (t.empty()) return FILETIME{};
    // Only texts ending in 'Z' are parsed; any other suffix is logged and gives a zero FILETIME.
    if (t.back() != 'Z') {
        logLine(1, "ASN1::parseUTCTime", W("Не реализован разбор времени со смещением: " + t));
        return FILETIME{};
    }
    auto badFormat = [&]() { throw CError(W("Invalid UTC time format: " + t), DWORD(0)); };
    // Exactly 13 characters mean YYMMDDhhmmssZ and 15 mean YYYYMMDDhhmmssZ; other lengths throw.
    // "991231235959Z" gives 1999-12-31 23:59:59 and "500101000000Z" gives 1950.
    size_t yearDigits = t.size() == 13 ? 2 : t.size() == 15 ? 4 : 0;
    if (!yearDigits) badFormat();
    unsigned year, month, day, hour, minute, second;
    const char* p = t.data();
    if (!readDigits(p, yearDigits, year) || !readDigits(p + yearDigits, 2, month) ||
        !readDigits(p + yearDigits + 2, 2, day) || !readDigits(p + yearDigits + 4, 2, hour) ||
        !readDigits(p + yearDigits + 6, 2, minute) || !readDigits(p + yearDigits + 8, 2, second))
        badFormat();
    // Two-digit years as X.509 reads them: 50-99 are 19xx, 00-49 are 20xx.
    if (yearDigits == 2) year += year >= 50 ? 1900 : 2000;
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(year);
    st.wMonth = static_cast<WORD>(month);
    st.wDay = static_cast<WORD>(day);
    st.wHour = static_cast<WORD>(hour);
    st.wMinute = static_cast<WORD>(minute);
    st.wSecond = static_cast<WORD>(second);
    FILETIME ft{};
    if (!SystemTimeToFileTime(&st, &ft)) throw CError(W("Invalid UTC time: " + t), DWORD(0));
    return ft;
}

CGeneralizedTime::CGeneralizedTime() : CNode(CRefPtr<CGenTime>::create()) {}
CGeneralizedTime::CGeneralizedTime(const CAString& text) : CGeneralizedTime() {
    // The text is parsed as soon as it is set, so the time getters are filled without a decode.
    auto* impl = static_cast<CGenTime*>(m_pImpl.get());
    impl->m_text = text.toStd();
    impl->parseText();
}
CAString CGeneralizedTime::getText() const {
    return CAString(implAs<CGenTime>(m_pImpl)->m_text);
}
SYSTEMTIME CGeneralizedTime::getSystemTime() const {
    return implAs<CGenTime>(m_pImpl)->m_systemTime;
}
FILETIME CGeneralizedTime::getFileTime() const {
    return implAs<CGenTime>(m_pImpl)->m_fileTime;
}

CUTCTime::CUTCTime() : CNode(CRefPtr<CUTCTimeImpl>::create()) {}
CUTCTime::CUTCTime(const CAString& text) : CUTCTime() {
    auto* impl = static_cast<CUTCTimeImpl*>(m_pImpl.get());
    impl->m_text = text.toStd();
    impl->parseText();
}
CAString CUTCTime::getText() const {
    return CAString(implAs<CGenTime>(m_pImpl)->m_text);
}
SYSTEMTIME CUTCTime::getSystemTime() const {
    return implAs<CGenTime>(m_pImpl)->m_systemTime;
}
FILETIME CUTCTime::getFileTime() const {
    return implAs<CGenTime>(m_pImpl)->m_fileTime;
}

}  // namespace Vsk::ASN1
