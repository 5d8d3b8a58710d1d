#include "LogFile.h"

#include "uLib.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "kestrin-log-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        home_ = tmpl;
    }
    void TearDown() override { fs::remove_all(home_); }

    core::LogFile log() {
        return core::LogFile([this] { return now_; }, home_.string());
    }
    static std::string read(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }
    fs::path dayFile() const { return home_ / "Log" / "202612" / "05.log"; }

    fs::path home_;
    core::LocalTime now_{2026, 12, 5, 9, 30, 15};
};

} // namespace

TEST_F(LogFileTest, OpenCreatesTheMonthFolderAndAppendsOnTheSameDay) {
    core::LogFile first = log();
    EXPECT_EQ(first.OpenLogFile(), 0);
    EXPECT_EQ(first.LogFileName(), dayFile().string());
    const std::string opened = "[093015][Open LogFile[" + dayFile().string() + "]] \r\n";
    EXPECT_EQ(read(dayFile()), opened);

    // A second start that day adds to the same file.
    now_.hour = 14;
    core::LogFile second = log();
    second.OpenLogFile();
    second.PutLog(u"Server Connected!!", u"Y");
    EXPECT_EQ(read(dayFile()), opened + "[143015][Open LogFile[" + dayFile().string() +
                                   "]] \r\n[143015][Server Connected!!] \r\n");
}

TEST_F(LogFileTest, LineFormatsAndBareLines) {
    struct {
        const char16_t* data;
        const char16_t* flag;
        const char* expected; // UTF-8 of the line written, without its CR LF; null: nothing
    } rows[] = {
        {u"Server Connected!!", u"Y", "[093015][Server Connected!!] "},
        {u" 0510 reply", u"Y", " 0510 reply"}, // a leading blank: bare
        {u"승인 거절", u"Y", "승인 거절"},     // a leading Hangul syllable: bare
        {u"A승인", u"Y", "[093015][A승인] "},
        {u"", u"Y", "[093015][] "},
        {u"not written", u"N", nullptr},
    };
    core::LogFile l = log();
    l.OpenLogFile();
    const std::size_t start = read(dayFile()).size();
    std::string expected;
    for (const auto& r : rows) {
        l.PutLog(r.data, r.flag);
        if (r.expected)
            expected += ulib::ToCp949(ulib::FromUtf8(r.expected)) + "\r\n";
    }
    EXPECT_EQ(read(dayFile()).substr(start), expected);
}

TEST_F(LogFileTest, KeepsTheFileNamedAtOpenPastMidnight) {
    now_ = {2026, 12, 31, 23, 59, 59};
    core::LogFile l = log();
    l.OpenLogFile();
    now_ = {2027, 1, 1, 0, 0, 1};
    l.PutLog(u"after midnight", u"Y");
    const fs::path file = home_ / "Log" / "202612" / "31.log";
    EXPECT_NE(read(file).find("[000001][after midnight] \r\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(home_ / "Log" / "202701"));
}

TEST_F(LogFileTest, UnwritableFolderIsSilent) {
    // "Log" taken by a plain file: no folder can be made below it, whoever runs the test.
    std::ofstream(home_ / "Log") << "x";
    core::LogFile l = log();
    EXPECT_EQ(l.OpenLogFile(), 0);
    l.PutLog(u"dropped", u"Y");
    EXPECT_EQ(read(home_ / "Log"), "x");

    // A home folder that does not exist: the Log folder is not made either.
    core::LogFile missing([this] { return now_; }, (home_ / "absent").string());
    EXPECT_EQ(missing.OpenLogFile(), 0);
    missing.PutLog(u"dropped", u"Y");
    EXPECT_FALSE(fs::exists(home_ / "absent"));

    // Before any OpenLogFile there is no file to write to.
    core::LogFile unopened = log();
    unopened.PutLog(u"dropped", u"Y");
    EXPECT_EQ(unopened.LogFileName(), "");
}
