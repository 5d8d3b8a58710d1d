// TFrm_admim: asks for the administrator password that unmasks the server
// address and port on the settings page.
#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace kestrin {

class TForm2;

// Compiled in and compared exactly; not kept in the configuration.
inline constexpr char kAdminPassword[] = "3924751";

class TFrm_admim : public QDialog {
    Q_OBJECT
public:
    explicit TFrm_admim(TForm2* form);

    void cxButton2Click();
    void Edit1KeyPress(); // Enter in Edit1

    QLabel* Label1 = nullptr;
    QLineEdit* Edit1 = nullptr;
    QPushButton* cxButton2 = nullptr;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void check();
    TForm2* form_;
};

} // namespace kestrin
