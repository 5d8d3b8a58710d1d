// The media-control interpreter: the four commands the terminal sends, the
// errors it ignores, and silence instead of a crash when a file is missing.
#include "MediaControl.h"
#include "Seam.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

namespace {

using namespace platform;

QApplication& App() {
    // Qt keeps references to argc and argv, so they are statics that outlive the application
    // object, which is never deleted and serves every test in the process.
    static int argc = 1;
    static char name[] = "media_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// A PCM WAV of `ms` milliseconds of silence: 8000 Hz, mono, 16 bit.
QByteArray Wave(int ms, qint64 declaredData = -1) {
    // At 8000 samples a second of 2 bytes each, a second is 16000 bytes, so Wave(250) carries 4000
    // bytes of samples and Wave(1500) carries 24000.
    const quint32 rate = 8000;
    const quint32 byteRate = rate * 2;
    const QByteArray samples(static_cast<int>(byteRate * ms / 1000), '\0');
    auto le32 = [](quint32 v) {
        QByteArray b(4, '\0');
        qToLittleEndian(v, b.data());
        return b;
    };
    auto le16 = [](quint16 v) {
        QByteArray b(2, '\0');
        qToLittleEndian(v, b.data());
        return b;
    };
    // The fmt body in WAV order: PCM format 1, one channel, sample rate, byte rate, block align of
    // 2 bytes and 16 bits per sample.
    QByteArray fmt = le16(1) + le16(1) + le32(rate) + le32(byteRate) + le16(2) + le16(16);
    const quint32 dataSize = declaredData < 0 ? static_cast<quint32>(samples.size())
                                              : static_cast<quint32>(declaredData);
    // An empty LIST chunk comes before fmt, so a reader that assumes fmt is the first chunk fails
    // on these files.
    QByteArray body = "WAVE" + QByteArray("LIST") + le32(4) + "INFO" + "fmt " + le32(16) + fmt +
                      "data" + le32(dataSize) + samples;
    // The RIFF size counts everything after the size field, which is the whole body starting at
    // WAVE.
    return "RIFF" + le32(static_cast<quint32>(body.size())) + body;
}

class MediaControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        App();
        ASSERT_TRUE(dir_.isValid());
        // Saved so TearDown can put the working folder back for the next test.
        previous_ = QDir::currentPath();
        // The terminal names its sounds relative to the current folder.
        QDir::setCurrent(dir_.path());
        write("ok.wav", Wave(250));
        write("err.wav", Wave(1500));
        // Only the 12-byte RIFF header with no chunks, so the interpreter must reject it as an
        // invalid file.
        write("bad.wav", QByteArray("RIFF\x04\0\0\0WAVE", 12));
    }
    void TearDown() override { QDir::setCurrent(previous_); }

