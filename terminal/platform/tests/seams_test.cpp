// Fakes record what the window asked for, real seams reach the right place,
// and installing a fake is undone at the end of its scope.
#include "Platform.h"

#include "VirtualReader.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#if __has_include("MessageSeam.h")
#include "MessageSeam.h"
// Gates the ulib routing test on whether the ulib message header can be included.
#define HAVE_ULIB 1
#endif

// Showing a real window loads fonts; fontconfig keeps a cache it never frees.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer reads its suppression list from this function when the test runs under it.
    return "leak:libfontconfig.so\n";
}

namespace {

using namespace platform;

QApplication& App() {
    static int argc = 1;
    static char name[] = "seams_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// Installing the inner fake returns the outer one, and the inner scope's destructor installs it
// again; the outer scope's destructor passes back the real sleeper, which was never held as a
// fake.
TEST(Seams, ScopedFakeIsRemovedAtTheEndOfItsScope) {
    SleepSeam* real = &SleepSeam::current();
    EXPECT_NE(dynamic_cast<ThreadSleeper*>(real), nullptr);
    {
        ScopedSeam<FakeSleeper> outer;
        {
            ScopedSeam<FakeSleeper> inner;
            SleepMs(5);
            EXPECT_EQ(inner->durations, std::vector<int>{5});
        }
        EXPECT_EQ(&SleepSeam::current(), &outer.get()) << "inner scope puts the outer fake back";
        SleepMs(7);
        EXPECT_EQ(outer->durations, std::vector<int>{7});
    }
    EXPECT_EQ(&SleepSeam::current(), real);
}

TEST(Seams, FakeSleeperMovesTheFakeClock) {
    // Declared before the sleeper, so the sleeper is removed first and never advances a clock that
    // is gone.
    ScopedSeam<FakeClock> clock(QDateTime(QDate(2026, 3, 1), QTime(23, 59, 59)));
    ScopedSeam<FakeSleeper> sleeper(&clock.get());
    const qint64 start = GetTickCount64();
    // The clock starts one second before midnight, so 1500 ms carry it into the next day, half a
    // second past midnight.
    SleepMs(1500);
    // A zero sleep is recorded as a duration but moves the clock by nothing.
    SleepMs(0);
    EXPECT_EQ(GetTickCount64() - start, 1500);
    EXPECT_EQ(GetLocalTime(), QDateTime(QDate(2026, 3, 2), QTime(0, 0, 0, 500)));
    EXPECT_EQ(sleeper->totalMs(), 1500);
    EXPECT_EQ(sleeper->durations, (std::vector<int>{1500, 0}));

    // set changes the wall clock only; the tick count keeps counting from where the sleeps left
    // it.
    clock->set(QDateTime(QDate(2027, 1, 1), QTime(8, 0)));
    EXPECT_EQ(GetLocalTime(), QDateTime(QDate(2027, 1, 1), QTime(8, 0)));
    EXPECT_EQ(GetTickCount64() - start, 1500) << "setting the wall clock keeps the tick";
}

TEST(Seams, RealSleeperAndClockAgree) {
    const qint64 start = GetTickCount64();
    SleepMs(30);
    EXPECT_GE(GetTickCount64() - start, 30);
    // Real sleeps may run long, so only a lower bound is checked, and the local time may differ
    // from Qt's by up to a second.
    EXPECT_LE(qAbs(GetLocalTime().msecsTo(QDateTime::currentDateTime())), 1000);
}

TEST(Seams, FakeShellRecordsAddressesAsGiven) {
    ScopedSeam<FakeShell> shell;
    // The fake keeps each address exactly as passed, percent-encoding included.
    ShellExecuteOpen("http://portal.example/kestrin?user_id=1&user_pwd=a%26b");
    ShellExecuteOpen("http://portal.example");
    EXPECT_EQ(shell->opened, QStringList({"http://portal.example/kestrin?user_id=1&user_pwd=a%26b",
                                          "http://portal.example"}));
}

TEST(Seams, FakeMessageBoxRecordsAndLetsTestsActWhileItIsUp) {
    ScopedSeam<FakeMessageBox> box;
    int seenWhileShown = 0;
    // onShow runs while MessageBox is still inside its call, before it returns, letting a test act
    // while the box is up.
    box->onShow = [&](const FakeMessageBox::Shown& shown) {
        EXPECT_EQ(shown.caption, QString::fromUtf8("중복실행"));
        ++seenWhileShown;
    };
    MessageBox(QString::fromUtf8("프로그램이 실행중입니다."), QString::fromUtf8("중복실행"),
               MessageIcon::Information);
    ASSERT_EQ(box->shown.size(), 1u);
    EXPECT_EQ(box->texts(), QStringList{QString::fromUtf8("프로그램이 실행중입니다.")});
    EXPECT_EQ(box->shown[0].icon, MessageIcon::Information);
    EXPECT_EQ(seenWhileShown, 1);
}

#ifdef HAVE_ULIB
TEST(Seams, UlibMessagesReachTheMessageBox) {
    ScopedSeam<FakeMessageBox> box;
    // Installs the message handler on the ulib side; clearing it afterwards puts the
    // standard-error default back for later tests.
    RouteUlibMessages();
    ulib::ShowMessage(u"로그인 실패.");
    ulib::ShowMessage(u"x", u"알림");
    ulib::SetMessageHandler({});
    ASSERT_EQ(box->shown.size(), 2u);
    EXPECT_EQ(box->shown[0].text, QString::fromUtf8("로그인 실패."));
    // A message shown without a caption reaches the box with an empty caption.
    EXPECT_EQ(box->shown[0].caption, QString());
    EXPECT_EQ(box->shown[1].caption, QString::fromUtf8("알림"));
}
#endif

TEST(Seams, RealMessageBoxIsModalOverTheWindowWithTextAndCaption) {
    App();
    QApplication::setApplicationDisplayName(QString::fromUtf8("아동급식 전자카드"));
    QWidget window;
    window.show();
    // Makes the test window the parent of later boxes; it is reset at the end so no box is
    // parented to a destroyed window.
    SetMessageBoxParent(&window);

    struct Seen {
        QString text, title;
        QWidget* parent = nullptr;
        bool modal = false;
    };
    std::vector<Seen> seen;
    auto closeWhenUp = [&] {
        // A zero-time timer fires inside the box's own modal event loop, so it finds the box as
        // the active modal widget, records it and accepts it, letting MessageBox return.
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            seen.push_back({box->text(), box->windowTitle(), box->parentWidget(), box->isModal()});
            box->accept();
        });
    };
    closeWhenUp();
    MessageBox(QString::fromUtf8("로그인 성공!"), QString::fromUtf8("알림"));
    closeWhenUp();
    MessageBox(QString::fromUtf8("비밀번호를 입력해주세요."));

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].text, QString::fromUtf8("로그인 성공!"));
    EXPECT_EQ(seen[0].title, QString::fromUtf8("알림"));
    EXPECT_EQ(seen[0].parent, &window);
    EXPECT_TRUE(seen[0].modal);
    // With no caption the real box uses the application display name as its title.
    EXPECT_EQ(seen[1].title, QString::fromUtf8("아동급식 전자카드")) << "empty caption: the title";
    SetMessageBoxParent(nullptr);
}

