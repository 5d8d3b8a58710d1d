#include "Shell.h"

#include <QDesktopServices>
#include <QUrl>

namespace platform {

void ShellExecuteOpen(const QString& address) {
    ShellSeam::current().open(address);
}

void DesktopShell::open(const QString& address) {
    // Tolerant parsing keeps an address that is already percent-encoded as it is.
    const QUrl url(address, QUrl::TolerantMode);
    if (url.isValid() && !url.isEmpty())
        QDesktopServices::openUrl(url);
}

} // namespace platform
