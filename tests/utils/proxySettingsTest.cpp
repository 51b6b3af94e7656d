// Proxy settings in the registry: what Load reads and refuses, what Save writes and leaves alone,
// and the proxy text.
#include <vsk/platform/registry.h>
#include <vsk/utils/proxySettings.h>

#include <testSupport.h>

#include <gtest/gtest.h>

namespace {

using Vsk::Utils::CError;
using Vsk::Utils::CProxySettings;
using Vsk::Utils::CWString;
using VskTest::Utf8;

// One key per case, so that no case sees another's values.
std::u16string keyOf(const std::string& name) {
    return u"Software\\Voskel\\ProxyTest\\" + VskTest::Utf16(name);
}

struct Value {
    const char16_t* name;
    DWORD type;
    std::string bytes;
};

std::string dword(uint32_t value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof(value));
}
// UTF-16LE code units, with a NUL when asked.
std::string utf16(const std::u16string& text, bool nul) {
    std::string bytes(reinterpret_cast<const char*>(text.c_str()), text.size() * 2);
    if (nul) bytes.append(2, '\0');
    return bytes;
}

void put(const std::u16string& key, const Value& value) {
    HKEY handle = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &handle, nullptr),
        0);
    ASSERT_EQ(
        RegSetValueExW(handle, value.name, 0, value.type, reinterpret_cast<const BYTE*>(value.bytes.data()),
                       static_cast<DWORD>(value.bytes.size())),
        0);
    RegCloseKey(handle);
}

// The value's type and bytes; nothing when the key or the value is missing.
std::optional<Value> get(const std::u16string& key, const char16_t* name) {
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &handle) != 0) return std::nullopt;
    DWORD type = 0, size = 0;
    LONG rc = RegQueryValueExW(handle, name, nullptr, &type, nullptr, &size);
    std::string bytes(size, '\0');
    if (rc == 0)
        rc = RegQueryValueExW(handle, name, nullptr, &type, reinterpret_cast<BYTE*>(bytes.data()), &size);
    RegCloseKey(handle);
    if (rc != 0) return std::nullopt;
    return Value{name, type, bytes};
}

bool keyExists(const std::u16string& key) {
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &handle) != 0) return false;
    RegCloseKey(handle);
    return true;
}

