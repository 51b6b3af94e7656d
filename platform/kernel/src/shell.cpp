/*
 * Answers the shell's folder, directory-creation and open calls on a POSIX system that follows the
 * XDG base-directory conventions. Known folders come from XDG environment variables, the
 * user-dirs.dirs file and the home folder, and are created on request with mkdir. Opening a file
 * goes through one handler that another area registers with SetShellOpenHandler; without one, or
 * when it declines, nothing is opened. File-association queries always report that none exists.
 */
#include "kernelObjects.h"

#include <vsk/platform/file.h>
#include <vsk/platform/kernel.h>
#include <vsk/platform/shell.h>

#include <sys/stat.h>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>

using namespace vsk::kernel;

namespace {

// Only an absolute value is taken, so an unset, empty or relative variable falls back to the home
// folder plus fallback: with XDG_DATA_HOME unset and home "/home/u" this gives
// "/home/u/.local/share". With no home folder the result is empty, which callers treat as not
// found.
std::string xdgFolder(const char* variable, const char* fallback) {
    const char* value = getenv(variable);
    if (value && value[0] == '/') return value;
    const std::string home = HomeFolder();
    return home.empty() ? std::string() : home + fallback;
}

// XDG_DESKTOP_DIR="$HOME/Desktop" (or an absolute path) from user-dirs.dirs.
std::string desktopFolder() {
    // The first XDG_DESKTOP_DIR line decides: "$HOME/Desktop" with home "/home/u" gives
    // "/home/u/Desktop". A relative value, no home folder for "$HOME", or a missing file all end
    // at home plus "/Desktop", or an empty string without a home folder.
    const std::string config = xdgFolder("XDG_CONFIG_HOME", "/.config");
    const std::string home = HomeFolder();
    if (!config.empty()) {
        std::ifstream in(config + "/user-dirs.dirs");
        std::string line;
        while (std::getline(in, line)) {
            const size_t start = line.find_first_not_of(" \t");
            // 16 is the length of "XDG_DESKTOP_DIR=".
            if (start == std::string::npos || line.compare(start, 16, "XDG_DESKTOP_DIR=") != 0) continue;
            std::string value = line.substr(start + 16);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
                value.pop_back();
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            // "$HOME" counts only as a whole path component, so "$HOMEDIR/x" is left as written
            // and then rejected as relative.
            if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/')) {
                if (home.empty()) break;
                value = home + value.substr(5);
            }
            if (!value.empty() && value[0] == '/') {
                while (value.size() > 1 && value.back() == '/') value.pop_back();
                return value;
            }
            break;
        }
    }
    return home.empty() ? std::string() : home + "/Desktop";
}

// mkdir -p; 0 or a Win32 code.
DWORD makeFolders(const std::string& path, unsigned mode) {
    // An existing path, file or folder, answers ERROR_ALREADY_EXISTS before anything is made.
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return ERROR_ALREADY_EXISTS;
    // Starting at 1 skips the leading slash: "/a/b" makes "/a", then "/a/b", passing over any part
    // that already exists.
    size_t pos = 1;
    for (;;) {
        const size_t slash = path.find('/', pos);
        const std::string part = path.substr(0, slash);
        if (!part.empty() && mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
            return errno == ENOENT ? ERROR_PATH_NOT_FOUND : Win32FromErrno(errno);
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
    // The final stat confirms the whole path now exists as a folder.
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    return ERROR_SUCCESS;
}

}  // namespace

HRESULT SHGetFolderPathW(void* /*owner*/, int csidl, HANDLE /*token*/, DWORD /*flags*/, LPWSTR path) {
    // The caller's buffer is emptied first, so a failure leaves an empty string.
    if (!path) return E_INVALIDARG;
    path[0] = 0;
    std::string folder;
    // The create flag is masked off to choose the folder and tested again below.
    switch (csidl & ~CSIDL_FLAG_CREATE) {
        case CSIDL_LOCAL_APPDATA:
            folder = xdgFolder("XDG_DATA_HOME", "/.local/share");
            break;
        case CSIDL_APPDATA:
            folder = xdgFolder("XDG_CONFIG_HOME", "/.config");
            break;
        case CSIDL_DESKTOP:
        case CSIDL_DESKTOPDIRECTORY:
            folder = desktopFolder();
            break;
        default:
            return E_INVALIDARG;
    }
    // An empty folder means no usable value and no home folder.
    if (folder.empty()) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const std::u16string wide = ToUtf16(folder);
    // The limit counts UTF-16 units and leaves room for the terminator in a MAX_PATH buffer.
    if (wide.size() >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (!(csidl & CSIDL_FLAG_CREATE)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        // Folders made here get mode 0700, private to the user.
        const DWORD made = makeFolders(folder, 0700);
        if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS) return HRESULT_FROM_WIN32(made);
        if (made == ERROR_ALREADY_EXISTS) return HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);  // a file in the way
    }
    wide.copy(path, wide.size());
    path[wide.size()] = 0;
    return S_OK;
}

