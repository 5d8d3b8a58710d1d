/*
 * Keeps the day's log path and appends one CP949 line to it per call. OpenLogFile takes the date
 * from the clock once and fixes logFileName_. Each PutLog opens that file for appending, then
 * writes, flushes and closes it, taking its time stamp from the clock again, so lines after
 * midnight still go to the file named earlier.
 */
#include "LogFile.h"

#include "HomeFolder.h"
#include "uLib.h"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

namespace core {
namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

// Negative values count as 0 and longer numbers are kept whole: digits(7, 2) is "07" and
// digits(123, 2) is "123".
std::string digits(int value, int width) {
    std::string s = std::to_string(value < 0 ? 0 : value);
    if (static_cast<int>(s.size()) < width)
        s.insert(0, static_cast<std::size_t>(width) - s.size(), '0');
    return s;
}

} // namespace

LogFile::LogFile(Clock clock, std::string home)
    : clock_(std::move(clock)), home_(std::move(home)) {}

int LogFile::OpenLogFile() {
    const LocalTime now = clock_ ? clock_() : SystemClock();
    std::string folder = home_.empty() ? ulib::HomeFolder() : home_;
    folder += kSeparator;
    folder += "Log";
    std::error_code ec;
    fs::create_directory(folder, ec); // failures show up as lines that cannot be written
    folder += kSeparator;
    folder += digits(now.year, 4) + digits(now.month, 2);
    fs::create_directory(folder, ec);
    logFileName_ = folder + kSeparator + digits(now.day, 2) + ".log";
    PutLog(u"Open LogFile[" + ulib::FromUtf8(logFileName_) + u"]", u"Y");
    return 0;
}

void LogFile::PutLog(std::u16string_view aData, std::u16string_view aLogWrite) {
    if (logFileName_.empty())
        return;
    // Binary append keeps "\r\n" as written; the file is opened, and so created, even when
    // aLogWrite is not "Y".
    std::FILE* f = std::fopen(logFileName_.c_str(), "ab");
    if (!f)
        return;
    if (aLogWrite == u"Y") {
        std::u16string line;
        if (ulib::CopyBytes(aData, 1, 1) == u" ") {
            line = aData;
        } else {
            const LocalTime now = clock_ ? clock_() : SystemClock();
            const std::string time =
                digits(now.hour, 2) + digits(now.minute, 2) + digits(now.second, 2);
            line = u"[" + ulib::FromUtf8(time) + u"][" + std::u16string(aData) + u"] ";
        }
        const std::string bytes = ulib::ToCp949(line) + "\r\n";
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fflush(f);
    }
    std::fclose(f);
}

} // namespace core
