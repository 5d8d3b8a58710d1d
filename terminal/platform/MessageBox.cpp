/*
 * Routes message boxes through the installed seam. The real box maps the icon enum to Qt's, titles
 * an uncaptioned box with the application display name and runs modally over a weakly held parent.
 * The fake records each call and runs an optional hook.
 */
#include "MessageBox.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

namespace platform {

namespace {

// The function-local QPointer becomes null when its widget is destroyed, so a stale parent turns
// into no parent.
QPointer<QWidget>& Parent() {
    static QPointer<QWidget> parent;
    return parent;
}

} // namespace

void MessageBox(const QString& text, const QString& caption, MessageIcon icon) {
    MessageBoxSeam::current().show(text, caption, icon);
}

void SetMessageBoxParent(QWidget* parent) {
    Parent() = parent;
}

void QtMessageBox::show(const QString& text, const QString& caption, MessageIcon icon) {
    QMessageBox::Icon qtIcon = QMessageBox::NoIcon;
    switch (icon) {
    case MessageIcon::None:
        break;
    case MessageIcon::Information:
        qtIcon = QMessageBox::Information;
        break;
    case MessageIcon::Warning:
        qtIcon = QMessageBox::Warning;
        break;
    case MessageIcon::Error:
        qtIcon = QMessageBox::Critical;
        break;
    case MessageIcon::Question:
        qtIcon = QMessageBox::Question;
        break;
    }
    // An empty caption falls back to the display name.
    const QString title = caption.isEmpty() ? QGuiApplication::applicationDisplayName() : caption;
    QMessageBox box(qtIcon, title, text, QMessageBox::Ok, Parent().data());
    box.setObjectName(QStringLiteral("MessageBox"));
    box.exec();
}

void FakeMessageBox::show(const QString& text, const QString& caption, MessageIcon icon) {
    shown.push_back({text, caption, icon});
    // The hook receives the entry already stored in shown.
    if (onShow)
        onShow(shown.back());
}

QStringList FakeMessageBox::texts() const {
    QStringList list;
    for (const auto& entry : shown)
        list.append(entry.text);
    return list;
}

} // namespace platform
