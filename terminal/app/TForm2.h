// The terminal's main window. It owns the terminal state, every input field
// the transaction engine reads, the client socket and the three timers; the
// handlers keep their names so the log and the operator's manual match the code.
// The bodies are split by area: Form2Layout, Form2Startup, Form2Exchange,
// Form2Timers, Form2CardInput, Form2Extras, Form2Files.
#pragma once

#include "AppTiming.h"

#include <QAbstractSocket>
#include <QStringList>
#include <QWidget>

#include <memory>
#include <string>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QTcpSocket;
class QTimer;

namespace core {
class FrameReader;
class LogFile;
} // namespace core

namespace kestrin {

class CurrencyEdit;
class PictureButton;
class RadioGroup;

// Error kinds of the client socket, as the error handler distinguishes them.
enum class SocketErrorKind { General, Send, Receive, Connect, Disconnect, Accept, Lookup };

class TForm2 : public QWidget {
    Q_OBJECT
public:
    explicit TForm2(AppTiming timing = AppTiming(), QWidget* parent = nullptr);
    ~TForm2() override;

    // ---- terminal state ---------------------------------------------------
    QString RequestText;
    // The request the reply timers wait for: what the last write handler sent.
    // RequestText may be rebuilt meanwhile by an entry that could not go out on
    // the busy connection; the automatic cancellation must withdraw what was sent.
    QString SentRequestText;
    QString CurrentCardNo;
    bool ResponseReceived = false;
    int AutoCancelStage = 0;
    QString LoginState = QStringLiteral("N");
    QString BizNoFilling = QStringLiteral("N");
    QString MerchantName, MerchantNo, MerchantOwner, MerchantCall, MerchantAddress;
    QString MerchantInfoReady = QStringLiteral("N");
    QString HomepageUrl;
    int PresetAmount = 0;
    QString LogFileName;
    int ReaderPort = 0;
    bool ReaderReady = false;
    QString WedgeBuffer;
    QString MsrCardData;
    int MsrResult = 0;
    QStringList HealTypeCodes, TeacherCodes;
    QString AfterSchoolListed, TherapyListed;
    long long AfterSchoolBalance = 0, TherapyBalance = 0;
    int TabRowHeight = 12;

    // ---- operations ---------------------------------------------------------
    void FormCreate();
    void FormShow();
    void init();
    void loginform();
    void showform();
    void btn_exeClick();
    void AdvShapeButton8Click();
    void AdvShapeButton10Click();
    void AdvGlowButton2Click();
    void rg_auth_gbPropertiesChange();
    void FormClose();

    void ProcessReaderCard(const QString& cardNo);
    void AdvShapeButton3MouseDown();
    void LoadInitData();
    void LoadEtcData();
    void ClientSocket1Connect();
    void ClientSocket1Write();
    void ClientSocket1Read();
    void ClientSocket1Error(SocketErrorKind kind, int& errorCode);
    void ClientSocket1Disconnect();
    void splitResData(const QString& reply);
    void LastMsg();

    void Timer1Timer();
    void Timer2Timer();
    void Timer3Timer();
    // Returns nothing: the watcher never swallows a character.
    void FormKeyPress(QChar key);
    void AdvShapeButton7Click();
    void AdvGlowButton3Click();

    void Button1Click();
    void AdvShapeButton5Click();
    void AdvShapeButton11Click();
    void AdvShapeButton12Click();
    void AdvShapeButton13Click();
    void PlayMidi(const QString& filename);
    void PlayOkSignal();
    void PlayErrSignal();

    int LoadIniFile();
    int SaveIniFile();
    void btn_cng2Click();
    void AdvShapeButton9Click();
    void chkTopMostPropertiesChange();
    void OpenLogFile();
    void PutLog(const QString& aData, const QString& aLogWrite = QStringLiteral("Y"));

    // Portal address of one bar button (empty suffix: the home page).
    QString portalAddress(const QString& page) const;
    // Winsock-style number logged for a socket error (see README).
    static int socketErrorCode(QAbstractSocket::SocketError error);
    static SocketErrorKind socketErrorKind(QAbstractSocket::SocketError error,
                                           QAbstractSocket::SocketState stateBefore);

    // Unlock from the administrator dialog.
    void adminUnlocked();

