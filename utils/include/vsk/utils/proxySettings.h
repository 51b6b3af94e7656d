// How the HTTP client reaches the network: without a proxy (mode 1), through what the system reports
// (mode 2, automatic: the browser settings, the proxy for the URL, the last proxy that worked and
// WinHTTP's default, in that order), or through a proxy the user typed in (mode 4), with an optional
// proxy login and password. Kept in a registry key the caller names, edited in a modal dialog, and
// shared by every HTTP client made from it.
//
// The password stays in the registry as it was always kept; every trace, log line and error text
// shows it as "***".
#pragma once

#include <vsk/platform/registry.h>
#include <vsk/utils/error.h>
#include <vsk/utils/string.h>

#include <cstdint>

namespace Vsk::InternalUtils {

// One proxy configuration as WinHttpOpen takes it.
struct CProxyData {
    // WINHTTP_ACCESS_TYPE_*: 0 default proxy, 1 no proxy, 3 named proxy.
    DWORD m_accessType = 1;
    // WinHTTP scheme bits the proxy may be answered with (1 BASIC, 2 NTLM, 4 PASSPORT, 8 DIGEST,
    // 16 NEGOTIATE); 255 all, 0 none.
    DWORD m_schemes = 255;
    Vsk::Utils::CWString m_host;  // without the port
    Vsk::Utils::CWString m_bypass;
    Vsk::Utils::CWString m_autoConfigUrl;
    Vsk::Utils::CWString m_login;
    Vsk::Utils::CWString m_password;
    WORD m_port = 0;  // 0: none
};

// The proxy sources a request has tried (CHttpRequest::m_triedSources).
enum : DWORD {
    ProxyTriedNone = 0x01,
    ProxyTriedLastSucceeded = 0x02,
    ProxyTriedDefault = 0x04,
    ProxyTriedBrowser = 0x08,
    ProxyTriedForUrl = 0x10,
    ProxyTriedManual = 0x20,
};

// The process-wide record of the last proxy configuration that worked; taken and set under the
// common lock. It starts as no proxy.
CProxyData GetLastSucceededProxy();
void SetLastSucceededProxy(const CProxyData& data);

// The text with the password of a URL's user information ("scheme://user:password@host...", the
// scheme optional) replaced by "***"; for every trace, log line and error text that shows a URL or
// a proxy text.
Vsk::Utils::CWString MaskUrlPassword(const Vsk::Utils::CWString& text);

}  // namespace Vsk::InternalUtils

namespace Vsk::Utils {

class CProxySettings {
public:
    enum : DWORD { ModeNoProxy = 1, ModeAutomatic = 2, ModeManual = 4 };

    class CImpl : public InternalUtils::CProxyData, public CRefMan, public CErrorFormatter {
    public:
        CImpl() = default;
        ~CImpl() override;

        // Each in a trace scope of its name (level 4).
        // Access type 1 and schemes 0; the mode becomes 1.
        void setNoProxy();
        // Schemes 255; the mode becomes 2.
        void setAutoProxy();
        // Mode 4 with the text as host (and login, password and port when it is a URL that has
        // them); an empty text is setNoProxy.
        void setProxy(const CWString& text);
        // The sources of the automatic mode; each returns whether it produced a configuration.
        bool setProxyLastSucceed();
        bool setProxyDefault();
        bool setProxyFromIE();
        bool setProxyByUrl(const CWString& url);
        // The no-proxy step of the automatic mode: the data of setNoProxy, the mode kept.
        void useNoProxy();
        // Host and port from a WinHTTP proxy text ("host[:port]"); null clears both.
        void setProxyHostPort(const WCHAR* text);
        // "login[:***]@host[:port]", empty without a host.
        CWString proxyText() const;

        DWORD m_mode = ModeAutomatic;
    };

    // A fresh object in automatic mode when `create` is true, else an empty handle.
    explicit CProxySettings(bool create = true);

    // Reads "type", "address", "port", "login" and "password" of the key; a bad type or port
    // raises CError.
    void Load(const WCHAR* key, HKEY root);
    // Writes the values that differ from those stored under the key; a registry failure raises.
    void Save(const WCHAR* key, HKEY root);
    // The proxy dialog (template 103) on this object, modal; 1 OK, 2 Cancel. Lives in the library's
    // window part (vsk_utils_gui): only programs with windows call it.
    intptr_t ShowDialog(HWND parent);

    void put_Address(const CWString& text);
    CWString get_Address() const;
    void put_Login(const CWString& login);
    CWString get_Login() const;
    void put_Password(const CWString& password);
    CWString get_Password() const;
    // "login:***@host:port" (the password masked; without a login the text starts with the host).
    CWString get_ProxyText() const;
    DWORD get_Mode() const;
    // A new object with a copy of the proxy data and the mode (not the error list).
    CProxySettings clone() const;

    CImpl* getImpl() const {
        m_pImpl.checkCreated();
        return m_pImpl.get();
    }

private:
    CRefPtr<CImpl> m_pImpl;
};

}  // namespace Vsk::Utils