    void write(const QString& name, const QByteArray& bytes) {
        QFile file(dir_.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    QTemporaryDir dir_;
    QString previous_;
    // Declared last, so it is destroyed before the temporary folder holding its sound files is
    // removed.
    QtMediaControl mci_;
};

// Replays the order the signals use: close any earlier sound, open under the alias, ask its length
// in milliseconds, then play from 0.
TEST_F(MediaControlTest, PlaysTheWayTheSignalsSendIt) {
    QString answer = "untouched";
    EXPECT_EQ(mci_.sendString("close song", nullptr, 0), MciInvalidDeviceName) << "nothing open";
    ASSERT_EQ(mci_.sendString("open \"ok.wav\" alias song", nullptr, 0), MciOk);
    ASSERT_NE(mci_.device("song"), nullptr);
    // The device keeps the absolute path, resolved against the current folder set in SetUp.
    EXPECT_EQ(mci_.device("song")->file, QDir(dir_.path()).absoluteFilePath("ok.wav"));
    EXPECT_EQ(mci_.sendString("status song length", &answer, 128), MciOk);
    EXPECT_EQ(answer, "250");
    EXPECT_EQ(mci_.sendString("play song from 0", nullptr, 0), MciOk);
    EXPECT_TRUE(mci_.device("song")->playing);
    // Playback counts as audible only when the machine has an audio output, so the test also
    // passes without sound hardware.
    EXPECT_EQ(mci_.device("song")->audible, AudioOutputAvailable());

    // The next signal closes the running sound and opens its own under the same alias.
    EXPECT_EQ(mci_.sendString("close song", nullptr, 0), MciOk);
    EXPECT_EQ(mci_.device("song"), nullptr);
    ASSERT_EQ(mci_.sendString("open \"err.wav\" alias song", nullptr, 0), MciOk);
    EXPECT_EQ(mci_.sendString("status song length", &answer, 128), MciOk);
    EXPECT_EQ(answer, "1500");
    EXPECT_EQ(mci_.sendString("status song length", &answer, 3), MciOk);
    EXPECT_EQ(answer, "15") << "answer cut to the buffer, leaving room for the terminator";
    EXPECT_EQ(mci_.sendString("PLAY Song FROM 0", nullptr, 0), MciOk) << "words are case-blind";
    EXPECT_EQ(mci_.sendString("stop song", nullptr, 0), MciOk);
    EXPECT_FALSE(mci_.device("song")->playing);
    EXPECT_EQ(mci_.aliases(), QStringList{"song"});
}

// Each case starts with an answer of "x"; a failing command must clear it and leave the open
// devices as they were.
TEST_F(MediaControlTest, RefusesWhatItDoesNotUnderstand) {
    ASSERT_EQ(mci_.sendString("open \"ok.wav\" alias song", nullptr, 0), MciOk);
    const std::pair<const char*, int> cases[] = {
        {"", MciUnrecognizedCommand},
        {"eject song", MciUnrecognizedCommand},
        {"play", MciMissingParameter},
        {"status song", MciMissingParameter},
        {"status song volume", MciBadItem},
        {"play song from", MciBadItem},
        {"play song from x", MciBadItem},
        {"play song from -5", MciBadItem},
        {"play song from 100", MciBadItem},
        {"play other from 0", MciInvalidDeviceName},
        {"open \"ok.wav\" alias song", MciDuplicateAlias},
        {"open \"ok.wav\" alias two loudly", MciBadItem},
    };
    for (const auto& [command, expected] : cases) {
        QString answer = "x";
        EXPECT_EQ(mci_.sendString(command, &answer, 128), expected) << command;
        EXPECT_TRUE(answer.isEmpty()) << command;
    }
    EXPECT_EQ(mci_.aliases(), QStringList{"song"}) << "failed commands change nothing";
}

// Each failed open leaves no device behind, so status and play on the alias afterwards report an
// unknown device instead of using a stale one.
TEST_F(MediaControlTest, MissingOrBrokenFilesStaySilent) {
    for (const auto& [file, expected] :
         {std::pair<const char*, int>{"missing.wav", MciFileNotFound},
          {"bad.wav", MciInvalidFile},
          {"", MciFileNotFound}}) {
        EXPECT_EQ(mci_.sendString(QString("open \"%1\" alias song").arg(file), nullptr, 0),
                  expected)
            << file;
        QString answer;
        EXPECT_EQ(mci_.sendString("status song length", &answer, 128), MciInvalidDeviceName);
        EXPECT_EQ(mci_.sendString("play song from 0", nullptr, 0), MciInvalidDeviceName);
        EXPECT_EQ(mci_.device("song"), nullptr);
    }
    // Without an alias the file name is the device name; a folder is not a sound.
    EXPECT_EQ(mci_.sendString("open ok.wav", nullptr, 0), MciOk);
    // The device name is the bare file name as written in the command.
    EXPECT_NE(mci_.device("ok.wav"), nullptr);
    EXPECT_EQ(mci_.sendString(QString("open \"%1\" alias dir").arg(dir_.path()), nullptr, 0),
              MciFileNotFound);
    // "close all" removes every open device at once, whatever its alias.
    EXPECT_EQ(mci_.sendString("close all", nullptr, 0), MciOk);
    EXPECT_TRUE(mci_.aliases().isEmpty());
}

TEST_F(MediaControlTest, WaveLengthFromTheHeader) {
    // Thirty bytes end two bytes into the fmt chunk's size field, before any format data, so no
    // length can be read.
    write("short.wav", Wave(100).left(30));
    // The header claims 960000 data bytes, 60000 ms at 16000 bytes a second, but the test expects
    // the 100 ms actually present in the file.
    write("long-claim.wav", Wave(100, 16000 * 60));
    write("text.wav", "hello, this is not a sound file at all");
    const std::pair<const char*, qint64> cases[] = {
        {"ok.wav", 250},  {"err.wav", 1500}, {"short.wav", -1},   {"long-claim.wav", 100},
        {"text.wav", -1}, {"bad.wav", -1},   {"missing.wav", -1},
    };
    for (const auto& [name, ms] : cases)
        EXPECT_EQ(WaveLengthMs(dir_.filePath(name)), ms) << name;
}

// The fake records each command as sent, in order, and answers status requests with statusAnswer.
TEST(FakeMediaControl, RecordsTheCommandsInOrder) {
    ScopedSeam<FakeMediaControl> fake;
    fake->statusAnswer = "700";
    QString answer;
    MciSendString("close song");
    MciSendString("open \"ok.wav\" alias song");
    EXPECT_EQ(MciSendString("status song length", &answer, 128), MciOk);
    MciSendString("play song from 0");
    EXPECT_EQ(answer, "700");
    EXPECT_EQ(fake->commands, QStringList({"close song", "open \"ok.wav\" alias song",
                                           "status song length", "play song from 0"}));
}

} // namespace
