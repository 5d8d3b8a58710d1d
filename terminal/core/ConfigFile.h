// The configuration file "config.ini" of the home folder: a Windows-profile-style
// INI file in CP949 with one section "DATA". The terminal never creates it; it
// is installed with the program. Keys are read and written one at a time, and
// every other line of the file (comments, other sections, unknown keys, odd
// lines, spacing, line ends) stays byte for byte as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// Shown by a centre field when the file holds no value for it.
inline constexpr char16_t kRequiredPlaceholder[] = u"(필수)";
// Base address of the web portal when the file names none.
inline constexpr char16_t kDefaultHomepageUrl[] = u"https://portal.kestrin.example";

// What a load gives the window, one member per field it fills.
struct ConfigValues {
    // CheckBox1. When false the window also empties AdvLUEdit1 and Edit2.
    bool businessSave = false;
    // AdvLUEdit5; only loaded when businessSave. The window splits it into
    // Edit2/Edit3/Edit4 (characters 1-3, 4-5, 6-10).
    std::u16string businessNo;
    // cxTextEdit1 and edt_amt: a decimal integer of 1 to 5 digits; "0" when the
    // key is missing or holds anything else (an empty value included).
    std::u16string amount = u"0";
    std::int32_t presetAmount = 0; // PresetAmount: the integer value of `amount`
    // edt_merchant, edt_merchant_nm, edt_merchant_address, edt_merchant_call;
    // kRequiredPlaceholder when missing or empty.
    std::u16string merchant, merchantName, merchantAddress, merchantCall;
    std::u16string ip, port, termBillCnt; // edt_ip, edt_port, edt_term_bill_cnt
    std::u16string homepageUrl;           // HomepageUrl; kDefaultHomepageUrl when missing or empty
    // chkTopMost: top_most read as a number (0 false, any other true) or as
    // True/False in any letter case; anything else reads as false.
    bool topMost = false;
};

// What a save writes. For the login-reply save (MerchantInfoReady "Y") the
// centre members come from MerchantNo, MerchantName, MerchantAddress and
// MerchantCall; for the operator's save from the settings page's boxes as they
// show (placeholders included).
struct ConfigSave {
    std::u16string amount;      // cxTextEdit1
    std::u16string homepageUrl; // HomepageUrl
    std::u16string merchant, merchantName, merchantAddress, merchantCall;
    std::u16string ip, port, termBillCnt;
    bool businessSave = false; // CheckBox1; login-reply save only
    std::u16string businessNo; // Edit2 + Edit3 + Edit4; login-reply save only
    bool topMost = false;      // chkTopMost, written "-1" or "0"
};

// Results besides 0 (done).
inline constexpr int kConfigMissing = -1; // the file does not exist; the message was shown
inline constexpr int kConfigWriteRefused =
    -2; // a write failed; the error naming the file was shown

// HomePath("config.ini").
std::string ConfigFilePath();

// The message for a missing file: its path followed by " 이 존재하지 않습니다. 확인해주세요.".
std::u16string MissingConfigMessage(const std::string& path);

// LoadIniFile: 0 and `values` filled, or kConfigMissing (message shown,
// `values` untouched).
int LoadIniFile(ConfigValues& values);
int LoadIniFile(const std::string& path, ConfigValues& values);

// SaveIniFile: writes edt_amt and homepageUrl, then the login-reply save's keys
// when merchantInfoReady is "Y", else the operator's. Each key is written on its
// own through a temporary file in the same folder and a rename, so the file is
// whole after every key. A refused write ends the save there: keys before it
// stay written, its error naming the file is shown and kConfigWriteRefused
// returned (the save button then shows neither of its messages). A file
// without any write permission counts as refused. merchantInfoReady becomes
// "N" in every case.
int SaveIniFile(const ConfigSave& values, std::u16string& merchantInfoReady);
int SaveIniFile(const std::string& path, const ConfigSave& values,
                std::u16string& merchantInfoReady);

// The amount preset (btn_cng2Click): edt_amt as LoadIniFile reads it, for
// edt_amt and cxTextEdit1; PresetAmount is not changed. kConfigMissing with the
// message shown, `amount` untouched.
int ReadPresetAmount(std::u16string& amount);
int ReadPresetAmount(const std::string& path, std::u16string& amount);

// The file's text with the profile rules: sections "[name]", lines "key=value",
// names compared without regard to ASCII letter case, values trimmed of blanks
// and of one pair of enclosing quotes. The first matching key in any
// matching section counts (Read and Write alike). Values are CP949 bytes.
class ProfileText {
public:
    explicit ProfileText(std::string bytes = {});

    std::optional<std::string> Read(std::string_view section, std::string_view key) const;
    // Replaces the key's line, or adds it at the end of the section, or adds
    // the section at the end of the file. Line breaks in the value become
    // blanks and a NUL ends it, so a value can never add lines of its own.
    void Write(std::string_view section, std::string_view key, std::string_view value);

    const std::string& bytes() const { return bytes_; }

private:
    struct Line {
        std::size_t begin = 0;  // offset of the line in bytes_
        std::size_t length = 0; // without its line end
        std::size_t ending = 0; // 0, 1 ("\n") or 2 ("\r\n")
    };
    std::vector<Line> lines() const;

    std::string bytes_;
};

// The load's rules on a file's text; LoadIniFile is this on the file.
ConfigValues ConfigValuesFrom(const ProfileText& profile);

} // namespace core
