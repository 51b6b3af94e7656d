// The reading half of the signed-data object: a signed message fed block by block to CryptoAPI's
// streaming decoder, the content of an attached message released as it is decoded, the signers made
// into signature objects; telling a detached message from its start; bare-signature verification.
#include "SignedDataImpl.h"

#include <vsk/pki/CSPInfo.h>
#include <vsk/pki/CertApi.h>
#include <vsk/pki/Certificate.h>
#include <vsk/pki/CryptError.h>
#include <vsk/pki/CryptoApi.h>
#include <vsk/pki/OidNames.h>
#include <vsk/utils/error.h>
#include <vsk/utils/global.h>
#include <vsk/utils/log.h>
#include <vsk/utils/logScope.h>

#include "Pkcs7Signed.h"
#include "SignatureImpl.h"

#include <vector>

namespace Vsk::PKI {

using Vsk::InternalUtils::CLogScope;
using Vsk::InternalUtils::GetLogLevel;
using Vsk::InternalUtils::LogAt;
using Vsk::Utils::CAString;
using Vsk::Utils::CDataBlob;
using Vsk::Utils::CError;
using Vsk::Utils::CLock;
using Vsk::Utils::CWString;
using Vsk::Utils::LastErrorCode;
using Vsk::Utils::NoErrorCode;
using Vsk::Utils::ToWString;

namespace {

constexpr DWORD EncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

CWString boolWord(bool value) {
    return value ? CWString(u"true") : CWString(u"false");
}

// The start of a message ended before it showed whether the message is detached.
CCryptError startTooShort() {
    return CCryptError::CCryptErrorTextW(101203, u"Недостаточно данных для определения типа подписи.",
                                         static_cast<DWORD>(ERROR_MORE_DATA));
}

// Destroys a key handle when it goes out of scope.
struct KeyGuard {
    HCRYPTKEY& key;
    ~KeyGuard() { DestroyKey(key); }
};

}  // namespace

// ---- Reading ---------------------------------------------------------------------------------------------

void CSignedData::CImpl::ImportBlock(const CDataBlob& block, CDataBlob* output, bool final) {
    // Holds the object's lock for the whole call, so a block is never fed while another call is
    // changing the decoder or the state.
    CLock lock(this);
    if (output) output->clear();
    // An empty block is refused and the object is reset, whatever message was in progress.
    if (block.getSize() == 0) {
        reset();
        throw CCryptError(101301, NoErrorCode);
    }
    // A maximum of 0 means no limit. With a limit of 65536 and a 150000-byte block, the pieces are
    // 65536, 65536 and 18928 bytes, and only the last piece carries `final`. Each piece's content
    // is appended to the caller's output in order.
    const DWORD maxBlock = Vsk::InternalUtils::GetMaxFileBlockSize();
    if (maxBlock != 0 && maxBlock < block.getSize()) {
        // The decoder never sees more than one file block at a time.
        const size_t size = block.getSize();
        for (size_t start = 0; start < size; start += maxBlock) {
            const size_t length = std::min<size_t>(maxBlock, size - start);
            const bool last = start + length == size;
            CDataBlob piece;
            importBlockPiece(block.getBlock(start, length), output ? &piece : nullptr, final && last);
            if (output && piece.getSize() != 0) output->appendBlob(piece);
        }
        return;
    }
    importBlockPiece(block, output, final);
}

void CSignedData::CImpl::importBlockPiece(const CDataBlob& given, CDataBlob* output, bool final) {
    if (output) output->clear();
    // This is the token road, taken when a token key pair is held or an earlier block already
    // switched this message there, and no decoder is open.
    if ((hasTokenKeyPair() || m_readingByToken) && !m_decodingMsg) {
        // Clearing the flag on the final block lets the next message start by looking at its own
        // shape again.
        if (final) m_readingByToken = false;
        importByToken(given, output, final, &m_detached);
        // A detached message read by token then waits for its content through
        // ImportBlockClearData.
        if (final && m_detached) m_state = SignedStateDetachedRead;
        return;
    }

    CDataBlob block = given;
    // A new message starts when no decoder is open, when the object is idle, or when a detached
    // message's content was never given.
    if (!m_decodingMsg || m_state == SignedStateIdle || m_state == SignedStateDetachedRead) {
        // The start of a message: held until its bytes show for certain whether the message is
        // detached, wherever the caller's blocks end; the final block decides.
        if (m_pending.getSize() != 0) {
            m_pending.appendBlob(given);
            block = m_pending;
        }
        const size_t held = block.getSize();
        // With 512-byte blocks, the first three blocks (512, 1024 and 1536 bytes held) are only
        // kept, and the first look comes at 2048. The final block, or reaching
        // MaxPendingStartBytes, forces a look.
        if (!final && held < std::max<size_t>(PendingStartBytes, m_nextStartLook) &&
            held < MaxPendingStartBytes) {
            // When m_pending already held bytes, `given` was appended to it above, so it is added
            // here only for the first block.
            if (m_pending.getSize() == 0) m_pending.appendBlob(given);
            return;
        }
        ContentShape shape = ContentShape::Unknown;
        try {
            // A start that fails to parse drops the held bytes along with the rest of the object's
            // state.
            shape = signedContentShape(block);
        } catch (...) {
            reset();
            throw;
        }
        if (shape == ContentShape::Unknown) {
            if (final || held >= MaxPendingStartBytes) {
                reset();
                throw startTooShort();
            }
            if (m_pending.getSize() == 0) m_pending.appendBlob(given);
            // After an inconclusive look at 2048 bytes, the next look waits until 4096 bytes are
            // held, then 8192, and so on, capped at MaxPendingStartBytes.
            m_nextStartLook = std::min<size_t>(2 * held, MaxPendingStartBytes);
            return;
        }
        // The fields that describe the new message are set after reset(). The decoder is opened
        // only once the shape is known.
        reset();
        m_detached = isDetachedShape(shape);
        // An empty content is read as detached, yet it still counts as content in the message, so
        // its signers are checked against it.
        m_contentInMessage = shape != ContentShape::Absent;
        m_state = SignedStateReading;
        openToDecode();
    } else if (m_state != SignedStateReading) {
        reset();
        throw CCryptError(101303, NoErrorCode);
    }

    // Content is gathered only for an attached message whose caller asked for output. A 1000-byte
    // block presizes the buffer to 1101 bytes.
    m_collectOutput = !m_detached && output != nullptr;
    if (m_collectOutput) {
        m_outputCount = 0;
        try {
            m_output.setData(static_cast<size_t>(static_cast<double>(block.getSize()) * 1.1) + 1, nullptr);
        } catch (...) {
            reset();
            throw CCryptError(101304, static_cast<DWORD>(E_OUTOFMEMORY));
        }
    }

    // The whole held start, or the current block, goes to the decoder.
    if (!MsgUpdate(m_decodingMsg, block.getData(), block.getSize(), final)) {
        const DWORD error = GetLastError();
        if (GetLogLevel() >= 4)
            LogAt(4, u"PKI::CSignedData::CImpl::ImportBlock " + Vsk::Utils::GetSystemErrorText(error));
        // An algorithm the decoder does not know is not an error here: the message is read again
        // by the token road.
        if (error == static_cast<DWORD>(CRYPT_E_UNKNOWN_ALGO)) {
            switchToToken(block, output, final);
            return;
        }
        reset();
        if (GetLogLevel() >= 1)
            LogAt(1, u"PKI::CSignedData::CImpl::ImportBlock Signed Data Block (bFinal=" + boolWord(final) +
                         u"): " + describeBlock(block));
        // A part of the message that is malformed (a signed attribute that does not decode, for one)
        // is the message's format fault, as the token road's reader reports it; the rest is the
        // decoder's failure.
        const bool malformed = error == static_cast<DWORD>(CRYPT_E_ASN1_BADTAG) ||
                               error == static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT);
        // 101203 is the same format error that a start too short to judge gives.
        throw CCryptError(malformed ? 101203 : 101305, error);
    }
    // Bytes are kept only after the decoder has accepted them, so the replay holds exactly what
    // the decoder took. The failing block is passed separately to switchToToken.
    keepForReplay(block);

