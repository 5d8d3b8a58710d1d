// Modal message boxes shown to the operator. The real one is a QMessageBox over
// the window set with SetMessageBoxParent; tests install FakeMessageBox.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

class QWidget;

namespace platform {

enum class MessageIcon { None, Information, Warning, Error, Question };

class MessageBoxSeam {
public:
    using Seam = MessageBoxSeam;
    virtual ~MessageBoxSeam() = default;
    // Returns when the operator has closed the box.
    virtual void show(const QString& text, const QString& caption, MessageIcon icon) = 0;

    static MessageBoxSeam& current();
    static MessageBoxSeam* install(MessageBoxSeam* seam);
};

// Shows `text` with an OK button and waits. An empty caption shows the
// application's display name (the title the program sets at start).
void MessageBox(const QString& text, const QString& caption = {},
                MessageIcon icon = MessageIcon::None);

// The window the real boxes are modal to and centred on (nullptr: none). The
// window is tracked weakly, so a destroyed window is simply forgotten.
void SetMessageBoxParent(QWidget* parent);

// Routes ulib::ShowMessage (the core's and uLib's messages) to MessageBox.
void RouteUlibMessages();

class QtMessageBox final : public MessageBoxSeam {
public:
    void show(const QString& text, const QString& caption, MessageIcon icon) override;
};

class FakeMessageBox final : public MessageBoxSeam {
public:
    struct Shown {
        QString text;
        QString caption;
        MessageIcon icon;
    };
    void show(const QString& text, const QString& caption, MessageIcon icon) override;

    std::vector<Shown> shown;
    // Runs while the "modal" box is up, e.g. to look at a dialog that is closing.
    std::function<void(const Shown&)> onShow;

    QStringList texts() const;
};

} // namespace platform
