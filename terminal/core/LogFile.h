// The day's log: "Log/yyyymm/dd.log" in the home folder, CP949 text with CR LF
// line ends, one line per PutLog, the file opened and closed for every line so
// it is complete on disk after each call. Every failure is silent: a terminal
// without a log keeps working.
#pragma once

#include "Records.h" // Clock, LocalTime, SystemClock

#include <string>
#include <string_view>

namespace core {

class LogFile {
public:
    // `home` empty: the home folder at the time of OpenLogFile.
    explicit LogFile(Clock clock = SystemClock, std::string home = {});

    // Creates Log and its month folder if needed (one level each: the home
    // folder itself is expected to exist), names the day's file and writes the
    // line "Open LogFile[<name>]". Always 0.
    int OpenLogFile();

    // Appends "[hhnnss][aData] " (or aData unchanged when its first CP949 byte
    // is a blank or the first half of a double-byte character) to the file
    // named at the last OpenLogFile, also after midnight. Writes only when
    // aLogWrite is "Y". Before any OpenLogFile nothing is written.
    void PutLog(std::u16string_view aData, std::u16string_view aLogWrite);

    // LogFileName: the full path of the current file, empty before OpenLogFile.
    const std::string& LogFileName() const { return logFileName_; }

private:
    Clock clock_;
    std::string home_;
    std::string logFileName_;
};

} // namespace core
