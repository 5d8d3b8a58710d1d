/*
 * Checks how config.ini in a private temporary home folder is read by LoadIniFile,
 * ReadPresetAmount and ProfileText, and rewritten by SaveIniFile. Each case writes raw bytes with
 * writeConfig, calls the core functions, then compares the values, the file's exact bytes and the
 * messages the recorder caught. A save edits only its own keys inside the [DATA] section and keeps
 * every other line as it was. The `ready` argument is "Y" for the login-reply save, which also
 * writes business_save and business_no; every case here leaves it at "N" after the call.
 */
#include "ConfigFile.h"

#include "MessageSeam.h"
#include "TempHome.h"
#include "uLib.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace fs = std::filesystem;
using core::ConfigSave;
using core::ConfigValues;

namespace {

// CP949 bytes of a UTF-8 source text.
std::string cp949(const char* utf8) {
    // The values hold UTF-16 text, but the file stores Hangul in CP949, so expected file bytes are
    // built through this conversion.
    return ulib::ToCp949(ulib::FromUtf8(utf8));
}

// A home folder of its own with config.ini in it, and the messages recorded.
class ConfigFileTest : public ::testing::Test {
protected:
    // The tempHome_ member is built before SetUp runs, and folderEntries expects config.ini inside
    // home_, so the path returned here lies in the temporary home.
    void SetUp() override { path_ = core::ConfigFilePath(); }

    // Binary mode keeps CR LF and bare LF exactly as given, because the line-end style of the file
    // decides what a save writes.
    void writeConfig(const std::string& bytes) { std::ofstream(path_, std::ios::binary) << bytes; }
    // Reads back in binary so the line ends can be compared byte for byte.
    std::string config() const {
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }
    // A non-zero return only records a failure; the values are still returned so the calling case
    // can go on.
    ConfigValues load() {
        ConfigValues v;
        EXPECT_EQ(core::LoadIniFile(v), 0);
        return v;
    }
    // Only config.ini may be left in the folder: no temporary files.
    std::vector<std::string> folderEntries() const {
        // A save must leave no temporary or backup file next to config.ini, which this listing
        // lets a case check.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(home_))
            names.push_back(e.path().filename().string());
        return names;
    }

    // Every field gets a value that differs from the loader's defaults, and businessSave is true,
    // so the keys a save writes can be told apart in the file.
    static ConfigSave sample() {
        ConfigSave s;
        s.amount = u"15000";
        s.homepageUrl = u"https://portal.test";
        s.merchant = u"M0001";
        s.merchantName = u"행복지역아동센터";
        s.merchantAddress = u"서울 중구 1";
        s.merchantCall = u"02-123-4567";
        s.ip = u"10.0.0.9";
        s.port = u"9100";
        s.termBillCnt = u"2";
        s.businessSave = true;
        s.businessNo = u"1234567890";
        s.topMost = true;
        return s;
    }

    // Members are built in declaration order: home_ reads tempHome_ after it exists, and shown_
    // refers into recorder_.
    testsupport::TempHome tempHome_{"kestrin-config"};
    testsupport::MessageRecorder recorder_;
    const fs::path home_ = tempHome_.path();
    std::vector<std::u16string>& shown_ = recorder_.shown;
    std::string path_;
};

} // namespace

// With no file, each of the three calls returns -1, leaves its output as it was (the save still
// resets ready to "N"), and shows the same message once. None of them creates the file.
TEST_F(ConfigFileTest, MissingFileIsReportedAndNeverCreated) {
    const std::u16string message = ulib::FromUtf8(path_) + u" 이 존재하지 않습니다. 확인해주세요.";
    ConfigValues v;
    v.ip = u"untouched";
    EXPECT_EQ(core::LoadIniFile(v), -1);
    EXPECT_EQ(v.ip, u"untouched");

    std::u16string ready = u"Y";
    EXPECT_EQ(core::SaveIniFile(sample(), ready), -1);
    EXPECT_EQ(ready, u"N");

    std::u16string amount = u"untouched";
    EXPECT_EQ(core::ReadPresetAmount(amount), -1);
    EXPECT_EQ(amount, u"untouched");

    EXPECT_EQ(shown_, (std::vector<std::u16string>{message, message, message}));
    EXPECT_FALSE(fs::exists(path_));
}

