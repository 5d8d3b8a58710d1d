// The home folder: everything the terminal keeps (config.ini, Log/, print2.txt,
// print.txt, the cipher library) lives in one folder. KESTRIN_HOME chooses it;
// otherwise $XDG_DATA_HOME/kestrin, else ~/.local/share/kestrin.
#pragma once

#include <string>
#include <string_view>

namespace ulib {

// Absolute path of the home folder, without a trailing separator.
std::string HomeFolder();
// Absolute path of a file or folder inside the home folder ("config.ini", "Log").
std::string HomePath(std::string_view name);

} // namespace ulib
