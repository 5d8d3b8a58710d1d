/*
 * Calls the cipher library's encrypt and decrypt exports, loading the library from the home folder
 * and unloading it on every call through a replaceable loader. Both directions share call(), which
 * a Direction table drives with the export name and the message and return code for each failure.
 * Input is copied into a zero-padded area and the result read from a fixed area of 4096 bytes plus
 * a NUL. SetLibraryLoader swaps the loader under a lock; without one, loader() uses the system
 * loader.
 */
#include "SeedBinding.h"

#include "HomeFolder.h"
#include "MessageSeam.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#ifdef _WIN32
#include "uLib.h"
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace ulib {
namespace {

// The exports use the 32-bit Windows API calling convention there.
#if defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
#define KSEED_BINDING_CALL __stdcall
#else
#define KSEED_BINDING_CALL
#endif

// The exports' exact types: plain bytes are unsigned, Base64 text is char.
using EncryptExport = std::int32_t(KSEED_BINDING_CALL*)(const unsigned char* plain,
                                                        std::int32_t length, char* text);
using DecryptExport = std::int32_t(KSEED_BINDING_CALL*)(const char* text, std::int32_t length,
                                                        unsigned char* plain);

// 4096 bytes always hold either export's result; one more for its NUL.
constexpr std::size_t kResultArea = 4096 + 1;
// The exports refuse any length above 4096 before reading, so a longer input
// area is never read.
constexpr int kLargestLength = 4096;

class SystemLoader final : public LibraryLoader {
public:
    void* Load(const std::string& path) override {
#ifdef _WIN32
        const std::u16string wide = FromUtf8(path);
        HMODULE h = LoadLibraryW(reinterpret_cast<const wchar_t*>(wide.c_str()));
        // A handle of 32 or less is an error code, not a module.
        if (reinterpret_cast<std::uintptr_t>(h) <= 32)
            return nullptr;
        return reinterpret_cast<void*>(h);
#else
        // RTLD_NOW resolves every symbol at load time, so a library with unmet dependencies fails
        // here rather than in the call; RTLD_LOCAL keeps its symbols from other libraries.
        return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
    }
    void* Symbol(void* library, const char* name) override {
#ifdef _WIN32
        FARPROC p = GetProcAddress(reinterpret_cast<HMODULE>(library), name);
        void* sym = nullptr;
        static_assert(sizeof(p) == sizeof(sym));
        // Copies the bytes because a direct cast between function and object pointers is not
        // portable C++.
        std::memcpy(&sym, &p, sizeof(sym));
        return sym;
#else
        return dlsym(library, name);
#endif
    }
    void Unload(void* library) override {
#ifdef _WIN32
        FreeLibrary(reinterpret_cast<HMODULE>(library));
#else
        dlclose(library);
#endif
    }
};

std::mutex& loaderLock() {
    static std::mutex m;
    return m;
}

std::unique_ptr<LibraryLoader>& installedLoader() {
    static std::unique_ptr<LibraryLoader> loader;
    return loader;
}

// The installed loader is returned if there is one, otherwise the process-wide system loader.
LibraryLoader& loader() {
    static SystemLoader system;
    std::lock_guard<std::mutex> lock(loaderLock());
    LibraryLoader* l = installedLoader().get();
    return l ? *l : system;
}

int invokeEncrypt(void* sym, char* in, int length, char* out) {
    EncryptExport fn = nullptr;
    static_assert(sizeof(fn) == sizeof(sym));
    std::memcpy(&fn, &sym, sizeof(fn));
    // The input area is char, but the encrypt export reads plain bytes as unsigned char.
    return fn(reinterpret_cast<const unsigned char*>(in), length, out);
}

int invokeDecrypt(void* sym, char* in, int length, char* out) {
    DecryptExport fn = nullptr;
    static_assert(sizeof(fn) == sizeof(sym));
    std::memcpy(&fn, &sym, sizeof(fn));
    return fn(in, length, reinterpret_cast<unsigned char*>(out));
}

// Per direction: how to call the export, its name, the message for each failure, and the value
// call() returns for it.
struct Direction {
    int (*invoke)(void* sym, char* in, int length, char* out);
    const char* exportName;
    const char16_t* loadError;
    const char16_t* loadExcept;
    const char16_t* functionLoadError;
    const char16_t* functionExcept;
    int codeLoadError;
    int codeLoadExcept;
    int codeMissing;
    int codeCallExcept;
};

// Encrypt failures return distinct codes: -1 load failed, -2 load threw, -3 export missing, -4
// export threw.
const Direction kEncrypt{invokeEncrypt,
                         "KSeedEncrypt",
                         u"KSeed.dll Load Error",
                         u"KSeed.dll Except Error",
                         u"KSeedEncrypt() Function Load Error",
                         u"KSeedEncrypt() Function Except Error",
                         -1,
                         -2,
                         -3,
                         -4};
// Decrypt returns -1 for every failure except a missing export, which returns 0.
const Direction kDecrypt{invokeDecrypt,
                         "KSeedDecrypt",
                         u"KSeed.dll Load Error",
                         u"KSeed.dll Except Error",
                         u"KSeedDecrypt() Function Load Error",
                         u"KSeedDecrypt() Function Except Error",
                         -1,
                         -1,
                         0,
                         -1};

// Load, find the export, call it, unload, then report: the message for any failure is shown only
// after the library has been unloaded.
int call(const Direction& d, std::string_view input, int length, std::string& out) {
    LibraryLoader& l = loader();

    void* library = nullptr;
    try {
        library = l.Load(SeedLibraryPath());
    } catch (...) {
        ShowMessage(d.loadExcept);
        return d.codeLoadExcept;
    }
    if (!library) {
        ShowMessage(d.loadError);
        return d.codeLoadError;
    }

    // The input area is zero-filled past the caller's bytes, so a length that
    // claims more than was given reads NULs instead of foreign memory.
    const std::size_t given = input.size();
    // The clamp only sizes the area: "abc" with length 10 gives an area of 11 bytes with NULs from
    // offset 3; a negative length counts as 0; the export still receives the caller's length.
    const std::size_t claimed = static_cast<std::size_t>(std::clamp(length, 0, kLargestLength));
    // The extra byte keeps a NUL after the longest of the given and claimed lengths.
    std::vector<char> in(std::max(given, claimed) + 1, '\0');
    if (given > 0)
        std::memcpy(in.data(), input.data(), given);
    std::vector<char> result(kResultArea, '\0');

    int rc = 0;
    bool missing = false;
    bool raised = false;
    try {
        void* sym = l.Symbol(library, d.exportName);
        if (!sym) {
            missing = true;
        } else {
            rc = d.invoke(sym, in.data(), length, result.data());
        }
    } catch (...) {
        // Only C++ exceptions are caught here; the export's result is then ignored.
        raised = true;
    }
    try {
        l.Unload(library);
    } catch (...) {
        // Nothing of the library is used after this point either way.
    }

    if (missing) {
        ShowMessage(d.functionLoadError);
        return d.codeMissing;
    }
    if (raised) {
        ShowMessage(d.functionExcept);
        return d.codeCallExcept;
    }
    // Only a positive result is copied, capped at 4096 bytes; a zero or negative result leaves out
    // as it was.
    if (rc > 0)
        out.assign(result.data(), std::min(static_cast<std::size_t>(rc), result.size() - 1));
    return rc;
}

} // namespace

std::string SeedLibraryPath() {
    return HomePath(kSeedLibraryFile);
}

int SeedEncryptCall(std::string_view plain, int length, std::string& out) {
    return call(kEncrypt, plain, length, out);
}

int SeedDecryptCall(std::string_view text, int length, std::string& out) {
    return call(kDecrypt, text, length, out);
}

// Returns the previous loader; installing nullptr puts the system loader back in use.
std::unique_ptr<LibraryLoader> SetLibraryLoader(std::unique_ptr<LibraryLoader> replacement) {
    std::lock_guard<std::mutex> lock(loaderLock());
    return std::exchange(installedLoader(), std::move(replacement));
}

} // namespace ulib