// Missing keys take their defaults: "(필수)" for the four centre fields, "0" and 0 for the amount,
// false flags, an empty bill count and the default homepage. No message is shown.
TEST_F(ConfigFileTest, FileWithOnlyIpAndPort) {
    writeConfig("[DATA]\r\nip=10.1.2.3\r\nport=9100\r\n");
    const ConfigValues v = load();
    EXPECT_EQ(v.ip, u"10.1.2.3");
    EXPECT_EQ(v.port, u"9100");
    for (const std::u16string* centre :
         {&v.merchant, &v.merchantName, &v.merchantAddress, &v.merchantCall})
        EXPECT_EQ(*centre, u"(필수)");
    EXPECT_EQ(v.amount, u"0");
    EXPECT_EQ(v.presetAmount, 0);
    EXPECT_FALSE(v.topMost);
    EXPECT_FALSE(v.businessSave);
    EXPECT_EQ(v.termBillCnt, u"");
    EXPECT_EQ(v.homepageUrl, core::kDefaultHomepageUrl);
    EXPECT_TRUE(shown_.empty());
}

// business_no is read only when business_save is "Y"; with "N" or no line at all, the number
// present in the file is dropped.
TEST_F(ConfigFileTest, BusinessNumberOnlyWhenSaved) {
    struct {
        const char* save;
        bool expected;
    } rows[] = {{"business_save=Y\r\n", true}, {"business_save=N\r\n", false}, {"", false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.save);
        writeConfig(std::string("[DATA]\r\n") + r.save + "business_no=1234567890\r\n");
        const ConfigValues v = load();
        EXPECT_EQ(v.businessSave, r.expected);
        EXPECT_EQ(v.businessNo, r.expected ? u"1234567890" : u"");
    }
}

// top_most is true for 1, -1 or any casing of true, with blanks trimmed. Anything else, including
// "1x", is false. An amount is trimmed and kept only as plain digits: 15000 is kept, while 123456,
// -5, 12a and an empty value all give "0".
TEST_F(ConfigFileTest, TopMostAndAmountAsRead) {
    struct {
        const char* topMost;
        bool expected;
    } tops[] = {{"1", true},  {"-1", true},     {"true", true}, {"TRUE", true}, {" -1 ", true},
                {"0", false}, {"False", false}, {"", false},    {"yes", false}, {"1x", false}};
    for (const auto& t : tops) {
        SCOPED_TRACE(t.topMost);
        writeConfig(std::string("[DATA]\r\ntop_most=") + t.topMost + "\r\n");
        EXPECT_EQ(load().topMost, t.expected);
    }
    struct {
        const char* line;
        const char16_t* text;
        int value;
    } amounts[] = {{"edt_amt=15000\r\n", u"15000", 15000},
                   {"edt_amt= 500 \r\n", u"500", 500},
                   {"", u"0", 0},
                   {"edt_amt=\r\n", u"0", 0},
                   {"edt_amt=12a\r\n", u"0", 0},
                   {"edt_amt=123456\r\n", u"0", 0},
                   {"edt_amt=-5\r\n", u"0", 0}};
    for (const auto& a : amounts) {
        SCOPED_TRACE(a.line);
        writeConfig(std::string("[DATA]\r\n") + a.line);
        const ConfigValues v = load();
        EXPECT_EQ(v.amount, a.text);
        EXPECT_EQ(v.presetAmount, a.value);
        std::u16string preset;
        EXPECT_EQ(core::ReadPresetAmount(preset), 0);
        EXPECT_EQ(preset, a.text);
    }
}

