#include "TimeStampImpl.h"

#include <vsk/pki/Certificate.h>
#include <vsk/pki/CryptError.h>
#include <vsk/platform/certname.h>
#include <vsk/utils/error.h>
#include <vsk/utils/log.h>
#include "../../certificates/src/certHandles.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

namespace Vsk::PKI {

using Vsk::Utils::CDataBlob;
using Vsk::Utils::CError;
using Vsk::Utils::CLock;
using Vsk::Utils::CWString;

namespace {

// The key of the class's live count in the level-5 log.
const char* const LiveClassName = "PKI::CTimeStamp::CImpl";

constexpr DWORD StepNoSettings = 120002;
constexpr DWORD StepImport = 120101;
constexpr DWORD StepVerify = 120701;
constexpr DWORD StepAddData = 121101;
// The verification status of a certificate not valid for the usage asked.
constexpr DWORD StatusWrongUsage = 105;

// A time-stamp authority's certificate is meant for time stamping as RFC 3161, 2.3 has it and as
// `openssl ts -verify` judges it: a critical extended key usage whose only known purpose is
// id-kp-timeStamping, and a key usage, when present, of digital signature or non-repudiation alone.
// OpenSSL's own purpose check decides, so that both give one verdict on the same certificate.
bool isTimeStampingAuthority(PCCERT_CONTEXT certificate) {
    if (!certificate || !certificate->pbCertEncoded) return false;
    const unsigned char* der = certificate->pbCertEncoded;
    std::unique_ptr<X509, decltype(&X509_free)> x509(
        d2i_X509(nullptr, &der, static_cast<long>(certificate->cbCertEncoded)), &X509_free);
    const bool meant = x509 && X509_check_purpose(x509.get(), X509_PURPOSE_TIMESTAMP_SIGN, 0) == 1;
    ERR_clear_error();
    return meant;
}

std::mutex g_moduleMutex;
std::optional<CWString> g_module;

std::optional<CWString> clientModule() {
    std::lock_guard<std::mutex> guard(g_moduleMutex);
    return g_module;
}

// An empty handle's "not created" error (no number of its own) becomes the operation's step code.
template <class Action>
auto onHandle(DWORD step, Action&& action) {
    try {
        return action();
    } catch (const CCryptError&) {
        throw;
    } catch (const CError& error) {
        if (error.getErrorNumber() != 0) throw CCryptError::CCryptErrorFromError(error);
        throw CCryptError::CCryptErrorFromError(step, error);
    }
}

}  // namespace

namespace TSP {
void SetClientModule(const WCHAR* moduleName) {
    std::lock_guard<std::mutex> guard(g_moduleMutex);
    if (moduleName)
        g_module = CWString(moduleName);
    else
        g_module.reset();
}
}  // namespace TSP

// ---- Implementation ---------------------------------------------------------------------------------

CTimeStamp::CImpl::CImpl()
    : m_moduleName(clientModule().value_or(CWString())),
      m_client(m_moduleName.getLength() == 0 ? nullptr : m_moduleName.c_str()) {
    m_client.open();
    countLiveObject(LiveClassName, this, 1, "PKI::CTimeStamp::CImpl::CImpl");
}

CTimeStamp::CImpl::~CImpl() {
    countLiveObject(LiveClassName, this, -1, "PKI::CTimeStamp::CImpl::~CImpl");
}

void CTimeStamp::CImpl::import(const CDataBlob& token) {
    m_client.import(token);
}

void CTimeStamp::CImpl::addData(const CDataBlob& data) {
    m_client.addData(data);
}

DWORD CTimeStamp::CImpl::verify(const CStampVerifySettings* settings) {
    return check(settings, false);
}

DWORD CTimeStamp::CImpl::check(const CStampVerifySettings* settings, bool usageAlways) {
    if (!settings) throw CCryptError(StepNoSettings, static_cast<DWORD>(0));
    const CCertificate* stampCert = settings->get_StampCert();
    PCCERT_CONTEXT given = stampCert ? stampCert->get_CertContext() : nullptr;
    CertContextPtr authority;
    const DWORD result = m_client.verify(given, &authority);
    if (result != 0) return result;
    const bool chain = settings->get_CertVerifyMode() == 2;
    if (!chain && !usageAlways) return 0;
    DWORD status = 0;
    if (chain) {
        try {
            status =
                CCertificate::VerifyCertificate(authority.get(), settings->get_CertVerifySettings(), nullptr);
        } catch (const CCryptError&) {
            throw;
        } catch (const CError& error) {
            if (error.getErrorNumber() != 0) throw CCryptError::CCryptErrorFromError(error);
            throw CCryptError::CCryptErrorFromError(StepVerify, error);
        }
    }
    // Any certificate under a trusted root could otherwise vouch for a time.
    if (status == 0 && !isTimeStampingAuthority(authority.get())) status = StatusWrongUsage;
    return status;
}

bool CTimeStamp::CImpl::verifiedTime(const CStampVerifySettings* settings, FILETIME* time) {
    try {
        const CStampVerifySettings defaults;
        if (m_client.isEmpty() || check(settings ? settings : &defaults, true) != 0) return false;
        SYSTEMTIME system{};
        return m_client.getTime(&system) && SystemTimeToFileTime(&system, time);
    } catch (const CError& error) {
        // The stamp cannot date the signature; the caller falls back to the signing time.
        if (Vsk::InternalUtils::GetLogLevel() >= 2)
            Vsk::InternalUtils::LogAt(2, u"PKI::CTimeStamp::CImpl::verifiedTime " + error.getText());
        return false;
    }
}

// ---- Handle -------------------------------------------------------------------------------------------

CTimeStamp::CTimeStamp(bool create) {
    if (create) m_pImpl = Vsk::Utils::CRefPtr<CImpl>::create();
}
CTimeStamp::CTimeStamp(const CTimeStamp& other) = default;
CTimeStamp::CTimeStamp(CTimeStamp&& other) noexcept = default;
CTimeStamp& CTimeStamp::operator=(const CTimeStamp& other) = default;
CTimeStamp& CTimeStamp::operator=(CTimeStamp&& other) noexcept = default;
CTimeStamp::~CTimeStamp() = default;

CTimeStamp::CImpl* CTimeStamp::impl() const {
    m_pImpl.checkCreated();
    return m_pImpl.get();
}

bool CTimeStamp::create() {
    m_pImpl.release();
    m_pImpl = Vsk::Utils::CRefPtr<CImpl>::create();
    return !isNull();
}

void CTimeStamp::Import(const CDataBlob& token) {
    onHandle(StepImport, [&] { impl()->import(token); });
}

void CTimeStamp::AddData(const CDataBlob& data) {
    onHandle(StepAddData, [&] { impl()->addData(data); });
}

DWORD CTimeStamp::Verify(const CStampVerifySettings* settings) {
    return onHandle(StepVerify, [&] { return impl()->verify(settings); });
}

bool CTimeStamp::isEmpty() const {
    return !m_pImpl || m_pImpl->m_client.isEmpty();
}

void CTimeStamp::release() {
    if (m_pImpl) m_pImpl->m_client.release();
}

void CTimeStamp::get_Time(SYSTEMTIME* time) const {
    try {
        impl()->m_client.getTime(time);
    } catch (...) {
        // The time stays unfilled: a signer without a readable stamp time is verified without it.
    }
}

void CTimeStamp::get_FileTime(FILETIME* time) const {
    if (!time) return;
    SYSTEMTIME system{};
    get_Time(&system);
    if (!SystemTimeToFileTime(&system, time)) *time = FILETIME{};
}

}  // namespace Vsk::PKI