    // ---- controls (objectName = member name) -------------------------------
    QStackedWidget* AdvOfficePager1 = nullptr;
    QWidget *AdvPage1 = nullptr, *AdvPage2 = nullptr, *AdvPage3 = nullptr;
    // transaction page
    QLabel *cxLabel19 = nullptr, *cxLabel5 = nullptr;
    RadioGroup *rg_auth_gb = nullptr, *rg_input = nullptr;
    PictureButton* AdvShapeButton7 = nullptr;
    QLineEdit *edt_card_1 = nullptr, *edt_card_2 = nullptr, *edt_card_3 = nullptr,
              *edt_card_4 = nullptr, *edt_card_5 = nullptr;
    QLineEdit *cancel_2 = nullptr, *cancel_1 = nullptr;
    QPlainTextEdit* memo_ret = nullptr;
    PictureButton *AdvShapeButton3 = nullptr, *AdvShapeButton1 = nullptr;
    // hidden rows
    QComboBox *cb_healType = nullptr, *cb_teacher = nullptr, *cb_price = nullptr,
              *ComboBox1 = nullptr;
    QLineEdit* edt_teacher = nullptr;
    CurrencyEdit* edt_amt = nullptr;
    QPushButton *btn_cng = nullptr, *btn_bk = nullptr;
    QLabel* lb_reason = nullptr;
    QLineEdit *edt_reason = nullptr, *Edit5 = nullptr;
    // login page
    QLineEdit *Edit2 = nullptr, *Edit3 = nullptr, *Edit4 = nullptr, *AdvLUEdit1 = nullptr,
              *AdvLUEdit5 = nullptr;
    PictureButton* AdvShapeButton8 = nullptr;
    QCheckBox* CheckBox1 = nullptr;
    // settings page
    QLabel* cxLabel25 = nullptr;
    QLineEdit *edt_merchant = nullptr, *edt_merchant_nm = nullptr, *edt_ip = nullptr,
              *edt_port = nullptr, *ip2 = nullptr, *port2 = nullptr;
    QWidget* AdvPanel17 = nullptr;
    QPushButton* Button1 = nullptr;
    QCheckBox* chkTopMost = nullptr;
    PictureButton* AdvShapeButton9 = nullptr;
    QLineEdit *edt_merchant_address = nullptr, *edt_merchant_call = nullptr,
              *edt_term_bill_cnt = nullptr, *cxTextEdit1 = nullptr;
    // bottom bar
    QLabel *lb_ret = nullptr, *cxLabel1 = nullptr;
    PictureButton *AdvGlowButton2 = nullptr, *btn_exe = nullptr, *btn_back = nullptr,
                  *AdvShapeButton5 = nullptr, *AdvShapeButton10 = nullptr,
                  *AdvShapeButton11 = nullptr, *AdvShapeButton12 = nullptr,
                  *AdvShapeButton13 = nullptr;
    QLineEdit* edit1 = nullptr;

    QTimer *Timer1 = nullptr, *Timer2 = nullptr, *Timer3 = nullptr;
    QTcpSocket* ClientSocket1 = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void buildLayout();
    void buildTransactionPage();
    void buildSettingsPage();
    void buildLoginPage();
    void buildBottomBar();
    void connectHandlers();

    // Shared tail of the two transaction operations; false when a check failed.
    bool prepareTransaction(const QString& cardNo);
    void openConnection();
    void activateSocket();
    // toTXT for an accepted reply; false when the receipt broke off (reported).
    bool writeReceipt(const QString& reply);
    bool socketActive() const;
    void addMemoLine(const QString& line);
    void fillBizNoBoxes();
    void setCancelFields(int kind);
    void applyTopMost();
    void beep(int ms);
    void hoverHint(PictureButton* button, const QString& hint, bool enter);
    void onHealTypeChange();
    void onTeacherChange();
    void onPriceChange();
    void onComboBox1Change();
    void btn_bkClick();
    void loginBoxChanged(QLineEdit* box, int length, QWidget* next);
    void handleFrame(const std::string& frame);

    AppTiming timing_;
    std::unique_ptr<core::FrameReader> frameReader_;
    std::unique_ptr<core::LogFile> log_;
    QString socketHost_;
    int socketPort_ = 0;
    QAbstractSocket::SocketState lastSocketState_ = QAbstractSocket::UnconnectedState;
    bool memoHasLines_ = true; // the design text
    bool addingMemoLine_ = false;
    bool shown_ = false;
    bool closed_ = false;
};

} // namespace kestrin