TEST(FakeReaderLibrary, BeepPatternsAndPortFallbackAsTheWindowSeesThem) {
    ScopedSeam<FakeClock> clock;
    ScopedSeam<FakeSleeper> sleeper(&clock.get());
    ScopedSeam<FakeReaderLibrary> reader;
    // Only port 100 answers: the init on port 0 must not return 0, and the init on port 100
    // returns 100.
    reader->answeringPorts = {100};

    EXPECT_NE(AR_InitPort(0, 0), 0);
    EXPECT_EQ(AR_InitPort(100, 0), 100);
    // Clearing the recorded calls limits the beep pattern to the buzzer calls that follow.
    reader->clearCalls();
    // Three short beeps of the success signal.
    for (int i = 0; i < 3; ++i) {
        AR_BuzzerOn(100);
        SleepMs(50);
        AR_BuzzerOff(100);
        if (i < 2)
            SleepMs(50);
    }
    // Intervals between buzzer calls on the fake clock: on 50, off 50, on 50, off 50, on 50, for
    // three beeps and two gaps.
    EXPECT_EQ(reader->beepPattern(), (std::vector<qint64>{50, 50, 50, 50, 50}));
    EXPECT_EQ(reader->calls.front().result, ReaderOk);
}

TEST(FakeReaderLibrary, ScriptedCardsAndAnswers) {
    ScopedSeam<FakeReaderLibrary> reader;
    std::int32_t length = -1;
    std::uint8_t buffer[ReaderFindBufferSize] = {};
    // Before any port is opened, a find reports the port closed and sets the length to 0.
    EXPECT_EQ(AR_FindCard(0, 0, 0, 0, 0, &length, buffer), ReaderPortClosed);
    EXPECT_EQ(length, 0);
    ASSERT_EQ(AR_InitPort(0, 0), 0);

    // presentCard accepts exactly eight hex digits in either case; seven or nine digits, a non-hex
    // character or a sign are refused.
    EXPECT_TRUE(reader->presentCard(QString("04a1B2c3")));
    for (const char* bad : {"04A1B2C", "04A1B2CG", "+4A1B2C3", "04A1B2C3D"})
        EXPECT_FALSE(reader->presentCard(QString(bad))) << bad;
    reader->queueFind({ReaderOk, 5, {1, 2, 3, 4, 5}});

    ASSERT_EQ(AR_FindCard(0, 0, 0, 0, 0, &length, buffer), ReaderOk);
    // A presented card comes back as 7 bytes with its four ID bytes at offsets 3 to 6; the queued
    // answer follows it, and then no card is found.
    ASSERT_EQ(length, 7);
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(buffer) + 3, 4).toHex().toUpper(), "04A1B2C3");
    EXPECT_EQ(AR_FindCard(0, 0, 0, 0, 0, &length, buffer), ReaderOk);
    EXPECT_EQ(length, 5);
    EXPECT_EQ(AR_FindCard(0, 0, 0, 0, 0, &length, buffer), ReaderNoCard);
    EXPECT_EQ(length, 0);

    AR_ClosePort(0);
    EXPECT_EQ(AR_BuzzerOn(0), ReaderPortClosed);
    // Every call is recorded by function name in order, including those that failed because the
    // port was closed.
    EXPECT_EQ(reader->functions(),
              (std::vector<std::string>{"AR_FindCard", "AR_InitPort", "AR_FindCard", "AR_FindCard",
                                        "AR_FindCard", "AR_ClosePort", "AR_BuzzerOn"}));
}