BOOL SHGetSpecialFolderPathW(void* owner, LPWSTR path, int csidl, BOOL create) {
    // The BOOL becomes CSIDL_FLAG_CREATE; a failing HRESULT_FROM_WIN32 value such as 0x80070003
    // gives last error 3, any other failure ERROR_INVALID_PARAMETER.
    const HRESULT hr = SHGetFolderPathW(owner, csidl | (create ? CSIDL_FLAG_CREATE : 0), nullptr, 0, path);
    if (FAILED(hr)) {
        const uint32_t code = static_cast<uint32_t>(hr);
        SetLastError((code & 0xFFFF0000u) == 0x80070000u ? (code & 0xFFFF) : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

int SHCreateDirectoryExW(void* /*owner*/, LPCWSTR path, const SECURITY_ATTRIBUTES* security) {
    DWORD code;
    // The Win32 code itself is returned, 0 on success; an existing path returns and sets
    // ERROR_ALREADY_EXISTS, and a relative or empty path ERROR_BAD_PATHNAME.
    if (!path || !*path) {
        code = ERROR_BAD_PATHNAME;
    } else {
        std::string name = PathToUtf8(path);
        if (name[0] != '/') {
            code = ERROR_BAD_PATHNAME;
        } else {
            while (name.size() > 1 && name.back() == '/') name.pop_back();
            // Names of 4096 bytes or more are refused before any folder is made; the folders' mode
            // comes from FileModeFromSecurity over the given attributes.
            code = name.size() >= 4096
                       ? ERROR_FILENAME_EXCED_RANGE
                       : makeFolders(AbsolutePath(name), FileModeFromSecurity(security, 0777, true));
        }
    }
    if (code != ERROR_SUCCESS) SetLastError(code);
    return static_cast<int>(code);
}

HRESULT AssocQueryStringW(ASSOCF, ASSOCSTR, LPCWSTR, LPCWSTR, LPWSTR, DWORD*) {
    // Reports no association whatever is asked.
    return HRESULT_FROM_WIN32(ERROR_NO_ASSOCIATION);
}

namespace {

// The desktop's handler and its lock. Set from other areas, also while their static objects are made
// (the GUI area registers its handler so): made on first use, so that a handler set before this
// file's own static objects are made is not wiped out when they are.
struct OpenHandlerSlot {
    // Guards handler: it is copied out under the lock and called without it.
    std::mutex lock;
    // Empty until set; while empty every open fails with no association.
    ShellOpenHandler handler;
};

OpenHandlerSlot& openHandlerSlot() {
    static OpenHandlerSlot slot;
    return slot;
}

// Case-insensitive (ASCII) comparison of a verb with a lower-case name.
bool isVerb(LPCWSTR verb, const char16_t* name) {
    // Only the verb is lower-cased, so name must be lower-case; both must end together, so
    // "opened" does not match "open".
    size_t i = 0;
    for (; verb[i] && name[i]; ++i) {
        char16_t c = verb[i];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        if (c != name[i]) return false;
    }
    return verb[i] == 0 && name[i] == 0;
}

}  // namespace

void SetShellOpenHandler(ShellOpenHandler handler) {
    OpenHandlerSlot& slot = openHandlerSlot();
    std::lock_guard guard(slot.lock);
    slot.handler = std::move(handler);
}

// Returns a copy, so ShellExecuteW calls the handler without the lock held and a handler may
// replace itself.
ShellOpenHandler GetShellOpenHandler() {
    OpenHandlerSlot& slot = openHandlerSlot();
    std::lock_guard guard(slot.lock);
    return slot.handler;
}

HINSTANCE ShellExecuteW(void* /*owner*/, LPCWSTR verb, LPCWSTR file, LPCWSTR /*parameters*/,
                        LPCWSTR /*folder*/, int /*show*/) {
    // Sets the last error and hands back the SE_ERR code cast to an instance handle, as the
    // platform reports failures.
    auto result = [](int code, DWORD error) {
        SetLastError(error);
        return reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(code));
    };
    if (!file) return result(SE_ERR_FNF, ERROR_FILE_NOT_FOUND);
    // "runas" in any case is refused as access denied; a null or empty verb means open, and any
    // other verb has no association.
    if (verb && isVerb(verb, u"runas")) return result(SE_ERR_ACCESSDENIED, ERROR_NOT_SUPPORTED);
    if (verb && verb[0] && !isVerb(verb, u"open")) return result(SE_ERR_NOASSOC, ERROR_NO_ASSOCIATION);

    // Parameters, working folder and show mode are ignored; the file, made absolute, must exist by
    // stat.
    const std::string path = AbsolutePath(PathToUtf8(file));
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0) return result(SE_ERR_FNF, ERROR_FILE_NOT_FOUND);
    const ShellOpenHandler handler = GetShellOpenHandler();
    // A handler that returns false counts as no association.
    if (!handler || !handler(path)) return result(SE_ERR_NOASSOC, ERROR_NO_ASSOCIATION);
    // Any value above 32 means success; the platform's is 42 for a started handler.
    return reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(42));
}
