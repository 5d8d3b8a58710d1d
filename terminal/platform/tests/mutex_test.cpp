// The single-instance lock: refused while held, free again once the holder is
// gone, however it ended. No Qt application here, so fork() is safe.
#include "NamedMutex.h"
#include "Seam.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using platform::LockFileMutex;
using platform::MutexStatus;

// Two lock objects over one folder act like two processes: the holder is refused a second time
// too, and the lock is freed when its object is destroyed.
TEST(LockFileMutex, SecondHolderIsRefusedUntilTheFirstLetsGo) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    auto first = std::make_unique<LockFileMutex>(dir.path());
    LockFileMutex second(dir.path());

    EXPECT_EQ(first->createMutex("TForm2"), MutexStatus::Created);
    EXPECT_EQ(first->createMutex("TForm2"), MutexStatus::AlreadyExists);
    EXPECT_EQ(second.createMutex("TForm2"), MutexStatus::AlreadyExists);
    EXPECT_EQ(second.createMutex("Other"), MutexStatus::Created) << "names are independent";

    first.reset();
    EXPECT_EQ(second.createMutex("TForm2"), MutexStatus::Created);
}

TEST(LockFileMutex, ReleasedWhenTheHoldingProcessIsKilled) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.path();
    int report[2];
    ASSERT_EQ(::pipe(report), 0);

    // The child takes the lock and reports the result through the pipe; the parent then checks
    // that the lock is refused while the child lives, and free again after it is killed.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        // Static and followed by an endless pause, so the lock is held until the kill signal ends
        // the process.
        static LockFileMutex mutex(path); // held until the process dies
        const char status = static_cast<char>(mutex.createMutex("TForm2"));
        [[maybe_unused]] auto written = ::write(report[1], &status, 1);
        for (;;)
            ::pause();
    }
    ::close(report[1]);
    char status = -1;
    // The read blocks until the child has written, so the lock is surely taken before the parent
    // tries for it.
    ASSERT_EQ(::read(report[0], &status, 1), 1);
    ::close(report[0]);
    EXPECT_EQ(status, static_cast<char>(MutexStatus::Created));

    {
        LockFileMutex second(path);
        EXPECT_EQ(second.createMutex("TForm2"), MutexStatus::AlreadyExists);
    }

    // A crash leaves the file behind but not the lock.
    ::kill(child, SIGKILL);
    int exitStatus = 0;
    // Reaping the child ensures it is gone, and its lock released, before the next attempt.
    ASSERT_EQ(::waitpid(child, &exitStatus, 0), child);
    LockFileMutex after(path);
    EXPECT_TRUE(QFile::exists(after.lockPath("TForm2")));
    EXPECT_EQ(after.createMutex("TForm2"), MutexStatus::Created);
}

// Only lockPath is called here, so nothing is created under the folder; backslashes, slashes and
// non-ASCII characters each become one underscore, dots stay, and an empty name becomes a single
// underscore.
TEST(LockFileMutex, NamesStayInsideTheLockFolder) {
    const LockFileMutex mutex("/run/k");
    const std::pair<QString, QString> cases[] = {
        {"TForm2", "/run/k/TForm2.lock"},
        {"Global\\TForm2", "/run/k/Global_TForm2.lock"},
        {"../../etc/x", "/run/k/.._.._etc_x.lock"},
        {"", "/run/k/_.lock"},
        {"..", "/run/k/_...lock"},
        {QString::fromUtf8("중복"), "/run/k/__.lock"},
    };
    for (const auto& [name, path] : cases)
        EXPECT_EQ(mutex.lockPath(name), path) << name.toStdString();
}

// The lock folder would sit under a regular file, so it cannot be created, and createMutex must
// report Failed rather than Created.
TEST(LockFileMutex, UnusableFolderFailsInsteadOfClaimingAnInstance) {
    QTemporaryDir dir;
    QFile blocker(dir.filePath("file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    LockFileMutex mutex(dir.filePath("file/sub"));
    EXPECT_EQ(mutex.createMutex("TForm2"), MutexStatus::Failed);
}

TEST(LockFileMutex, HomeFolderChoosesTheLockFolder) {
    QTemporaryDir dir;
    qputenv("KESTRIN_HOME", dir.path().toUtf8());
    EXPECT_EQ(LockFileMutex::defaultDirectory(), dir.path());
    qunsetenv("KESTRIN_HOME");
    // With the variable removed the default folder is used, and it is never empty.
    EXPECT_FALSE(LockFileMutex::defaultDirectory().isEmpty());
}

// The fake refuses names in existing and names already requested, reports Failed while fail is
// set, and records every request, failed ones included.
TEST(FakeNamedMutex, SecondCreateReportsAlreadyExists) {
    platform::ScopedSeam<platform::FakeNamedMutex> fake;
    fake->existing = {"Held"};
    EXPECT_EQ(platform::CreateMutexSeam("TForm2"), MutexStatus::Created);
    EXPECT_EQ(platform::CreateMutexSeam("TForm2"), MutexStatus::AlreadyExists);
    EXPECT_EQ(platform::CreateMutexSeam("Held"), MutexStatus::AlreadyExists);
    fake->fail = true;
    EXPECT_EQ(platform::CreateMutexSeam("New"), MutexStatus::Failed);
    EXPECT_EQ(fake->requested, QStringList({"TForm2", "TForm2", "Held", "New"}));
}

} // namespace