    // The decoded content of this call is handed over. Collection then returns to its default
    // between calls.
    if (m_collectOutput && m_outputCount != 0 && output) output->setData(m_outputCount, m_output.getData());
    m_output.clear();
    m_outputCount = 0;
    m_collectOutput = true;

    if (final) {
        // Once the final block is in, a detached message waits for its content and an attached one
        // is finished.
        m_state = m_detached ? SignedStateDetachedRead : SignedStateIdle;
        // The replay matters only while the decoder might still fail on an algorithm, so it is
        // dropped at the final block.
        clearReplay();
        try {
            import();
        } catch (const CCryptError&) {
            reset();
            throw;
        }
    }
}

// The decoder does not know the message's algorithm: the token road reads the message again from
// its first byte (the bytes the decoder has taken so far, then this block).
void CSignedData::CImpl::switchToToken(const CDataBlob& block, CDataBlob* output, bool final) {
    // The decoder's partial state is abandoned, and any content it gathered for this block is
    // discarded.
    MsgClose(m_decodingMsg);
    m_output.clear();
    m_outputCount = 0;
    m_collectOutput = true;
    // Bytes past MaxReplayBytes were not kept, so the message cannot be read again from its start
    // and the unknown-algorithm error is reported.
    if (!m_replayComplete) {
        reset();
        throw CCryptError(101305, static_cast<DWORD>(CRYPT_E_UNKNOWN_ALGO));
    }
    const CDataBlob earlier =
        m_replay.empty() ? CDataBlob() : CDataBlob(m_replay.data(), m_replay.size(), true);
    clearReplay();
    // The earlier bytes go in with no output: their content was already released through the
    // decoder's earlier calls.
    if (earlier.getSize() != 0) importByToken(earlier, nullptr, false, nullptr);
    // Later blocks of this message skip the decoder and go straight to the token road.
    m_readingByToken = !final;
    // No detached flag is passed, so m_detached stays as the start's shape decided it.
    importByToken(block, output, final, nullptr);
    if (final) m_state = m_detached ? SignedStateDetachedRead : SignedStateIdle;
}

