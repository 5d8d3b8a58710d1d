/*
 * Resolves the terminal's home folder from KESTRIN_HOME or the platform defaults, makes it
 * absolute and strips trailing separators; HomePath adds a name with the platform's separator.
 */
#include "HomeFolder.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

namespace ulib {
namespace {

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

std::string envValue(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string defaultHome() {
#ifdef _WIN32
    std::string base = envValue("LOCALAPPDATA");
    if (base.empty())
        base = envValue("USERPROFILE");
    return base + "\\kestrin";
#else
    std::string data = envValue("XDG_DATA_HOME");
    if (!data.empty())
        return data + "/kestrin";
    std::string home = envValue("HOME");
    if (home.empty()) {
        // When HOME is unset the password database supplies the home directory; if both are
        // missing the result starts at the root, as "/.local/share/kestrin".
        if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
            home = pw->pw_dir;
    }
    return home + "/.local/share/kestrin";
#endif
}

} // namespace

std::string HomeFolder() {
    std::string home = envValue("KESTRIN_HOME");
    if (home.empty())
        home = defaultHome();
    // The cipher library is loaded by absolute path, so a relative setting is
    // anchored at the working directory once, here.
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(home), ec);
    // If the path cannot be made absolute, the setting is kept as given.
    std::string s = ec ? home : p.string();
    // Strips every trailing separator, so "/data/k//" becomes "/data/k"; the size check keeps a
    // lone root "/".
    while (s.size() > 1 && (s.back() == '/' || s.back() == '\\'))
        s.pop_back();
    return s;
}

std::string HomePath(std::string_view name) {
    std::string s = HomeFolder();
    s += kSeparator;
    s += name;
    return s;
}

} // namespace ulib
