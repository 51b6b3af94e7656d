#include <vsk/pki/CertApi.h>
#include <vsk/utils/log.h>
#include <vsk/utils/logScope.h>

namespace Vsk::PKI {

using Vsk::InternalUtils::CLogScope;
using Vsk::Utils::CWString;

namespace {

HCERTSTORE openForSearch(const CWString& name, DWORD locationFlags) {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                         locationFlags | CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG,
                         name.c_str());
}

// The scope in force on each thread (not owned).
thread_local CStoreSearchScope* t_searchScope = nullptr;

}  // namespace

CStoreSearchScope::CStoreSearchScope() : m_active(t_searchScope == nullptr) {
    if (m_active) t_searchScope = this;
}

CStoreSearchScope::~CStoreSearchScope() {
    for (Opened& opened : m_opened) CloseStore(opened.store);
    if (m_active) t_searchScope = nullptr;
}

CStoreSearchScope* CStoreSearchScope::current() {
    return t_searchScope;
}

HCERTSTORE CStoreSearchScope::store(const CWString& name, DWORD locationFlags) {
    for (const Opened& opened : m_opened)
        if (opened.location == locationFlags && opened.name == name) return opened.store;
    // A store that cannot be opened is not tried again within the scope either.
    m_opened.push_back({name, locationFlags, openForSearch(name, locationFlags)});
    return m_opened.back().store;
}

PCCERT_CONTEXT FindCertificate(const Vsk::Utils::CArray<CWString>& storeNames, const CERT_ID& id,
                               DWORD locationFlags) {
    CLogScope scope;
    if (scope.getLevel() >= 4)
        scope.enter("Vsk::PKI::FindCertificate", Vsk::Utils::ToWString(locationFlags, 16));
    CStoreSearchScope* kept = CStoreSearchScope::current();
    for (const CWString& name : storeNames) {
        HCERTSTORE store = kept ? kept->store(name, locationFlags) : openForSearch(name, locationFlags);
        if (!store) continue;
        PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                          CERT_FIND_CERT_ID, &id, nullptr);
        if (!kept) CloseStore(store);
        if (found) {
            if (scope.isEntered()) scope.m_result = name;
            return found;
        }
    }
    return nullptr;
}

}  // namespace Vsk::PKI
