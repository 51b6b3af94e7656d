// The key containers of a provider as container objects: a token's public-key objects, or the
// provider's named containers with their unique names.
#include <vsk/pki/Csp.h>

#include <vsk/pkcs11/Types.h>
#include <vsk/pki/CryptError.h>
#include <vsk/pki/KeyContainer.h>
#include <vsk/utils/logScope.h>

#include "CspImpl.h"

namespace Vsk::PKI {

using Vsk::Utils::CArray;
using Vsk::Utils::CError;
using Vsk::Utils::CWString;

// Clears the list, then builds one container per key from the provider: a token's public-key
// objects, or the provider's named containers, which depend on the machine flag. On a token no
// machine flag is used.
void CCsp::GetContainerList(CArray<CKeyContainer>& list, bool machine, Vsk::Utils::IProgress* progress) {
    Vsk::InternalUtils::CLogScope scope("Vsk::PKI::CCsp::GetContainerList", 3,
                                        machine ? CWString(u"true") : CWString(u"false"));
    m_pImpl.checkCreated();
    list.clear();
    CSPInfo* info = m_pImpl->m_info.get();
    // Without provider information there is nothing to enumerate, so this is an error rather than
    // an empty list.
    if (!info) throw CCryptError(190201, Vsk::Utils::NoErrorCode, 0);

    if (info->isToken()) {
        const Vsk::PKCS11::CToken& token = info->getToken();
        // Each public-key object on the token becomes its own container; the container reads its
        // name and key details from that object.
        const CArray<CK_OBJECT_HANDLE> keys = token.findObjects(CKO_PUBLIC_KEY);
        for (size_t i = 0; i < keys.getCount(); ++i) {
            CKeyContainer container(true);
            container.InitByToken(info, keys[i]);
            list.add(container);
        }
        return;
    }

    CError error(Vsk::Utils::NoErrorCode);
    CArray<CWString> names;
    CArray<CWString> uniqueNames;
    // Failures are gathered into error rather than thrown. The names and unique names come back as
    // two lists that match by index.
    info->GetKeyContainers(names, &error, machine, &uniqueNames, progress);
    // Names that came back before an error are still listed.
    if (!error.isEmpty() && names.isEmpty()) throw CCryptError::CCryptErrorFromError(190202, error);
    try {
        for (size_t i = 0; i < names.getCount(); ++i) {
            CKeyContainer container(true);
            // The lists match by position. When fewer unique names came back than names, the
            // remaining containers get none, and the container looks it up from the provider when
            // it is first asked.
            const CWString* unique = i < uniqueNames.getCount() ? &uniqueNames[i] : nullptr;
            container.Initialize(names[i], unique, info, machine);
            list.add(container);
        }
    } catch (...) {
        // A partly built list is emptied before rethrowing, so the caller gets either every
        // container or none.
        list.clear();
        throw;
    }
}

}  // namespace Vsk::PKI
