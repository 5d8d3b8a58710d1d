/*
 * Interprets media control command strings for WAV sounds. sendString splits a command into words,
 * drops wait/notify flags and checks the verb. It then opens, closes, stops, queries or plays an
 * alias held in a hash keyed by lower case. Opening times the file by walking its RIFF chunks in
 * WaveLengthMs. A QSoundEffect is created only when a Qt application exists; without one the
 * bookkeeping still runs but nothing sounds. The fake records each command and answers with preset
 * values.
 */
#include "MediaControl.h"

#include <QAudioDevice>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QMediaDevices>
#include <QSoundEffect>
#include <QUrl>
#include <QtEndian>

#include <cstring>

namespace platform {

int MciSendString(const QString& command, QString* answer, int answerLength) {
    return MediaControlSeam::current().sendString(command, answer, answerLength);
}

namespace {

// Words of a command; a double-quoted part is one word without its quotes.
QStringList Tokens(const QString& command) {
    // Example: open "my ok.wav" alias song gives {open, my ok.wav, alias, song}.
    QStringList words;
    QString word;
    bool quoted = false;
    bool inWord = false;
    for (QChar c : command) {
        // A quote toggles quoting and marks a word as started, so an empty pair "" still yields an
        // empty word.
        if (c == u'"') {
            quoted = !quoted;
            inWord = true;
        } else if (!quoted && c.isSpace()) {
            if (inWord)
                words.append(word);
            word.clear();
            inWord = false;
        } else {
            word.append(c);
            inWord = true;
        }
    }
    if (inWord)
        words.append(word);
    return words;
}

// Keeps at most answerLength - 1 characters, like a C buffer that leaves room for its terminator.
// Length 4 and text "1234" give "123". A length of 0 or less clears the answer.
void Answer(QString* answer, int answerLength, const QString& text) {
    if (!answer)
        return;
    *answer = answerLength > 0 ? text.left(answerLength - 1) : QString();
}

// memcpy reads the four bytes without assuming the char buffer is aligned for quint32.
quint32 Le32(const char* p) {
    quint32 value;
    std::memcpy(&value, p, 4);
    return qFromLittleEndian(value);
}

quint16 Le16(const char* p) {
    quint16 value;
    std::memcpy(&value, p, 2);
    return qFromLittleEndian(value);
}

} // namespace

// An application object must exist before Qt is asked for audio outputs.
bool AudioOutputAvailable() {
    return QCoreApplication::instance() && !QMediaDevices::audioOutputs().isEmpty();
}

// Checks the 12-byte RIFF/WAVE header, then walks the chunks. It remembers the byte rate from the
// fmt chunk and divides the data chunk's size by it. Example: 88200 data bytes at 44100 bytes per
// second give 88200 * 1000 / 44100 = 2000 ms.
qint64 WaveLengthMs(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    char header[12];
    if (file.read(header, 12) != 12 || std::memcmp(header, "RIFF", 4) != 0 ||
        std::memcmp(header + 8, "WAVE", 4) != 0)
        return -1;
    quint32 byteRate = 0;
    while (!file.atEnd()) {
        char chunk[8];
        if (file.read(chunk, 8) != 8)
            return -1;
        // The size is the little-endian value after the four-byte id. start is where the chunk's
        // body begins, and the seek below measures from it.
        const qint64 size = Le32(chunk + 4);
        const qint64 start = file.pos();
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            char format[16];
            if (size < 16 || file.read(format, 16) != 16)
                return -1;
            const quint16 tag = Le16(format);
            // PCM, IEEE float and the extensible form carry plain sample frames.
            if (tag != 1 && tag != 3 && tag != 0xFFFE)
                return -1;
            // The byte rate sits at offset 8 of the fmt body.
            byteRate = Le32(format + 8);
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            // A data chunk met before any fmt chunk cannot be timed.
            if (byteRate == 0)
                return -1;
            // Streams write an unknown size; what the file holds is what plays.
            const qint64 bytes = std::min(size, file.size() - start);
            return bytes * 1000 / byteRate;
        }
        // Chunk bodies are padded to an even length, so an odd size skips one more byte: size 5
        // seeks to start + 6.
        if (!file.seek(start + size + (size & 1)))
            return -1;
    }
    // Reaching the end without a data chunk gives no length.
    return -1;
}

// QSoundEffect rather than a media player: it plays WAV files straight to the
// audio sink and copes with a machine that has no audio device at all.
struct QtMediaControl::Open {
    // Pairs the Device record that device() exposes with the effect. The effect stays null when no
    // Qt application exists.
    Device info;
    std::unique_ptr<QSoundEffect> effect;
};

QtMediaControl::QtMediaControl() = default;

QtMediaControl::~QtMediaControl() = default;

// The alias is lowercased because every stored key is lower case.
const QtMediaControl::Device* QtMediaControl::device(const QString& alias) const {
    const auto it = open_.find(alias.toLower());
    return it == open_.end() ? nullptr : &it.value()->info;
}

QStringList QtMediaControl::aliases() const {
    return open_.keys();
}