// Takes the content of a detached message, which is valid only after the whole signed message was
// read.
void CSignedData::CImpl::ImportBlockClearData(const CDataBlob& block, bool final) {
    CLock lock(this);
    if (block.getSize() == 0) {
        reset();
        throw CCryptError(101301, NoErrorCode);
    }
    if (m_state != SignedStateDetachedRead) {
        reset();
        throw CCryptError(101303, NoErrorCode);
    }
    // On the token road, the content is hashed by that road, not fed to a decoder.
    if (hasTokenKeyPair()) {
        digestClearData(block, final);
        if (final) m_state = SignedStateIdle;
        return;
    }
    // The decoder is opened again when none is open, for example after the token road closed it.
    if (!m_decodingMsg) openToDecode();
    // The content is only hashed for the signers, never handed back: the caller already has it.
    m_collectOutput = false;
    const BOOL ok = MsgUpdate(m_decodingMsg, block.getData(), block.getSize(), final);
    m_collectOutput = true;
    if (!ok) {
        const DWORD error = GetLastError();
        reset();
        if (GetLogLevel() >= 1)
            LogAt(1, u"PKI::CSignedData::CImpl::ImportBlockClearData Clear Data Block (bFinal=" +
                         boolWord(final) + u"): " + describeBlock(block));
        throw CCryptError(101306, error);
    }
    if (final) {
        m_state = SignedStateIdle;
        try {
            import();
        } catch (const CCryptError&) {
            reset();
            throw;
        }
    }
}