TEST(ProxySettingsLoad, ValuesAndRefusals) {
    struct Case {
        const char* name;
        std::vector<Value> values;
        const char16_t* error = nullptr;  // null: loads
        DWORD mode = 0;
        const char16_t* host = nullptr;
        WORD port = 0;
        DWORD accessType = 0;
    };
    const Case cases[] = {
        {"empty", {}, nullptr, 2, u"", 0, 1},
        {"manual",
         {{u"type", REG_DWORD, dword(4)},
          {u"address", REG_SZ, utf16(u"proxy.local", true)},
          {u"port", REG_DWORD, dword(3128)},
          {u"login", REG_SZ, utf16(u"иванов", true)},
          {u"password", REG_BINARY, utf16(u"секрет", false)}},
         nullptr,
         4,
         u"proxy.local",
         3128,
         3},
        // Shorter values are little-endian numbers; zero bytes past the fourth do not matter.
        {"short type", {{u"type", REG_BINARY, std::string("\x01", 1)}}, nullptr, 1, u"", 0, 1},
        {"long port", {{u"port", REG_BINARY, dword(8080) + std::string(2, '\0')}}, nullptr, 2, u"", 8080, 1},
        {"type 3", {{u"type", REG_DWORD, dword(3)}}, u"Некорректный тип прокси в реестре: 3"},
        {"type 0", {{u"type", REG_DWORD, dword(0)}}, u"Некорректный тип прокси в реестре: 0"},
        {"type of five bytes",
         {{u"type", REG_BINARY, dword(4) + "\x01"}},
         u"Некорректный тип прокси в реестре: 04 00 00 00 01"},
        {"type as text", {{u"type", REG_SZ, utf16(u"4", true)}}, u"Некорректный тип прокси в реестре: 52"},
        {"port 65536",
         {{u"port", REG_DWORD, dword(65536)}},
         u"Некорректный порт прокси в реестре: 00 00 01 00"},
        {"port of five bytes",
         {{u"port", REG_BINARY, dword(80) + "\xFF"}},
         u"Некорректный порт прокси в реестре: 50 00 00 00 FF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string key = keyOf(std::string("load-") + c.name);
        for (const Value& value : c.values) put(key, value);
        CProxySettings settings;
        if (c.error) {
            const CError error = VskTest::Thrown([&] { settings.Load(key.c_str(), HKEY_CURRENT_USER); });
            EXPECT_EQ(error.getMessage().toU16(), c.error);
            EXPECT_EQ(error.getCode(), 0);
            continue;
        }
        settings.Load(key.c_str(), HKEY_CURRENT_USER);
        EXPECT_EQ(settings.get_Mode(), c.mode);
        EXPECT_EQ(settings.get_Address().toU16(), c.host);
        EXPECT_EQ(settings.getImpl()->m_port, c.port);
        EXPECT_EQ(settings.getImpl()->m_accessType, c.accessType);
        if (c.mode == 4) {
            EXPECT_EQ(settings.get_Login().toU16(), u"иванов");
            EXPECT_EQ(settings.get_Password().toU16(), u"секрет");
        }
    }
}

TEST(ProxySettingsSave, WritesOnlyWhatChanged) {
    // Unchanged: nothing is written, the key is not even made.
    const std::u16string untouched = keyOf("save-unchanged");
    CProxySettings fresh;
    fresh.Save(untouched.c_str(), HKEY_CURRENT_USER);
    EXPECT_FALSE(keyExists(untouched));

    // Stored in forms a save would not write: a binary type and an address without its NUL.
    const std::u16string key = keyOf("save-port");
    put(key, {u"type", REG_BINARY, dword(4)});
    put(key, {u"address", REG_SZ, utf16(u"proxy.local", false)});
    put(key, {u"port", REG_DWORD, dword(3128)});
    CProxySettings settings;
    settings.Load(key.c_str(), HKEY_CURRENT_USER);
    settings.getImpl()->m_port = 8080;
    settings.Save(key.c_str(), HKEY_CURRENT_USER);
    EXPECT_EQ(get(key, u"port")->bytes, dword(8080));
    EXPECT_EQ(get(key, u"type")->type, static_cast<DWORD>(REG_BINARY)) << "not written again";
    EXPECT_EQ(get(key, u"address")->bytes, utf16(u"proxy.local", false)) << "not written again";
    EXPECT_FALSE(get(key, u"login")) << "empty as before";

    // A manual proxy saved afresh: every value in its form, and loaded back as a named proxy.
    const std::u16string manualKey = keyOf("save-manual");
    CProxySettings manual;
    manual.put_Address(CWString(u"proxy.local"));
    manual.put_Login(CWString(u"иванов"));
    manual.put_Password(CWString(u"секрет"));
    manual.getImpl()->m_port = 3128;
    manual.Save(manualKey.c_str(), HKEY_CURRENT_USER);
    EXPECT_EQ(get(manualKey, u"type")->type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(get(manualKey, u"type")->bytes, dword(4));
    EXPECT_EQ(get(manualKey, u"address")->bytes, utf16(u"proxy.local", true));
    EXPECT_EQ(get(manualKey, u"port")->type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(get(manualKey, u"login")->bytes, utf16(u"иванов", true));
    EXPECT_EQ(get(manualKey, u"password")->type, static_cast<DWORD>(REG_BINARY));
    EXPECT_EQ(get(manualKey, u"password")->bytes, utf16(u"секрет", false)) << "kept as it always was";
    CProxySettings loaded;
    loaded.Load(manualKey.c_str(), HKEY_CURRENT_USER);
    EXPECT_EQ(loaded.getImpl()->m_accessType, 3u);
    EXPECT_EQ(loaded.get_ProxyText().toU16(), u"иванов:***@proxy.local:3128");

    // A stored value that cannot be read stops the save before anything is written.
    const std::u16string broken = keyOf("save-broken");
    put(broken, {u"type", REG_DWORD, dword(3)});
    const CError error = VskTest::Thrown([&] { manual.Save(broken.c_str(), HKEY_CURRENT_USER); });
    EXPECT_EQ(error.getMessage().toU16(), u"Некорректный тип прокси в реестре: 3");
    EXPECT_FALSE(get(broken, u"address"));
}

TEST(ProxySettingsText, PasswordIsMasked) {
    struct Case {
        const char16_t* login;
        const char16_t* password;
        const char16_t* host;
        WORD port;
        const char16_t* text;
    };
    const Case cases[] = {
        {u"иванов", u"секрет", u"proxy", 8080, u"иванов:***@proxy:8080"},
        {u"иванов", u"", u"proxy", 8080, u"иванов@proxy:8080"},
        {u"", u"секрет", u"proxy", 8080, u"proxy:8080"},
        {u"иванов", u"секрет", u"proxy", 0, u"иванов:***@proxy"},
        {u"иванов", u"секрет", u"", 8080, u""},
        // A host that is a URL with credentials of its own (a proxy text that did not split).
        {u"", u"", u"user:secret@proxy", 3128, u"user:***@proxy:3128"},
    };
    for (const Case& c : cases) {
        CProxySettings settings;
        settings.getImpl()->m_host = CWString(c.host);
        settings.put_Login(CWString(c.login));
        settings.put_Password(CWString(c.password));
        settings.getImpl()->m_port = c.port;
        EXPECT_EQ(settings.get_ProxyText().toU16(), c.text) << Utf8(c.text);
    }
}

TEST(ProxySettingsText, CloneAndManualAddress) {
    CProxySettings settings;
    settings.put_Address(CWString(u"http://user:secret@proxy.local:3128/"));
    EXPECT_EQ(settings.get_Mode(), CProxySettings::ModeManual);
    EXPECT_EQ(settings.get_Address().toU16(), u"proxy.local");
    EXPECT_EQ(settings.getImpl()->m_port, 3128);
    EXPECT_EQ(settings.get_Login().toU16(), u"user");
    EXPECT_EQ(settings.get_Password().toU16(), u"secret");
    EXPECT_EQ(settings.getImpl()->getCount(), 0u);
    // A typed "host:port" is no URL: the whole text is the host, and the failed split is recorded.
    CProxySettings typed;
    typed.put_Address(CWString(u"proxy.local:3128"));
    EXPECT_EQ(typed.get_Address().toU16(), u"proxy.local:3128");
    EXPECT_EQ(typed.getImpl()->m_accessType, 3u);
    EXPECT_EQ(typed.getImpl()->getCount(), 1u);
    typed.put_Address(CWString());
    EXPECT_EQ(typed.get_Mode(), CProxySettings::ModeNoProxy);

    CProxySettings copy = settings.clone();
    EXPECT_NE(copy.getImpl(), settings.getImpl());
    EXPECT_EQ(copy.get_Mode(), CProxySettings::ModeManual);
    EXPECT_EQ(copy.get_ProxyText().toU16(), u"user:***@proxy.local:3128");
    copy.getImpl()->setNoProxy();
    EXPECT_EQ(settings.get_Mode(), CProxySettings::ModeManual);

    const CError empty = VskTest::Thrown([] { CProxySettings(false).get_Mode(); });
    EXPECT_EQ(empty.getMessage().toU16(), u"Объект class Vsk::Utils::CProxySettings::CImpl не был создан!");
}

}  // namespace
