// The terminal's run-time binding to the message cipher library. Every call
// loads the library by absolute path from the home folder, looks up its export,
// calls it and unloads it again, so nothing of the library stays in the process
// between calls. Failures are shown through ulib::ShowMessage and reported by
// the codes below; the terminal stays usable after any of them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace ulib {

// Library file inside the home folder.
#ifdef _WIN32
inline constexpr char kSeedLibraryFile[] = "KSeed.dll";
#else
inline constexpr char kSeedLibraryFile[] = "libkseed.so";
#endif

// Absolute path of the cipher library: HomePath(kSeedLibraryFile).
std::string SeedLibraryPath();

// Binding error codes. SeedEncryptCall and SeedDecryptCall report them
// differently (see each function); both treat 0 or less as failure.
//
//   situation                     SeedEncryptCall  SeedDecryptCall  message
//   library cannot be loaded            -1              -1          "KSeed.dll Load Error"
//   loading raised an exception         -2              -1          "KSeed.dll Except Error"
//   export missing                      -3               0          "KSeed...() Function Load
//   Error" the call raised an exception        -4              -1          "KSeed...() Function
//   Except Error" the call returned              library result   library result  none

// Enciphers the first `length` bytes of `plain` (the CP949 bytes of a request
// body) with KSeedEncrypt. On a positive result n, `out` holds the n characters
// of Base64 text; on 0 or less `out` is left as it was. `length` is handed to
// the library unchanged (the library refuses negative lengths and lengths over
// 4096); bytes past the end of `plain` read as NUL, never past the buffer.
int SeedEncryptCall(std::string_view plain, int length, std::string& out);

// Deciphers the first `length` bytes of `text` (received Base64 text; it ends
// earlier at its first NUL) with KSeedDecrypt. On a positive result n, `out`
// holds the n plain bytes; on 0 or less `out` is left as it was.
int SeedDecryptCall(std::string_view text, int length, std::string& out);

// The seam over the operating system's dynamic loader: dlopen/dlsym/dlclose,
// or LoadLibraryW/GetProcAddress/FreeLibrary on Windows. Tests and the
// benchmark may install their own; a loader may throw to stand for a loading
// or lookup that raised an exception.
class LibraryLoader {
public:
    virtual ~LibraryLoader() = default;
    // Null when the library cannot be loaded.
    virtual void* Load(const std::string& path) = 0;
    // Null when the export is missing.
    virtual void* Symbol(void* library, const char* name) = 0;
    virtual void Unload(void* library) = 0;
};

// Installs a loader and returns the previous one; null restores the system loader.
std::unique_ptr<LibraryLoader> SetLibraryLoader(std::unique_ptr<LibraryLoader> loader);

} // namespace ulib