int QtMediaControl::sendString(const QString& command, QString* answer, int answerLength) {
    // The answer is cleared first, so every error return leaves it empty.
    Answer(answer, answerLength, QString());
    QStringList words = Tokens(command);
    // "wait" and "notify" ask for completion handling we do not give; drop them.
    for (qsizetype i = words.size() - 1; i >= 1; --i) {
        const QString flag = words.at(i).toLower();
        if (flag == u"wait" || flag == u"notify")
            words.removeAt(i);
    }
    if (words.isEmpty())
        return MciUnrecognizedCommand;
    const QString verb = words.at(0).toLower();
    if (verb != u"open" && verb != u"close" && verb != u"status" && verb != u"play" &&
        verb != u"stop")
        return MciUnrecognizedCommand;
    // Every remaining verb needs a second word, either the file or the alias.
    if (words.size() < 2)
        return MciMissingParameter;

    if (verb == u"open") {
        const QString file = words.at(1);
        // Without an alias keyword the alias is the file name as written, lowercased: open
        // "OK.wav" is known as "ok.wav".
        QString alias = file.toLower();
        for (qsizetype i = 2; i < words.size(); ++i) {
            const QString keyword = words.at(i).toLower();
            // alias and type each consume the following word, and the value of type is ignored.
            // shareable is accepted alone. Anything else, including alias or type with no value,
            // gives MciBadItem.
            if ((keyword == u"alias" || keyword == u"type") && i + 1 < words.size()) {
                if (keyword == u"alias")
                    alias = words.at(i + 1).toLower();
                ++i;
            } else if (keyword != u"shareable") {
                return MciBadItem;
            }
        }
        // The duplicate check comes before the file checks, so a taken alias reports
        // MciDuplicateAlias even for a missing file.
        if (open_.contains(alias))
            return MciDuplicateAlias;
        const QFileInfo info(file);
        if (file.isEmpty() || !info.isFile())
            return MciFileNotFound;
        // The terminal's sounds are WAV files; anything else is not a sound here.
        const qint64 length = WaveLengthMs(info.absoluteFilePath());
        if (length < 0)
            return MciInvalidFile;

        auto device = std::make_shared<Open>();
        // audible records whether an output existed at open time only.
        device->info = {info.absoluteFilePath(), length, false, AudioOutputAvailable()};
        if (QCoreApplication::instance()) {
            device->effect = std::make_unique<QSoundEffect>();
            device->effect->setSource(QUrl::fromLocalFile(device->info.file));
        }
        open_.insert(alias, device);
        return MciOk;
    }

    const QString alias = words.at(1).toLower();
    // "close all" closes everything only as exactly two words. "close all x" is treated as closing
    // an alias named "all".
    if (verb == u"close" && alias == u"all" && words.size() == 2) {
        open_.clear();
        return MciOk;
    }
    const auto it = open_.find(alias);
    if (it == open_.end())
        return MciInvalidDeviceName;
    Open& device = *it.value();

    if (verb == u"close") {
        if (words.size() != 2)
            return MciBadItem;
        // Erasing drops the hash's reference to the Open entry.
        open_.erase(it);
        return MciOk;
    }
    if (verb == u"stop") {
        if (words.size() != 2)
            return MciBadItem;
        if (device.effect)
            device.effect->stop();
        device.info.playing = false;
        return MciOk;
    }
    if (verb == u"status") {
        // Two words are missing the item; four or more have an extra word.
        if (words.size() != 3)
            return words.size() < 3 ? MciMissingParameter : MciBadItem;
        const QString item = words.at(2).toLower();
        if (item == u"length") {
            Answer(answer, answerLength, QString::number(device.info.lengthMs));
        } else if (item == u"mode") {
            // The flag alone stays true after a sound ends. With an effect, mode also asks whether
            // the effect is still playing.
            const bool playing =
                device.info.playing && (!device.effect || device.effect->isPlaying());
            Answer(answer, answerLength,
                   playing ? QStringLiteral("playing") : QStringLiteral("stopped"));
        } else {
            return MciBadItem;
        }
        return MciOk;
    }

    // play <alias> [from <ms>]
    qint64 from = -1;
    // play song from 0 sets from to 0. A missing, non-numeric or negative value, or any other
    // word, leaves ok false or from below zero and gives MciBadItem.
    for (qsizetype i = 2; i < words.size(); ++i) {
        bool ok = false;
        if (words.at(i).compare(u"from", Qt::CaseInsensitive) == 0 && i + 1 < words.size()) {
            from = words.at(i + 1).toLongLong(&ok);
            ++i;
        }
        if (!ok || from < 0)
            return MciBadItem;
    }
    // A sound effect always starts at its beginning: "from 0" is what the
    // terminal sends, other positions are refused rather than played wrongly.
    if (from > 0)
        return MciBadItem;
    // Stopping first makes a repeated play restart the sound from its beginning.
    if (device.effect) {
        device.effect->stop();
        device.effect->play();
    }
    // The flag is set even without an effect, so mode can report "playing" where nothing sounds.
    device.info.playing = true;
    return MciOk;
}

// Logs the raw command. Any status of three or more words gets statusAnswer, whatever its item.
// Every command returns result.
int FakeMediaControl::sendString(const QString& command, QString* answer, int answerLength) {
    commands.append(command);
    const QStringList words = Tokens(command);
    const bool status =
        words.size() >= 3 && words.at(0).compare(u"status", Qt::CaseInsensitive) == 0;
    Answer(answer, answerLength, status ? statusAnswer : QString());
    return result;
}

} // namespace platform