// Reads the fully decoded message: its type, signer count and certificates. The certificates go
// into a memory store that the signature objects use to find their signers. The first signer's
// digest is taken as the data hash.
void CSignedData::CImpl::import() {
    CLock lock(this);
    CLogScope scope("Vsk::PKI::CSignedData::CImpl::import", 4);
    if (!m_decodingMsg) throw CCryptError(101001, NoErrorCode);
    DWORD type = 0;
    DWORD size = sizeof(type);
    if (!MsgGetParam(m_decodingMsg, CMSG_TYPE_PARAM, 0, &type, &size))
        throw CCryptError(101002, LastErrorCode);
    if (type != CMSG_SIGNED) throw CCryptError(101003, NoErrorCode);
    size = sizeof(m_signerCount);
    if (!MsgGetParam(m_decodingMsg, CMSG_SIGNER_COUNT_PARAM, 0, &m_signerCount, &size)) {
        m_signerCount = 0;
        throw CCryptError(101004, LastErrorCode);
    }
    DWORD certCount = 0;
    size = sizeof(certCount);
    if (!MsgGetParam(m_decodingMsg, CMSG_CERT_COUNT_PARAM, 0, &certCount, &size))
        throw CCryptError(101005, LastErrorCode);
    HCERTSTORE store = OpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (!store) throw CCryptError(101006, LastErrorCode);

    try {
        for (DWORD i = 0; i < certCount; ++i) {
            DWORD certSize = 0;
            // The first call asks only for the certificate's size; the second fills a buffer of
            // that size.
            if (!MsgGetParam(m_decodingMsg, CMSG_CERT_PARAM, i, nullptr, &certSize))
                throw CCryptError(101007, LastErrorCode);
            CDataBlob cert;
            try {
                cert.setData(certSize, nullptr);
            } catch (const CError& error) {
                throw CCryptError::CCryptErrorFromError(101008, error);
            }
            if (!MsgGetParam(m_decodingMsg, CMSG_CERT_PARAM, i, cert.getData(), &certSize))
                throw CCryptError(101009, LastErrorCode);
            // CERT_STORE_ADD_ALWAYS adds duplicate certificates without failing.
            if (!CertAddEncodedCertificateToStore(store, EncodingType, cert.getData(), certSize,
                                                  CERT_STORE_ADD_ALWAYS, nullptr))
                throw CCryptError(101010, LastErrorCode);
        }
        // Earlier signatures are dropped only after every certificate was loaded.
        m_signatures.clear();
        // The signers' certificates not in the message are looked for in one opening of each store.
        CStoreSearchScope stores;
        for (DWORD j = 0; j < m_signerCount; ++j) {
            // Each signature is given a pointer to this object's state, not a copy of it.
            CSignature signature(&m_state);
            signature.create(j, m_decodingMsg, store);
            signature.getImpl()->m_contentInMessage = m_contentInMessage;
            // Only the first signer's digest is kept; later signers do not replace it.
            if (m_dataHash.getSize() == 0) m_dataHash = signature.get_MessageDigest();
            m_signatures.push_back(signature);
        }
    } catch (const CError& error) {
        CloseStore(store);
        // A plain CError that keeps the step's number (CError(text, number) would take it for a
        // system code and leave the number 0).
        throw CError(error);
    }
    CloseStore(store);
}

// ---- Static operations ----------------------------------------------------------------------------------

bool CSignedData::IsDetached(const CDataBlob& start) {
    // Judges detachment from the start of a message alone. It throws when the bytes cannot tell.
    CLogScope scope("Vsk::PKI::CSignedData::IsDetached", 4,
                    ToWString(static_cast<uint64_t>(start.getSize())));
    const ContentShape shape = signedContentShape(start);
    // Unknown means the bytes ended too early, and the error is the same one ImportBlock raises
    // for that case.
    if (shape == ContentShape::Unknown) throw startTooShort();
    const bool detached = isDetachedShape(shape);
    if (GetLogLevel() >= 3) scope.setResult(detached);
    return detached;
}