TEST(ArdenoReaderLibrary, RealSeamReachesTheVirtualReader) {
    // Socket addresses are short: fall back to /tmp when TMPDIR is deep.
    const QString base = QDir::tempPath().size() > 60 ? QStringLiteral("/tmp") : QDir::tempPath();
    QTemporaryDir dir(base + QStringLiteral("/kplXXXXXX"));
    ASSERT_TRUE(dir.isValid());
    // The real reader seam reaches the virtual reader through this folder; the cast below checks
    // that no fake is installed.
    qputenv("KESTRIN_READER", dir.path().toUtf8());
    ASSERT_NE(dynamic_cast<ArdenoReaderLibrary*>(&ReaderLibrarySeam::current()), nullptr);

    ASSERT_EQ(AR_InitPort(0, 0), 0);
    // A tap of four ID bytes sent to the virtual reader must appear in the next find, starting at
    // offset 3.
    ASSERT_EQ(vreader::Send(dir.path().toStdString(), vreader::TapMessage({0xDE, 0xAD, 0xBE, 0xEF}),
                            nullptr),
              vreader::SendResult::Sent);
    std::int32_t length = 0;
    std::uint8_t buffer[ReaderFindBufferSize] = {};
    EXPECT_EQ(AR_FindCard(0, 0, 0, 0, 0, &length, buffer), ReaderOk);
    EXPECT_EQ(length, 7);
    EXPECT_EQ(buffer[3], 0xDE);
    EXPECT_EQ(AR_ClosePort(0), ReaderOk);
    qunsetenv("KESTRIN_READER");
}

} // namespace
