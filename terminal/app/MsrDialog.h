// TFrm_MSR: the card-number dialog. It reports through the main window's
// MsrResult (0 accepted, -6 cancelled or refused) and MsrCardData.
#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace kestrin {

class TForm2;

class TFrm_MSR : public QDialog {
    Q_OBJECT
public:
    explicit TFrm_MSR(TForm2& form);

    void cxButton2Click(); // 확 인
    void cxButton1Click(); // 취 소

    QLabel *cxLabel1 = nullptr, *Label1 = nullptr;
    QLineEdit *edt_card_1 = nullptr, *edt_card_2 = nullptr, *edt_card_3 = nullptr,
              *edt_card_4 = nullptr, *edt_card_5 = nullptr;
    QPushButton *cxButton2 = nullptr, *cxButton1 = nullptr;

    void done(int result) override;
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    TForm2& form_;
    bool closing_ = false;
};

} // namespace kestrin