namespace {

// The hash object and public key of a bare-signature check: the hash `hashOid` (dotted) when the
// certificate's key may sign with it, else the first hash the certificate allows.
void createHashFor(const CCertificate& cert, CHash& hash, HCRYPTKEY* key, bool silent,
                   const CAString& hashOid) {
    const PCCERT_CONTEXT context = cert.get_CertContext();
    if (!context || !context->pCertInfo)
        throw CError(CWString(u"Не задан сертификат для проверки подписи."),
                     static_cast<HRESULT>(E_INVALIDARG));
    const Vsk::Utils::CRefPtr<CAlgorithm> algorithm = cert.getPublicKeyAlgorithm();
    if (!algorithm) throw CError(CWString(u"Не получен алгоритм публичного ключа сертификата"), NoErrorCode);
    const CSPInfoArray providers = algorithm->getProviders();
    if (providers.getCount() == 0)
        throw CError(CWString(u"Отсутствует криптпровайдер, поддерживащий алгоритм ") + algorithm->toString(),
                     NoErrorCode);
    // The last provider that is no hardware module; the first when every one is.
    CSPInfo* provider = providers[0].get();
    // For providers [A (hardware), B, C (hardware)], the loop walks from the end and picks B. If
    // all three are hardware modules, it stays on A.
    for (size_t i = providers.getCount(); i-- > 0;) {
        if (!CSPInfo::isHSM(providers[i]->m_name)) {
            provider = providers[i].get();
            break;
        }
    }
    Vsk::Utils::CArray<CAString> hashOids;
    cert.getPossibleHashAlgorithms(hashOids);
    if (hashOids.getCount() == 0)
        throw CError(CWString(u"Не найдены алгоритмы хеширования по сертификату ") + cert.getText(),
                     NoErrorCode);
    CHoldCSP verifyContext =
        provider->acquireContext(nullptr, CRYPT_VERIFYCONTEXT | (silent ? CRYPT_SILENT : 0));
    if (!verifyContext.isAcquired())
        throw CError(CWString(u"Получение контекста криптопровайдера"), LastErrorCode);
    if (!ImportPublicKeyInfo(verifyContext.get_hCryptProv(), context->dwCertEncodingType,
                             &context->pCertInfo->SubjectPublicKeyInfo, key))
        throw CError(CWString(u"Импорт публичного ключа сертификата"), LastErrorCode);
    // For allowed hashes [X, Y] and a requested Y, Y is used. An empty or unlisted request falls
    // back to X.
    CAString chosen = hashOids[0];
    for (size_t i = 0; i < hashOids.getCount(); ++i)
        if (hashOid.getLength() != 0 && hashOids[i] == hashOid) chosen = hashOid;
    try {
        if (GetLogLevel() >= 4)
            LogAt(4, u"PKI::createHashForSignVerify " + CWString(chosen, Vsk::Utils::CP_PROGRAM));
        hash.createWithHoldCSP(OIDToAlgId(chosen), verifyContext);
    } catch (...) {
        // The key was imported above but is not yet guarded by the caller, so it is destroyed here
        // before the error goes on.
        DestroyKey(*key);
        throw;
    }
}

}  // namespace

// Passes an empty hash so that the certificate's first allowed hash is used.
void createHashForSignVerify(const CCertificate& cert, CHash& hash, HCRYPTKEY* key, bool silent) {
    createHashFor(cert, hash, key, silent, CAString());
}

DWORD CSignedData::VerifyClearSignature(const CDataBlob& data, const CDataBlob& signature,
                                        const CCertificate& cert, bool silent) {
    return verifyClearSignatureWithHash(data, signature, cert, silent, CAString());
}

// Returns 0 for a valid signature and NTE_BAD_SIGNATURE for a mismatch, and throws for any other
// failure of the check.
DWORD verifyClearSignatureWithHash(const CDataBlob& data, const CDataBlob& signature,
                                   const CCertificate& cert, bool silent, const CAString& hashOid) {
    CHash hash;
    HCRYPTKEY key = 0;
    createHashFor(cert, hash, &key, silent, hashOid);
    // The guard holds a reference to the key, so an exception from addData still releases it.
    KeyGuard guard{key};
    hash.addData(data);
    const BOOL ok = CryptVerifySignatureW(hash.getHashHandle(), signature.getData(), signature.getSize(), key,
                                          nullptr, 0);
    // The error code is read before DestroyKey, which could change the last error.
    const DWORD error = ok ? 0 : GetLastError();
    DestroyKey(key);
    if (ok) return 0;
    if (GetLogLevel() >= 4)
        LogAt(4, u"PKI::CSignedData::VerifyClearSignature результат проверки подписи: " +
                     Vsk::Utils::GetSystemErrorText(error));
    // A mismatch is a result, not a failure, so only other errors throw.
    if (error != static_cast<DWORD>(NTE_BAD_SIGNATURE)) throw CError(CWString(u"Проверка подписи"), error);
    return static_cast<DWORD>(NTE_BAD_SIGNATURE);
}

}  // namespace Vsk::PKI
