/*
 * Wraps one CryptoAPI hash object, the provider context it was made in and the last computed
 * value. A create method first picks the algorithm and context: create searches the providers or
 * uses a given one, createWithHoldCSP uses the caller's context, and createWithNoChecks acquires a
 * default context by provider type. After that, addData or setInitialValue feeds the hash, value
 * finishes it and caches the result, and reset readies it for new data under the same algorithm.
 * Public operations take the object's own critical section; createHashObject, destroyHashObject
 * and the Held variants run inside it without taking it.
 */
#include <vsk/pki/CSPInfo.h>
#include <vsk/pki/CryptoApi.h>
#include <vsk/pki/Hash.h>
#include <vsk/pki/OidNames.h>
#include <vsk/pki/ProviderChoice.h>
#include <vsk/utils/log.h>
#include <vsk/utils/logScope.h>

#include <algorithm>
#include <vector>

namespace Vsk::PKI {

using Vsk::InternalUtils::CLogScope;
using Vsk::Utils::CAString;
using Vsk::Utils::CDataBlob;
using Vsk::Utils::CError;
using Vsk::Utils::CRefPtr;
using Vsk::Utils::CWString;

namespace {

// A length argument with this value means the whole blob. addDataHeld replaces it with the blob's
// size.
constexpr DWORD WholeBlob = 0xFFFFFFFF;

// Moved to the front of the candidates for a hash without a named provider, in this order, so that
// the Base provider is tried first and the Enhanced one second.
constexpr const WCHAR* PreferredProviders[] = {
    u"Microsoft Enhanced Cryptographic Provider v1.0",
    u"Microsoft Base Cryptographic Provider v1.0",
};

// Decimal text of a number, for log and error messages.
CWString dec(uint64_t value) {
    return Vsk::Utils::ToWString(value);
}

// The algorithm's OID as text, for messages.
CWString oidText(ALG_ID algId) {
    return CWString(AlgIdToOID(algId), Vsk::Utils::CP_PROGRAM);
}

CWString notSupportedText(const CSPInfo& provider, ALG_ID algId) {
    return provider.toString() + u" не поддерживает алгоритм " + dec(algId) + u" - " + oidText(algId);
}

[[noreturn]] void raiseNoAlgorithm() {
    throw CError("Не был задан поддерживаемый алгоритм хэширования CHash::create.", Vsk::Utils::NoErrorCode);
}

// "PKI::CHash::create <what> <system text>" at level 1 for a failure with a last error.
void logCreateFailure(const CWString& what) {
    // The code is read before anything else runs, so the logging below reports the failure that
    // actually happened. A zero code or a log level below 1 logs nothing.
    const DWORD error = GetLastError();
    Vsk::Utils::CLastErrorGuard keep;
    if (error == 0 || Vsk::InternalUtils::GetLogLevel() < 1) return;
    Vsk::InternalUtils::LogAt(1,
                              u"PKI::CHash::create " + what + u" " + Vsk::Utils::GetSystemErrorText(error));
}

}  // namespace

// Starts empty: no algorithm, no hash object, nothing cached and nothing fed.
CHash::CHash() : m_algId(0), m_hHash(0), m_cached(false), m_used(false) {}

CHash::~CHash() {
    try {
        // clear takes the lock and destroys the hash object and the context hold.
        clear();
    } catch (...) {
        // Only the empty holder can fail to be made here (out of memory); the hash is gone anyway.
    }
}

// Makes a hash object from the held context and m_algId. m_hHash is set only on success.
void CHash::createHashObject() {
    HCRYPTHASH hash = 0;
    if (!CreateHash(m_holdCSP.get_hCryptProv(), m_algId, 0, 0, &hash))
        throw CError("Ошибка создания хэша", Vsk::Utils::LastErrorCode);
    m_hHash = hash;
}

void CHash::destroyHashObject() {
    // A failed destroy is pushed as an error, not thrown, so teardown continues.
    if (m_hHash != 0 && !DestroyHash(m_hHash)) push(CError("CryptDestroyHash", Vsk::Utils::LastErrorCode));
}

void CHash::create(ALG_ID algId, CSPInfo* provider) {
    Vsk::Utils::CLock guard(static_cast<Vsk::Utils::CCriticalSection*>(this));
    CLogScope scope;
    if (scope.getLevel() >= 4) scope.enter("Vsk::PKI::CHash::create", dec(algId), this);

    // With the same algorithm already set up, the call changes nothing: the existing hash object
    // and any data already fed to it are kept.
    if (m_algorithm && m_algorithm->m_aid == algId && m_holdCSP.isAcquired()) return;
    clear();

    if (provider) {
        CRefPtr<CAlgorithm> algorithm = provider->getAlgorithm(algId);
        // A named provider must offer the algorithm; no other provider is tried as a fallback.
        if (!algorithm) throw CError(notSupportedText(*provider, algId), Vsk::Utils::NoErrorCode);
        // A verify-only context needs no key container, which is enough for hashing.
        CHoldCSP context = provider->acquireContext(nullptr, CRYPT_VERIFYCONTEXT);
        if (!context.isAcquired())
            throw CError("Получение контекста криптопровайдера", Vsk::Utils::LastErrorCode);
        HCRYPTHASH hash = 0;
        if (!CreateHash(context.get_hCryptProv(), algId, 0, 0, &hash))
            throw CError("Создание хэша", Vsk::Utils::LastErrorCode);
        // Members are set only after the context and the hash object both succeed, so a failure
        // leaves the object cleared.
        m_hHash = hash;
        m_holdCSP = context;
        m_algId = algId;
        m_algorithm = algorithm;
        return;
    }

    // Set before the search, so the failure path below must put it back to 0.
    m_algId = algId;
    CError catalogueError(CWString(), Vsk::Utils::NoErrorCode);
    const CSPInfoArray offered = CSPsFromSupportedAIDs(CAlgIdSet{algId}, &catalogueError);
    std::vector<CRefPtr<CSPInfo>> candidates(offered.begin(), offered.end());
    for (const WCHAR* name : PreferredProviders) {
        auto it = std::find_if(candidates.begin(), candidates.end(),
                               [&](const CRefPtr<CSPInfo>& p) { return p && p->m_name == CWString(name); });
        // Each preferred provider that is present is moved to the front. For example, [A,
        // Enhanced, B, Base] becomes [Enhanced, A, B, Base] and then [Base, Enhanced, A, B].
        if (it != candidates.end()) std::rotate(candidates.begin(), it, it + 1);
    }

    for (const CRefPtr<CSPInfo>& candidate : candidates) {
        if (!candidate) continue;
        CRefPtr<CAlgorithm> algorithm = candidate->getAlgorithm(algId);
        // The list holds only providers that offer the algorithm.
        if (!algorithm) throw CError("Внутренняя ошибка. Hash:120.", Vsk::Utils::NoErrorCode);
        // A provider whose context or hash cannot be made is logged and skipped; the next
        // candidate is tried.
        CHoldCSP context = candidate->acquireContext(nullptr, CRYPT_VERIFYCONTEXT);
        if (!context.isAcquired()) {
            logCreateFailure(u"CryptAcquireContext " + candidate->toString());
            continue;
        }
        HCRYPTHASH hash = 0;
        if (CreateHash(context.get_hCryptProv(), algId, 0, 0, &hash)) {
            m_hHash = hash;
            m_holdCSP = context;
            m_algorithm = algorithm;
            return;
        }
        logCreateFailure(u"CryptCreateHash");
    }

    // No candidate worked, so the object is left with no algorithm. The error code is the last
    // error left by the final failed attempt.
    m_algId = 0;
    m_algorithm.reset();
    const DWORD error = GetLastError();
    throw CError(CAString("Не найден криптопровайдер по заданному алгоритму хэширования ALG_ID = ") +
                     Vsk::Utils::ToAString(algId) + " - " + AlgIdToOID(algId),
                 error);
}

// The hash is made in the caller's context, which is stored as m_holdCSP.
void CHash::createWithHoldCSP(ALG_ID algId, const CHoldCSP& context) {
    Vsk::Utils::CLock guard(static_cast<Vsk::Utils::CCriticalSection*>(this));
    CLogScope scope;
    if (scope.getLevel() >= 4)
        scope.enter("Vsk::PKI::CHash::create", u"0x" + Vsk::Utils::ToWString(algId, 16), this);

    // It returns early only when the algorithm is known and the provider handle is the same. An
    // earlier set-up with an unknown algorithm (m_algorithm empty) never matches.
    if (m_algorithm && m_algorithm->m_aid == algId && m_holdCSP.get_hCryptProv() == context.get_hCryptProv())
        return;
    clear();

    CSPInfo* provider = context.get_CSPInfo();
    CRefPtr<CAlgorithm> algorithm = provider->getAlgorithm(algId);
    // An algorithm the provider does not list is only logged at level 2. CreateHash still decides,
    // and m_algorithm may then stay empty.
    if (!algorithm && Vsk::InternalUtils::GetLogLevel() >= 2)
        Vsk::InternalUtils::LogAt(2, u"PKI::CHash::create " + notSupportedText(*provider, algId));

    HCRYPTHASH hash = 0;
    if (!CreateHash(context.get_hCryptProv(), algId, 0, 0, &hash))
        throw CError("Создание хэша", Vsk::Utils::LastErrorCode);
    m_hHash = hash;
    m_holdCSP = context;
    m_algId = algId;
    m_algorithm = algorithm;
}

void CHash::createWithNoChecks(ALG_ID algId) {
    Vsk::Utils::CLock guard(static_cast<Vsk::Utils::CCriticalSection*>(this));
    CLogScope scope;
    if (scope.getLevel() >= 4) scope.enter("Vsk::PKI::CHash::createWithNoChecks", dec(algId), this);

    // For the same algorithm with a context already held, only the data state is reset, so the
    // context is reused. Any other case drops everything first.
    if (algId == m_algId && m_holdCSP.isAcquired())
        reset();
    else
        clear();

    DWORD provType = 0;
    switch (algId) {
        case CALG_MD5:
        case CALG_SHA1:
            provType = PROV_RSA_FULL;
            break;
        case CALG_GR3411:
            provType = PROV_GOST_2001_DH;
            break;
        case CALG_GR3411_2012_256:
            provType = PROV_GOST_2012_256;
            break;
        case CALG_GR3411_2012_512:
            provType = PROV_GOST_2012_512;
            break;
        default:
            // Other algorithms are refused. The object has already been reset or cleared at this
            // point.
            throw CError("Не реализовано, не было необходимости. Hash:211.", Vsk::Utils::NoErrorCode);
    }

    // A default verify-only context of the mapped provider type is acquired only when none is
    // held.
    if (!m_holdCSP.isAcquired()) {
        HCRYPTPROV context = 0;
        if (!AcquireContext(&context, nullptr, nullptr, provType, CRYPT_VERIFYCONTEXT))
            throw CError("Получение контекста криптопровайдера", Vsk::Utils::LastErrorCode);
        m_holdCSP = CHoldCSP(context, true, nullptr);
    }
    // Any hash object left unused by reset is replaced, so the new one starts with no data.
    destroyHashObject();
    m_algId = algId;
    m_used = false;
    createHashObject();
}

void CHash::setInitialValue(const CDataBlob& value) {
    Vsk::Utils::CLock guard(static_cast<Vsk::Utils::CCriticalSection*>(this));
    CLogScope scope;
    if (scope.getLevel() >= 4)
        scope.enter("Vsk::PKI::CHash::setInitialValue", CWString(value.toHex(" "), Vsk::Utils::CP_PROGRAM),
                    this);

    // The value must be exactly as long as the provider's hash. For example, a 32-byte hash needs
    // a 32-byte value.
    if (value.getSize() == 0) throw CError("Задан пустой хэш", Vsk::Utils::NoErrorCode);
    if (!m_holdCSP.isAcquired()) raiseNoAlgorithm();
    // The hash object may have been destroyed by a reset, so it is made again here.
    if (m_hHash == 0) createHashObject();

    DWORD size = 0;
    DWORD sizeLength = sizeof size;
    if (!CryptGetHashParam(m_hHash, HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &sizeLength, 0))
        throw CError("Ошибка получения размера хэша", Vsk::Utils::LastErrorCode);
    if (value.getSize() != size)
        throw CError("Неверный размер начального значения хэша", Vsk::Utils::NoErrorCode);

    // The object is marked used before setting the value, so even if setting fails, the next reset
    // discards it.
    m_used = true;
    if (!CryptSetHashParam(m_hHash, HP_HASHVAL, value.getData(), 0))
        throw CError("Ошибка установки начального значения хэша", Vsk::Utils::LastErrorCode);
}

void CHash::addData(const CDataBlob& data, DWORD length) {
    Vsk::Utils::CLock guard(static_cast<Vsk::Utils::CCriticalSection*>(this));
    CLogScope scope;
    // Traced only from level 5, one level above the other methods, since data is fed often.
    if (scope.getLevel() >= 5) scope.enter("Vsk::PKI::CHash::addData", dec(data.getSize()), this);
    addDataHeld(data, length);
}

void CHash::addDataHeld(const CDataBlob& data, DWORD length) {
    // An empty blob is allowed only with length 0. With WholeBlob it is refused, because WholeBlob
    // is not 0.
    if (data.getSize() == 0 && length != 0)
        throw CError("Не заданы данные для CHash::addData.", Vsk::Utils::NoErrorCode);
    if (!m_holdCSP.isAcquired()) raiseNoAlgorithm();
    // A length past the blob would make the provider read memory that is not the caller's data.
    if (length != WholeBlob && length > data.getSize())
        throw CError(u"Длина данных " + dec(length) + u" больше размера блока " + dec(data.getSize()) +
                         u" в CHash::addData.",
                     Vsk::Utils::NoErrorCode);
    // Example: for a 10-byte blob, WholeBlob hashes 10 bytes, 4 hashes the first 4, and 11 is
    // refused above. Length 0 still creates the hash object and marks it used, but hashes nothing.
    if (m_hHash == 0) createHashObject();

    m_used = true;
    if (length == WholeBlob) length = data.getSize();
    if (length == 0) return;
    if (!HashData(m_hHash, data.getData(), length, 0))
        throw CError("Ошибка подсчета хэша данных", Vsk::Utils::LastErrorCode);
}

CDataBlob CHash::value() {
    Vsk::Utils::CLock guard(static_cast<Vsk::Utils::CCriticalSection*>(this));
    CLogScope scope;
    if (scope.getLevel() >= 4) scope.enter("Vsk::PKI::CHash::value", CWString(), this);
    CDataBlob result = valueHeld();
    // The traced result is the cached value, which valueHeld has just filled.
    if (scope.isEntered()) scope.m_result = CWString(m_value.toHex(), Vsk::Utils::CP_PROGRAM);
    return result;
}

CDataBlob CHash::valueHeld() {
    // The value is computed once and cached until reset. In CryptoAPI, reading HP_HASHVAL finishes
    // the hash, so no more data can be added to this object.
    if (!m_cached) {
        if (!m_holdCSP.isAcquired()) raiseNoAlgorithm();
        if (m_hHash == 0) throw CError("Данные для хэширования не были загружены.", Vsk::Utils::NoErrorCode);
        DWORD size = 0;
        // The first call, with a null buffer, only asks for the size.
        if (!CryptGetHashParam(m_hHash, HP_HASHVAL, nullptr, &size, 0))
            throw CError("CryptGetHashParam, ошибка получения хэша (определения размера)",
                         Vsk::Utils::LastErrorCode);
        // The storage of the previous value is used again when the size is the same: only this
        // object holds it (callers get copies of their own).
        if (m_value.getSize() != size) m_value = CDataBlob(static_cast<size_t>(size));
        if (!CryptGetHashParam(m_hHash, HP_HASHVAL, m_value.getData(), &size, 0)) {
            // On failure nothing half-written stays cached, and m_cached stays false.
            m_value.clear();
            throw CError("CryptGetHashParam, ошибка получения хэша", Vsk::Utils::LastErrorCode);
        }
        // The provider may report fewer bytes than it first asked for, so the stored value is cut
        // to the reported size.
        if (size < m_value.getSize()) m_value = m_value.getBlock(0, size).clone();
        m_cached = true;
        // The finished object cannot take more data, so the next reset must destroy it.
        m_used = true;
    }
    // Callers get their own copy, so they cannot change the cached value.
    return m_value.clone();
}

void CHash::reset() {
    Vsk::Utils::CLock guard(static_cast<Vsk::Utils::CCriticalSection*>(this));
    resetHeld();
}

// Keeps the context and algorithm; only the cached value and the data state go.
void CHash::resetHeld() {
    m_cached = false;
    // A hash object that was created but not used is kept for the next data.
    if (m_used) destroyHashObject();
    m_used = false;
}

void CHash::clear() {
    Vsk::Utils::CLock guard(static_cast<Vsk::Utils::CCriticalSection*>(this));
    // reset takes the same lock again from this thread. It destroys a used hash object; the
    // destroy below handles one that was never used.
    reset();
    m_value.clear();
    destroyHashObject();
    // Dropping the hold gives up the context; after this, every operation that needs an algorithm
    // fails until a create method runs again.
    m_holdCSP = CHoldCSP();
    m_algorithm.reset();
    m_algId = 0;
}

CDataBlob CHash::calculate(const CDataBlob& data, DWORD length) {
    Vsk::Utils::CLock guard(static_cast<Vsk::Utils::CCriticalSection*>(this));
    // Below level 4 neither step traces, so the steps run under this one lock without opening their
    // scopes: on short inputs the locking and the look at the log level cost as much as the hashing.
    if (Vsk::InternalUtils::GetLogLevel() >= 4) {
        reset();
        addData(data, length);
        return value();
    }
    // Same three steps as above: reset, feed, read. The result equals that of calling reset,
    // addData and value one by one.
    resetHeld();
    addDataHeld(data, length);
    return valueHeld();
}

}  // namespace Vsk::PKI
