#include "ConfigFile.h"

#include "HomeFolder.h"
#include "MessageSeam.h"
#include "uLib.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

// A general INI library would rewrite the whole file from its own model: line
// ends, blank lines, spacing and lines that are neither sections nor keys are
// not kept. The file is installed and edited by people, so it is edited here
// line by line instead, as the profile functions of the original platform do.

namespace core {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSection = "DATA";

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (isBlank(s.front()) || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (isBlank(s.back()) || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) {
            return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// One line of the file as the profile rules see it.
struct Parsed {
    enum Kind { Other, Section, Key } kind = Other;
    std::string_view name;  // section or key name
    std::string_view value; // key value, trimmed and unquoted
};

Parsed parse(std::string_view content) {
    Parsed p;
    std::string_view c = trim(content);
    if (!c.empty() && c.front() == '[') {
        c.remove_prefix(1);
        const std::size_t close = c.find(']');
        p.kind = Parsed::Section;
        p.name = trim(c.substr(0, close));
        return p;
    }
    const std::size_t eq = c.find('=');
    if (eq == std::string_view::npos)
        return p;
    p.name = trim(c.substr(0, eq));
    if (p.name.empty())
        return p;
    p.kind = Parsed::Key;
    std::string_view v = trim(c.substr(eq + 1));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    p.value = v;
    return p;
}

std::optional<std::string> readFile(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return std::nullopt;
    std::string bytes;
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes.append(chunk, n);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed)
        return std::nullopt;
    return bytes;
}

bool configExists(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Whether the operating system would let the file be written in place: a file
// without any write permission is read-only for everybody, the superuser
// included, as the read-only attribute is on the original platform.
bool writable(const fs::path& file) {
    std::error_code ec;
    const fs::perms p = fs::status(file, ec).permissions();
    if (ec)
        return false;
    if ((p & (fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write)) ==
        fs::perms::none)
        return false;
#ifndef _WIN32
    if (access(file.c_str(), W_OK) != 0)
        return false;
#endif
    return true;
}

// Replaces the file's content as a whole: a temporary file in the same folder,
// flushed to disk, then renamed over it. A failure at any step leaves the old
// file as it was.
bool replaceFile(const fs::path& file, const std::string& bytes) {
    std::error_code ec;
    fs::path target = fs::is_symlink(file, ec) ? fs::canonical(file, ec) : file;
    if (ec)
        return false;
    if (!writable(target))
        return false;
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string temp = (folder / (target.filename().string() + ".tmp-XXXXXX")).string();

#ifdef _WIN32
    static unsigned counter = 0;
    std::FILE* f = nullptr;
    // The terminal runs as a single instance, so a free name stays free.
    for (int attempt = 0; attempt < 100 && !f; ++attempt) {
        temp =
            (folder / (target.filename().string() + ".tmp-" + std::to_string(++counter))).string();
        if (!fs::exists(temp, ec))
            f = std::fopen(temp.c_str(), "wb");
    }
    if (!f)
        return false;
#else
    const int fd = mkstemp(temp.data());
    if (fd < 0)
        return false;
    struct stat st {};
    if (stat(target.c_str(), &st) == 0) {
        // Keep the file's permissions, and its owner when the superuser saves.
        (void)fchmod(fd, st.st_mode & 07777);
        if (geteuid() == 0)
            (void)fchown(fd, st.st_uid, st.st_gid);
    }
    std::FILE* f = fdopen(fd, "wb");
    if (!f) {
        close(fd);
        fs::remove(temp, ec);
        return false;
    }
#endif
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = std::fflush(f) == 0 && ok;
#ifndef _WIN32
    ok = ok && fsync(fileno(f)) == 0;
#endif
    ok = std::fclose(f) == 0 && ok;
    if (ok) {
        fs::rename(temp, target, ec);
        ok = !ec;
    }
    if (!ok)
        fs::remove(temp, ec);
    return ok;
}

// Writes one key the way the profile functions do: read, change, write back.
bool writeKey(const std::string& path, std::string_view key, std::u16string_view value) {
    const std::optional<std::string> bytes = readFile(path);
    if (!bytes)
        return false; // never rewrite a file that could not be read whole
    ProfileText profile(*bytes);
    profile.Write(kSection, key, ulib::ToCp949(value));
    return replaceFile(path, profile.bytes());
}

std::u16string readKey(const ProfileText& profile, std::string_view key,
                       std::u16string_view fallback) {
    const std::optional<std::string> v = profile.Read(kSection, key);
    return v ? ulib::FromCp949(*v) : std::u16string(fallback);
}

bool profileBool(std::u16string_view text) {
    std::u16string lower;
    for (char16_t c : text)
        lower += (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
    if (lower == u"true")
        return true;
    if (lower == u"false")
        return false;
    std::u16string_view digits = text;
    if (!digits.empty() && (digits.front() == u'-' || digits.front() == u'+'))
        digits.remove_prefix(1);
    if (!ulib::AllDigits(digits))
        return false;
    return digits.find_first_not_of(u'0') != std::u16string_view::npos;
}

// edt_amt as the load and the amount preset read it.
std::u16string presetAmountText(const ProfileText& profile) {
    const std::u16string amount = readKey(profile, "edt_amt", u"0");
    return ulib::AllDigits(amount) && amount.size() <= 5 ? amount : std::u16string(u"0");
}

ProfileText loadProfile(const std::string& path) {
    // An existing file that cannot be read gives every key its default, as
    // the profile functions do.
    return ProfileText(readFile(path).value_or(std::string()));
}

} // namespace

// ------------------------------------------------------------------ ProfileText

ProfileText::ProfileText(std::string bytes) : bytes_(std::move(bytes)) {}

std::vector<ProfileText::Line> ProfileText::lines() const {
    std::vector<Line> out;
    std::size_t pos = 0;
    while (pos < bytes_.size()) {
        const std::size_t nl = bytes_.find('\n', pos);
        Line l;
        l.begin = pos;
        if (nl == std::string::npos) {
            l.length = bytes_.size() - pos;
            pos = bytes_.size();
        } else {
            const bool cr = nl > pos && bytes_[nl - 1] == '\r';
            l.length = nl - pos - (cr ? 1 : 0);
            l.ending = cr ? 2 : 1;
            pos = nl + 1;
        }
        out.push_back(l);
    }
    return out;
}

std::optional<std::string> ProfileText::Read(std::string_view section, std::string_view key) const {
    bool inSection = false;
    for (const Line& l : lines()) {
        const Parsed p = parse(std::string_view(bytes_).substr(l.begin, l.length));
        if (p.kind == Parsed::Section)
            inSection = sameName(p.name, section);
        else if (inSection && p.kind == Parsed::Key && sameName(p.name, key))
            return std::string(p.value);
    }
    return std::nullopt;
}

void ProfileText::Write(std::string_view section, std::string_view key, std::string_view value) {
    std::string v(value.substr(0, value.find('\0')));
    for (char& c : v)
        if (c == '\r' || c == '\n')
            c = ' ';
    const std::string eol = bytes_.find("\r\n") != std::string::npos ? "\r\n"
                            : bytes_.find('\n') != std::string::npos ? "\n"
                                                                     : "\r\n";

    const std::vector<Line> ls = lines();
    bool inSection = false;
    int sections = 0;                  // matching sections seen so far
    const Line* lastOfFirst = nullptr; // last non-blank line of the first matching section
    for (const Line& l : ls) {
        const std::string_view content = std::string_view(bytes_).substr(l.begin, l.length);
        const Parsed p = parse(content);
        if (p.kind == Parsed::Section) {
            inSection = sameName(p.name, section);
            if (inSection && ++sections == 1)
                lastOfFirst = &l;
            continue;
        }
        if (!inSection)
            continue;
        if (p.kind == Parsed::Key && sameName(p.name, key)) {
            // The key keeps its spelling; the rest of the line is the new value.
            bytes_.replace(l.begin, l.length, std::string(p.name) + "=" + v);
            return;
        }
        if (sections == 1 && !trim(content).empty())
            lastOfFirst = &l;
    }

    const std::string entry = std::string(key) + "=" + v;
    if (lastOfFirst) {
        const std::size_t at = lastOfFirst->begin + lastOfFirst->length + lastOfFirst->ending;
        if (lastOfFirst->ending == 0)
            bytes_.insert(at, eol + entry); // the file ended without a line end: keep it so
        else
            bytes_.insert(at, entry + eol);
        return;
    }
    if (!bytes_.empty() && bytes_.back() != '\n')
        bytes_ += eol;
    bytes_ += "[" + std::string(section) + "]" + eol + entry + eol;
}

// ---------------------------------------------------------------- the file

std::string ConfigFilePath() {
    return ulib::HomePath("config.ini");
}

std::u16string MissingConfigMessage(const std::string& path) {
    return ulib::FromUtf8(path) + u" 이 존재하지 않습니다. 확인해주세요.";
}

ConfigValues ConfigValuesFrom(const ProfileText& profile) {
    ConfigValues v;
    v.businessSave = readKey(profile, "business_save", u"") == u"Y";
    if (v.businessSave)
        v.businessNo = readKey(profile, "business_no", u"");
    v.amount = presetAmountText(profile);
    v.presetAmount = std::stoi(ulib::ToUtf8(v.amount));
    auto centre = [&](std::string_view key) {
        std::u16string s = readKey(profile, key, u"");
        return s.empty() ? std::u16string(kRequiredPlaceholder) : s;
    };
    v.merchant = centre("merchant");
    v.merchantName = centre("merchant_nm");
    v.merchantAddress = centre("merchant_address");
    v.merchantCall = centre("merchant_call");
    v.ip = readKey(profile, "ip", u"");
    v.port = readKey(profile, "port", u"");
    v.termBillCnt = readKey(profile, "term_bill_cnt", u"");
    v.homepageUrl = readKey(profile, "homepageUrl", u"");
    if (v.homepageUrl.empty())
        v.homepageUrl = kDefaultHomepageUrl;
    v.topMost = profileBool(readKey(profile, "top_most", u"0"));
    return v;
}

int LoadIniFile(ConfigValues& values) {
    return LoadIniFile(ConfigFilePath(), values);
}

int LoadIniFile(const std::string& path, ConfigValues& values) {
    if (!configExists(path)) {
        ulib::ShowMessage(MissingConfigMessage(path));
        return kConfigMissing;
    }
    values = ConfigValuesFrom(loadProfile(path));
    return 0;
}

int SaveIniFile(const ConfigSave& values, std::u16string& merchantInfoReady) {
    return SaveIniFile(ConfigFilePath(), values, merchantInfoReady);
}

int SaveIniFile(const std::string& path, const ConfigSave& values,
                std::u16string& merchantInfoReady) {
    const bool loginReply = merchantInfoReady == u"Y";
    // Reset whatever happens next, so a failed save never turns the operator's
    // next save into a login-reply save.
    merchantInfoReady = u"N";
    if (!configExists(path)) {
        ulib::ShowMessage(MissingConfigMessage(path));
        return kConfigMissing;
    }

    const std::u16string topMost = values.topMost ? u"-1" : u"0";
    struct Entry {
        std::string_view key;
        const std::u16string& value;
    };
    std::vector<Entry> entries{{"edt_amt", values.amount},
                               {"homepageUrl", values.homepageUrl},
                               {"merchant", values.merchant},
                               {"ip", values.ip},
                               {"port", values.port},
                               {"merchant_nm", values.merchantName},
                               {"merchant_address", values.merchantAddress},
                               {"merchant_call", values.merchantCall},
                               {"term_bill_cnt", values.termBillCnt}};
    const std::u16string businessSave = values.businessSave ? u"Y" : u"N";
    if (loginReply) {
        entries.push_back({"business_save", businessSave});
        entries.push_back({"business_no", values.businessNo});
    }
    entries.push_back({"top_most", topMost});

    for (const Entry& e : entries) {
        if (!writeKey(path, e.key, e.value)) {
            ulib::ShowMessage(u"Cannot write to " + ulib::FromUtf8(path));
            return kConfigWriteRefused;
        }
    }
    return 0;
}

int ReadPresetAmount(std::u16string& amount) {
    return ReadPresetAmount(ConfigFilePath(), amount);
}

int ReadPresetAmount(const std::string& path, std::u16string& amount) {
    if (!configExists(path)) {
        ulib::ShowMessage(MissingConfigMessage(path));
        return kConfigMissing;
    }
    amount = presetAmountText(loadProfile(path));
    return 0;
}

} // namespace core
