// Single instance: a named mutex held for the life of the process. The real seam
// is a lock file held with flock(2); the kernel drops the lock when the process
// ends, also on a crash, so a stale file never blocks a new start.
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

namespace platform {

enum class MutexStatus {
    Created,       // we hold it now
    AlreadyExists, // another holder has it (a second start of the program)
    Failed         // could not create it; the program goes on as if alone
};

class NamedMutexSeam {
public:
    using Seam = NamedMutexSeam;
    virtual ~NamedMutexSeam() = default;
    virtual MutexStatus createMutex(const QString& name) = 0;

    static NamedMutexSeam& current();
    static NamedMutexSeam* install(NamedMutexSeam* seam);
};

// Creates the named mutex ("TForm2") and keeps it until the process ends.
MutexStatus CreateMutexSeam(const QString& name);

class LockFileMutex final : public NamedMutexSeam {
public:
    // Lock files go into `directory` (created if missing); empty: defaultDirectory().
    explicit LockFileMutex(QString directory = {});
    ~LockFileMutex() override; // releases every lock this object holds
    LockFileMutex(const LockFileMutex&) = delete;
    LockFileMutex& operator=(const LockFileMutex&) = delete;

    MutexStatus createMutex(const QString& name) override;

    // KESTRIN_HOME when set (one terminal per home folder, tests stay apart),
    // otherwise the user's runtime folder.
    static QString defaultDirectory();
    // "<directory>/<name>.lock", with characters other than letters, digits,
    // '-', '_' and '.' in the name replaced by '_'.
    QString lockPath(const QString& name) const;

private:
    QString directory_;
    QHash<QString, int> held_; // name -> descriptor holding the lock
};

class FakeNamedMutex final : public NamedMutexSeam {
public:
    // Names listed in `existing` report AlreadyExists; others are created and
    // added to it, so a second create of the same name reports AlreadyExists.
    MutexStatus createMutex(const QString& name) override;

    QStringList existing;
    QStringList requested; // every name asked for, in order
    bool fail = false;     // report Failed for every request
};

} // namespace platform