// The section and key names match in any casing. A key found is rewritten as key=value in its own
// spelling (IP, Port), with blanks dropped. Odd lines, unknown keys and the ip in [Other] stay as
// they are. Keys not yet present are added after the section's last key, before its blank line.
TEST_F(ConfigFileTest, SaveChangesOnlyItsKeysAndKeepsEverythingElse) {
    writeConfig("; installed by the centre\r\n"
                "[Other]\r\nip=1.1.1.1\r\n\r\n"
                "[data]\r\n"
                "IP = 10.0.0.1   \r\n"
                "odd line without equals\r\n"
                "  Port=9000\r\n"
                "top_most=true\r\n"
                "unknown_key=kept ; as it is\r\n"
                "\r\n"
                "[Last]\r\nx=1");
    const ConfigValues before = load();
    EXPECT_EQ(before.ip, u"10.0.0.1");
    EXPECT_EQ(before.port, u"9000");
    EXPECT_TRUE(before.topMost);

    ConfigSave s = sample();
    // "N" is the operator's save, which leaves business_save and business_no out.
    std::u16string ready = u"N"; // the operator's save
    EXPECT_EQ(core::SaveIniFile(s, ready), 0);
    EXPECT_EQ(ready, u"N");
    EXPECT_EQ(config(), "; installed by the centre\r\n"
                        "[Other]\r\nip=1.1.1.1\r\n\r\n"
                        "[data]\r\n"
                        "IP=10.0.0.9\r\n"
                        "odd line without equals\r\n"
                        "Port=9100\r\n"
                        "top_most=-1\r\n"
                        "unknown_key=kept ; as it is\r\n"
                        "edt_amt=15000\r\n"
                        "homepageUrl=https://portal.test\r\n"
                        "merchant=M0001\r\n" +
                            cp949("merchant_nm=행복지역아동센터\r\n"
                                  "merchant_address=서울 중구 1\r\n") +
                            "merchant_call=02-123-4567\r\n"
                            "term_bill_cnt=2\r\n"
                            "\r\n"
                            "[Last]\r\nx=1");
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"config.ini"});

    const ConfigValues after = load();
    EXPECT_EQ(after.merchantName, u"행복지역아동센터");
    EXPECT_EQ(after.presetAmount, 15000);
    EXPECT_FALSE(after.businessSave); // only the login-reply save writes it
}

// New keys are appended in the save's own order: edt_amt, homepageUrl, merchant, ip, port, the
// three merchant texts, term_bill_cnt, then the business keys when ready is "Y", and top_most
// last. A false topMost is written as 0.
TEST_F(ConfigFileTest, TheTwoSavesWriteTheirKeysInOrder) {
    ConfigSave s = sample();
    s.topMost = false;
    const std::string common =
        "edt_amt=15000\nhomepageUrl=https://portal.test\nmerchant=M0001\n"
        "ip=10.0.0.9\nport=9100\n" +
        cp949("merchant_nm=행복지역아동센터\nmerchant_address=서울 중구 1\n") +
        "merchant_call=02-123-4567\nterm_bill_cnt=2\n";
    // A file with LF line ends gets LF lines; new keys go in the order written.
    writeConfig("[DATA]\n");
    std::u16string ready = u"Y";
    EXPECT_EQ(core::SaveIniFile(s, ready), 0);
    EXPECT_EQ(ready, u"N");
    EXPECT_EQ(config(),
              "[DATA]\n" + common + "business_save=Y\nbusiness_no=1234567890\ntop_most=0\n");

    // The first save left ready at "N", so this second save writes no business keys.
    writeConfig("[DATA]\n");
    EXPECT_EQ(core::SaveIniFile(s, ready), 0);
    EXPECT_EQ(config(), "[DATA]\n" + common + "top_most=0\n");

    // No section yet: it is added at the end.
    writeConfig("; only a comment");
    s.businessSave = false;
    ready = u"Y";
    EXPECT_EQ(core::SaveIniFile(s, ready), 0);
    EXPECT_EQ(
        config(), "; only a comment\r\n[DATA]\r\n" + [&] {
            std::string crlf;
            for (char c : common + "business_save=N\nbusiness_no=1234567890\ntop_most=0\n")
                crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
            return crlf;
        }());
    EXPECT_TRUE(shown_.empty());
}

// A load that finds empty or missing centre keys gives "(필수)", and saving those values back writes
// "(필수)" into the file. The existing empty keys are replaced in place.
TEST_F(ConfigFileTest, OperatorsSaveWritesThePlaceholdersItShows) {
    writeConfig("[DATA]\r\nmerchant=\r\nmerchant_nm=\r\nip=10.1.2.3\r\nport=9100\r\n");
    const ConfigValues v = load();
    ConfigSave s;
    s.amount = v.amount;
    s.homepageUrl = v.homepageUrl;
    s.merchant = v.merchant;
    s.merchantName = v.merchantName;
    s.merchantAddress = v.merchantAddress;
    s.merchantCall = v.merchantCall;
    s.ip = v.ip;
    s.port = v.port;
    s.termBillCnt = v.termBillCnt;
    s.topMost = v.topMost;
    std::u16string ready = u"N";
    EXPECT_EQ(core::SaveIniFile(s, ready), 0);
    const std::string p = cp949("(필수)");
    EXPECT_EQ(config(), "[DATA]\r\nmerchant=" + p + "\r\nmerchant_nm=" + p +
                            "\r\nip=10.1.2.3\r\nport=9100\r\nedt_amt=0\r\nhomepageUrl=" +
                            ulib::ToUtf8(core::kDefaultHomepageUrl) + "\r\nmerchant_address=" + p +
                            "\r\nmerchant_call=" + p + "\r\nterm_bill_cnt=\r\ntop_most=0\r\n");
}

