// Shell "Open" of an address: the default browser shows it. The result is not reported.
#pragma once

#include <QString>
#include <QStringList>

namespace platform {

class ShellSeam {
public:
    using Seam = ShellSeam;
    virtual ~ShellSeam() = default;
    virtual void open(const QString& address) = 0;

    static ShellSeam& current();
    static ShellSeam* install(ShellSeam* seam);
};

// Opens the address with the desktop's default handler; failures are silent.
void ShellExecuteOpen(const QString& address);

class DesktopShell final : public ShellSeam {
public:
    void open(const QString& address) override;
};

class FakeShell final : public ShellSeam {
public:
    void open(const QString& address) override { opened.append(address); }
    QStringList opened;
};

} // namespace platform
