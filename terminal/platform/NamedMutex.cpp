/*
 * Implements the single-instance lock as an exclusive, non-blocking flock on a per-name file. Each
 * descriptor stays open in held_ until the object is destroyed. createMutex answers repeat names
 * from held_ first. It then creates the directory, opens the file and tries the lock, and maps a
 * busy lock to AlreadyExists. The fake keeps a list of names instead of files.
 */
#include "NamedMutex.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

MutexStatus CreateMutexSeam(const QString& name) {
    return NamedMutexSeam::current().createMutex(name);
}

LockFileMutex::LockFileMutex(QString directory)
    : directory_(directory.isEmpty() ? defaultDirectory() : std::move(directory)) {}

LockFileMutex::~LockFileMutex() {
    for (int fd : std::as_const(held_))
        ::close(fd); // closing the last descriptor drops the flock
}

QString LockFileMutex::defaultDirectory() {
    // The environment variable wins, then the runtime location, then a folder under the temp path.
    const QString home = qEnvironmentVariable("KESTRIN_HOME");
    if (!home.isEmpty())
        return home;
    QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtime.isEmpty())
        runtime = QDir::tempPath() + QStringLiteral("/kestrin-runtime");
    return runtime;
}

QString LockFileMutex::lockPath(const QString& name) const {
    QString safe = name;
    // Each other character, non-ASCII letters included, becomes '_': "a/b c" gives "a_b_c.lock".
    for (QChar& c : safe) {
        const bool plain = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                           (c >= u'0' && c <= u'9') || c == u'-' || c == u'_' || c == u'.';
        if (!plain)
            c = u'_';
    }
    // Prefixing '_' turns "", "." and ".." into "_", "_." and "_..", so the file name is never
    // empty or a directory entry.
    if (safe.isEmpty() || safe == u"." || safe == u"..")
        safe.prepend(u'_');
    return directory_ + u'/' + safe + QStringLiteral(".lock");
}

MutexStatus LockFileMutex::createMutex(const QString& name) {
    // Like a second CreateMutex in the same process: the name exists already.
    if (held_.contains(name))
        return MutexStatus::AlreadyExists;
    if (!QDir().mkpath(directory_))
        return MutexStatus::Failed;
    const QByteArray path = QFile::encodeName(lockPath(name));
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return MutexStatus::Failed;
    int rc;
    // A signal during the call is retried rather than treated as failure.
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int code = errno;
        ::close(fd);
        // The descriptor is closed on either failure, so a failed attempt holds nothing.
        return code == EWOULDBLOCK ? MutexStatus::AlreadyExists : MutexStatus::Failed;
    }
    // The holder's pid helps whoever looks at the file; the lock is what counts.
    const QByteArray pid = QByteArray::number(static_cast<qint64>(::getpid())) + '\n';
    // Truncating first drops an older, longer pid. The write's result is ignored because the lock
    // is already held.
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const ssize_t written = ::pwrite(fd, pid.constData(), pid.size(), 0);
    }
    held_.insert(name, fd);
    return MutexStatus::Created;
}

MutexStatus FakeNamedMutex::createMutex(const QString& name) {
    requested.append(name);
    // The request is logged before the fail check, so failed names appear in requested too.
    if (fail)
        return MutexStatus::Failed;
    if (existing.contains(name))
        return MutexStatus::AlreadyExists;
    existing.append(name);
    return MutexStatus::Created;
}

} // namespace platform
