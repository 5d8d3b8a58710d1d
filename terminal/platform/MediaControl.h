// Media control command strings, the way the terminal plays its sound files:
//   close song
//   open "ok.wav" alias song
//   status song length          (answer: the length in milliseconds)
//   play song from 0            (returns at once; the sound plays on)
// The real seam interprets these over Qt Multimedia (WAV files only) and stays
// silent where no audio output exists. "stop <alias>", "status <alias> mode" and
// "close all" are understood as well. Results are 0 on success or one of the MciError codes.
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <memory>

namespace platform {

enum MciError : int {
    MciOk = 0,
    MciUnrecognizedCommand = 261, // verb not one of open/close/status/play
    MciInvalidDeviceName = 263,   // alias not open
    MciMissingParameter = 273,    // e.g. "open" without a file, "status" without an item
    MciFileNotFound = 275,
    MciInvalidFile = 276,    // exists but cannot be read as a sound
    MciBadItem = 278,        // status item or play argument not understood
    MciDuplicateAlias = 289, // open under an alias that is already open
};

class MediaControlSeam {
public:
    using Seam = MediaControlSeam;
    virtual ~MediaControlSeam() = default;
    // `answer` (may be null) receives at most answerLength - 1 characters.
    virtual int sendString(const QString& command, QString* answer, int answerLength) = 0;

    static MediaControlSeam& current();
    static MediaControlSeam* install(MediaControlSeam* seam);
};

int MciSendString(const QString& command, QString* answer = nullptr, int answerLength = 0);

// The interpreter. Create and use it on a thread with a Qt event loop (the window
// thread). File names are relative to the current directory.
class QtMediaControl final : public MediaControlSeam {
public:
    QtMediaControl();
    ~QtMediaControl() override;
    QtMediaControl(const QtMediaControl&) = delete;
    QtMediaControl& operator=(const QtMediaControl&) = delete;

    int sendString(const QString& command, QString* answer, int answerLength) override;

    struct Device {
        QString file;    // absolute path
        qint64 lengthMs; // from the file's header; 0 when unknown
        bool playing;    // "play" was sent and no "close"/"stop" since
        bool audible;    // an audio output existed when the file was opened
    };
    // The device open under `alias`, or nullptr.
    const Device* device(const QString& alias) const;
    QStringList aliases() const;

private:
    struct Open;
    QHash<QString, std::shared_ptr<Open>> open_; // alias (lower case) -> device
};

// Records the command strings; answers "status ... length" with `statusAnswer`.
class FakeMediaControl final : public MediaControlSeam {
public:
    int sendString(const QString& command, QString* answer, int answerLength) override;

    QStringList commands;
    QString statusAnswer = QStringLiteral("0");
    int result = MciOk; // returned for every command
};

// Length in milliseconds of a PCM/IEEE WAV file from its header; -1 when the
// file is not a WAV file we can read.
qint64 WaveLengthMs(const QString& path);

// Whether sounds can be heard: a Qt application exists and has an audio output.
bool AudioOutputAvailable();

} // namespace platform