// The CR and LF in a value each become a blank, so a server-supplied name cannot add a line of its
// own: ip keeps 10.0.0.1.
TEST_F(ConfigFileTest, ValueCannotAddLinesOfItsOwn) {
    writeConfig("[DATA]\r\nip=10.0.0.1\r\n");
    ConfigSave s = sample();
    s.merchantName = u"센터\r\nip=6.6.6.6";
    s.ip = u"10.0.0.1";
    std::u16string ready = u"Y"; // the name comes from the server's reply
    EXPECT_EQ(core::SaveIniFile(s, ready), 0);
    const ConfigValues v = load();
    EXPECT_EQ(v.ip, u"10.0.0.1");
    EXPECT_EQ(v.merchantName, u"센터  ip=6.6.6.6");
}

// When the file cannot be opened for writing, the save returns kConfigWriteRefused, resets ready,
// and shows "Cannot write to" with the path. The bytes stay unchanged and no temporary file is
// left.
TEST_F(ConfigFileTest, ReadOnlyFileRefusesTheSaveUntouched) {
    const std::string original = "[DATA]\r\nip=10.0.0.1\r\n";
    writeConfig(original);
    // A file without write permission is read-only for the superuser too.
    fs::permissions(path_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    std::u16string ready = u"Y";
    EXPECT_EQ(core::SaveIniFile(sample(), ready), core::kConfigWriteRefused);
    EXPECT_EQ(ready, u"N");
    EXPECT_EQ(shown_, std::vector<std::u16string>{u"Cannot write to " + ulib::FromUtf8(path_)});
    EXPECT_EQ(config(), original);
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"config.ini"});
}

// Only 16 bytes of growth are allowed. edt_amt and homepageUrl change without growing the file and
// so are kept, while the 300-character merchant would pass the limit and so keeps "m". Keys are
// written in place, one after another.
TEST_F(ConfigFileTest, WriteRefusedMidSaveKeepsTheKeysBeforeIt) {
    // The system refuses to let the file grow past a size limit (the superuser
    // included), so the long centre name is the first key that cannot be written.
    const std::string original = "[DATA]\r\nedt_amt=0\r\nhomepageUrl=h\r\nmerchant=m\r\n";
    writeConfig(original);
    ConfigSave s;
    s.amount = u"5";
    s.homepageUrl = u"p";
    s.merchant = std::u16string(300, u'x');

    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // With SIGXFSZ ignored, passing the limit makes the write fail instead of ending the process.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = original.size() + 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::u16string ready = u"N";
    const int rc = core::SaveIniFile(s, ready);
    // The old limit and handler come back before any check, so a failed check cannot leave the
    // limit on for later cases.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(rc, core::kConfigWriteRefused);
    EXPECT_EQ(config(), "[DATA]\r\nedt_amt=5\r\nhomepageUrl=p\r\nmerchant=m\r\n");
    EXPECT_EQ(shown_, std::vector<std::u16string>{u"Cannot write to " + ulib::FromUtf8(path_)});
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"config.ini"});
}

// Lines before the first section are not read. The section and key names are trimmed and match in
// any casing, and quotes around a value are removed. The first of two equal keys wins. A section
// name that appears again is still searched, and the CR before LF is dropped. An empty key is
// never found.
TEST(ProfileText, ReadsByTheProfileRules) {
    const core::ProfileText p("x=outside\n[ Data ]\n  Key = \"quoted value\" \nkey=second\n"
                              "empty=\n=novalue\n[other]\nkey=no\n[DATA]\nlate=1\r\n");
    EXPECT_EQ(p.Read("DATA", "KEY"), "quoted value");
    EXPECT_EQ(p.Read("data", "empty"), "");
    EXPECT_EQ(p.Read("DATA", "late"), "1");
    EXPECT_EQ(p.Read("DATA", "x"), std::nullopt);
    EXPECT_EQ(p.Read("DATA", ""), std::nullopt);
    EXPECT_EQ(p.Read("other", "key"), "no");
}
