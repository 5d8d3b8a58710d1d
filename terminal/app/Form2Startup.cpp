// Creation, first display, the entry reset, page switching, login and logout,
// the linked lists of the hidden rows, and closing.
#include "LocalClock.h"
#include "TForm2.h"
#include "Widgets.h"

#include <Frame.h>
#include <LogFile.h>
#include <Platform.h>
#include <uLib.h>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTcpSocket>
#include <QTimer>

namespace kestrin {

namespace {
// These indices follow the order in which buildLayout adds the pages to the pager.
constexpr int kTransactionPage = 0;
constexpr int kSettingsPage = 1;
constexpr int kLoginPage = 2;
// The program version: the initialisation request carries the same digits.
constexpr char kVersion[] = "42";
} // namespace

// buildLayout must run before connectHandlers, which reads the widget pointers it sets. FormCreate
// runs last so that any signal the widgets emit while it fills them already reaches a handler.
TForm2::TForm2(AppTiming timing, QWidget* parent)
    : QWidget(parent), timing_(timing), frameReader_(std::make_unique<core::FrameReader>()),
      log_(std::make_unique<core::LogFile>(localNow)) {
    buildLayout();

    auto oneShot = [this](const char* name, int ms) {
        auto* t = new QTimer(this);
        t->setObjectName(QLatin1String(name));
        t->setSingleShot(true);
        t->setInterval(ms);
        return t;
    };
    // All three timers are single-shot with intervals from timing_; they run only when started
    // elsewhere.
    Timer1 = oneShot("Timer1", timing_.replyTimeoutMs);
    Timer2 = oneShot("Timer2", timing_.autoCancelTimeoutMs);
    Timer3 = oneShot("Timer3", timing_.readerPollMs);
    ClientSocket1 = new QTcpSocket(this);
    ClientSocket1->setObjectName(QStringLiteral("ClientSocket1"));

    connectHandlers();
    // The application-wide filter lets this form see events for every widget; the destructor
    // removes it.
    qApp->installEventFilter(this);
    platform::SetMessageBoxParent(this);
    FormCreate();
}

// Removing the filter and cutting the socket's signals first stops a disconnect, emitted while the
// child socket is destroyed after this body, from reaching handlers of a form already being
// destroyed.
TForm2::~TForm2() {
    qApp->removeEventFilter(this);
    ClientSocket1->disconnect(this);
    Timer1->stop();
    Timer2->stop();
    Timer3->stop();
}

void TForm2::connectHandlers() {
    connect(Timer1, &QTimer::timeout, this, &TForm2::Timer1Timer);
    connect(Timer2, &QTimer::timeout, this, &TForm2::Timer2Timer);
    connect(Timer3, &QTimer::timeout, this, &TForm2::Timer3Timer);

    // The frame reader is cleared before the connect handler runs, so bytes left from an earlier
    // connection are not parsed with the new one.
    connect(ClientSocket1, &QTcpSocket::connected, this, [this] {
        lastSocketState_ = QAbstractSocket::ConnectedState;
        frameReader_->Reset();
        ClientSocket1Connect();
        // The write notification follows every connect, also when nothing was sent.
        ClientSocket1Write();
    });
    connect(ClientSocket1, &QTcpSocket::readyRead, this, &TForm2::ClientSocket1Read);
    connect(ClientSocket1, &QTcpSocket::disconnected, this, &TForm2::ClientSocket1Disconnect);
    // Only states other than Unconnected are recorded, so socketErrorKind sees the phase the
    // socket was in when it failed, even after it has dropped to Unconnected.
    connect(ClientSocket1, &QTcpSocket::stateChanged, this, [this](QAbstractSocket::SocketState s) {
        if (s != QAbstractSocket::UnconnectedState)
            lastSocketState_ = s;
    });
    connect(ClientSocket1, &QTcpSocket::errorOccurred, this,
            [this](QAbstractSocket::SocketError error) {
                // The peer closing after its reply is the normal end, seen as a disconnect.
                if (error == QAbstractSocket::RemoteHostClosedError)
                    return;
                const SocketErrorKind kind = socketErrorKind(error, lastSocketState_);
                int code = socketErrorCode(error);
                ClientSocket1Error(kind, code);
            });

    // Both OK buttons share one handler and react on mouse press, not on release.
    connect(AdvShapeButton3, &PictureButton::mouseDown, this, &TForm2::AdvShapeButton3MouseDown);
    connect(AdvShapeButton1, &PictureButton::mouseDown, this, &TForm2::AdvShapeButton3MouseDown);
    connect(AdvShapeButton7, &PictureButton::clicked, this, &TForm2::AdvShapeButton7Click);
    connect(AdvShapeButton8, &PictureButton::clicked, this, &TForm2::AdvShapeButton8Click);
    // Pressing Enter in the password box logs in the same way as the login button.
    connect(AdvLUEdit1, &QLineEdit::returnPressed, this, &TForm2::AdvShapeButton8Click);
    connect(AdvShapeButton10, &PictureButton::clicked, this, &TForm2::AdvShapeButton10Click);
    connect(AdvGlowButton2, &PictureButton::clicked, this, &TForm2::AdvGlowButton2Click);
    connect(btn_exe, &PictureButton::clicked, this, &TForm2::btn_exeClick);
    // The back button uses the gear's handler, which decides the direction from the current page
    // and login state.
    connect(btn_back, &PictureButton::clicked, this, &TForm2::btn_exeClick);
    connect(AdvShapeButton5, &PictureButton::clicked, this, &TForm2::AdvShapeButton5Click);
    connect(AdvShapeButton11, &PictureButton::clicked, this, &TForm2::AdvShapeButton11Click);
    connect(AdvShapeButton12, &PictureButton::clicked, this, &TForm2::AdvShapeButton12Click);
    connect(AdvShapeButton13, &PictureButton::clicked, this, &TForm2::AdvShapeButton13Click);
    connect(AdvShapeButton9, &PictureButton::clicked, this, &TForm2::AdvShapeButton9Click);
    connect(Button1, &QPushButton::clicked, this, &TForm2::Button1Click);
    connect(btn_cng, &QPushButton::clicked, this, &TForm2::btn_cng2Click);
    connect(btn_bk, &QPushButton::clicked, this, &TForm2::btn_bkClick);
    connect(chkTopMost, &QCheckBox::toggled, this, &TForm2::chkTopMostPropertiesChange);
    connect(rg_auth_gb, &RadioGroup::indexChanged, this, &TForm2::rg_auth_gbPropertiesChange);

    // memoHasLines_ is cleared only when the memo becomes empty outside a line being added, which
    // addingMemoLine_ marks.
    connect(memo_ret, &QPlainTextEdit::textChanged, this, [this] {
        if (!addingMemoLine_ && memo_ret->document()->isEmpty())
            memoHasLines_ = false;
    });
    connect(cb_healType, &QComboBox::currentIndexChanged, this, &TForm2::onHealTypeChange);
    // Only an operator's pick (activated), not a programmatic index change, moves focus to Edit5.
    connect(cb_healType, &QComboBox::activated, this, [this] { Edit5->setFocus(); });
    connect(cb_teacher, &QComboBox::currentIndexChanged, this, &TForm2::onTeacherChange);
    connect(cb_price, &QComboBox::currentIndexChanged, this, &TForm2::onPriceChange);
    connect(ComboBox1, &QComboBox::currentTextChanged, this, &TForm2::onComboBox1Change);

    // Focus moves on when a box reaches its exact length. For example, typing the third character
    // in Edit2 moves to Edit3, the second in Edit3 to Edit4, and the fifth in Edit4 to the
    // password box.
    connect(Edit2, &QLineEdit::textChanged, this, [this] { loginBoxChanged(Edit2, 3, Edit3); });
    connect(Edit3, &QLineEdit::textChanged, this, [this] { loginBoxChanged(Edit3, 2, Edit4); });
    connect(Edit4, &QLineEdit::textChanged, this,
            [this] { loginBoxChanged(Edit4, 5, AdvLUEdit1); });

    // Each button's hint text is captured by value in its own pair of enter/leave lambdas.
    const struct {
        PictureButton* button;
        const char16_t* hint;
    } hints[] = {{AdvGlowButton2, u"수동 업데이트"},
                 {btn_exe, u"환경설정"},
                 {btn_back, u"돌아가기"},
                 {AdvShapeButton5, u"홈페이지 연결"}};
    for (const auto& h : hints) {
        PictureButton* b = h.button;
        const QString text = QString::fromUtf16(h.hint);
        connect(b, &PictureButton::hoverEnter, this, [this, b, text] { hoverHint(b, text, true); });
        connect(b, &PictureButton::hoverLeave, this,
                [this, b, text] { hoverHint(b, text, false); });
    }
}

// Any nonzero result from LoadIniFile skips the resets below, leaving the pager on its first page
// and the memo placeholder in place.
void TForm2::FormCreate() {
    // The task bar shows the window's caption from here on.
    QGuiApplication::setApplicationDisplayName(windowTitle());
    LoginState = QStringLiteral("N");
    OpenLogFile();
    const int loaded = LoadIniFile();
    // Filling happens before the early return, so the login boxes show the stored number even when
    // loading fails.
    fillBizNoBoxes();
    if (loaded != 0)
        return;
    rg_auth_gb->setItemIndex(0);
    rg_input->setItemIndex(0);
    AdvOfficePager1->setCurrentIndex(kTransactionPage);
    TabRowHeight = 4;
    memo_ret->clear();
    for (QLineEdit* e : {edt_card_1, edt_card_2, edt_card_3, edt_card_4})
        e->setEnabled(false);
}

// BizNoFilling set to "Y" stops loginBoxChanged from moving focus while the boxes are filled. The
// start positions 1, 4 and 6 with lengths 3, 2 and 5 follow each other with no gap (1 + 3 = 4, 4 +
// 2 = 6).
void TForm2::fillBizNoBoxes() {
    BizNoFilling = QStringLiteral("Y");
    const std::u16string biz = AdvLUEdit5->text().toStdU16String();
    Edit2->setText(QString::fromStdU16String(ulib::CopyBytes(biz, 1, 3)));
    Edit3->setText(QString::fromStdU16String(ulib::CopyBytes(biz, 4, 2)));
    Edit4->setText(QString::fromStdU16String(ulib::CopyBytes(biz, 6, 5)));
    BizNoFilling = QStringLiteral("N");
}

void TForm2::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // FormShow runs only on the first show, so later shows, such as after a minimise, leave the
    // entries as they are.
    if (!shown_) {
        shown_ = true;
        FormShow();
    }
}

void TForm2::FormShow() {
    // Each character of kVersion becomes one digit, so "42" gives "4.2 Version."; any characters
    // past the second are ignored.
    cxLabel25->setText(QStringLiteral("%1.%2 Version.")
                           .arg(QLatin1Char(kVersion[0]))
                           .arg(QLatin1Char(kVersion[1])));
    init();
    // init has already chosen the page from LoginState; this picks the page again and also sets
    // the login focus.
    if (LoginState == QLatin1String("Y")) {
        showform();
    } else {
        loginform();
        Edit2->setFocus();
    }
    // Starts the settings toggle from its outward state: gear shown, back hidden.
    btn_exe->show();
    btn_back->hide();
}

void TForm2::init() {
    // Clicking the hidden button runs btn_cng2Click before the entries are cleared.
    btn_cng->click();
    cancel_1->clear();
    cancel_2->clear();
    edt_amt->clear();
    edt_teacher->clear();
    for (QComboBox* c : {cb_price, cb_healType, cb_teacher}) {
        c->clear();
        // Index -1 leaves each emptied combo box with no current item.
        c->setCurrentIndex(-1);
    }
    for (QLineEdit* e : {edt_card_1, edt_card_2, edt_card_3, edt_card_4, edt_card_5})
        e->clear();
    cb_healType->setEnabled(false);
    edt_reason->setEnabled(false);
    // A LoginState other than "N" or "Y" leaves the current page unchanged.
    if (LoginState == QLatin1String("N"))
        AdvOfficePager1->setCurrentIndex(kLoginPage);
    else if (LoginState == QLatin1String("Y"))
        AdvOfficePager1->setCurrentIndex(kTransactionPage);
}

void TForm2::loginform() {
    for (PictureButton* b :
         {AdvShapeButton10, AdvShapeButton11, AdvShapeButton12, AdvShapeButton13})
        b->hide();
    AdvOfficePager1->setCurrentIndex(kLoginPage);
}

void TForm2::showform() {
    AdvOfficePager1->setCurrentIndex(kTransactionPage);
}

// Only four page and login pairs move. For example, logged out on the login page, a click goes to
// settings and swaps gear for back, and the next click returns to the login page. Every other
// pair, such as the transaction page while logged out, does nothing.
void TForm2::btn_exeClick() {
    const int page = AdvOfficePager1->currentIndex();
    const bool in = LoginState == QLatin1String("Y");
    const bool out = LoginState == QLatin1String("N");
    int next = -1;
    bool toSettings = false;
    if (page == kTransactionPage && in) {
        next = kSettingsPage;
        toSettings = true;
    } else if (page == kSettingsPage && in) {
        next = kTransactionPage;
    } else if (page == kLoginPage && out) {
        next = kSettingsPage;
        toSettings = true;
    } else if (page == kSettingsPage && out) {
        next = kLoginPage;
    }
    if (next < 0)
        return;
    AdvOfficePager1->setCurrentIndex(next);
    btn_exe->setVisible(!toSettings);
    btn_back->setVisible(toSettings);
}

void TForm2::hoverHint(PictureButton* button, const QString& hint, bool enter) {
    if (enter) {
        cxLabel1->setText(hint);
        // The hint's left edge is aligned with the button's left edge in window coordinates, while
        // its y stays where buildBottomBar put it.
        cxLabel1->move(button->mapTo(this, QPoint(0, 0)).x(), cxLabel1->y());
        cxLabel1->adjustSize();
        cxLabel1->show();
        cxLabel1->raise();
    } else {
        cxLabel1->clear();
        cxLabel1->hide();
    }
}

void TForm2::loginBoxChanged(QLineEdit* box, int length, QWidget* next) {
    // Requiring the exact length means typing past it does not move focus again.
    if (BizNoFilling == QLatin1String("N") && box->text().size() == length)
        next->setFocus();
}

void TForm2::AdvShapeButton8Click() {
    // Only the password is checked here; the business-number boxes are passed on as they are.
    if (AdvLUEdit1->text().isEmpty()) {
        platform::MessageBox(QStringLiteral("비밀번호를 입력해주세요."));
        return;
    }
    LoadInitData();
}

// Refresh runs the same load as login, but without the empty-password check.
void TForm2::AdvGlowButton2Click() {
    LoadInitData();
}

void TForm2::AdvShapeButton10Click() {
    LoginState = QStringLiteral("N");
    OpenLogFile();
    const int loaded = LoadIniFile();
    fillBizNoBoxes();
    // Unlike FormCreate, which stops on any nonzero result, this stops only on -1; other results
    // continue to the resets below.
    if (loaded == -1)
        return;
    rg_auth_gb->setItemIndex(0);
    rg_input->setItemIndex(0);
    AdvOfficePager1->setCurrentIndex(kTransactionPage);
    TabRowHeight = 4;
    memo_ret->clear();
    for (QLineEdit* e : {edt_card_1, edt_card_2, edt_card_3, edt_card_4})
        e->setEnabled(false);
    AdvLUEdit1->clear();
    lb_ret->clear();
    // The boxes are cleared with BizNoFilling set to "Y", so the numbers fillBizNoBoxes just wrote
    // are emptied without focus jumping.
    BizNoFilling = QStringLiteral("Y");
    Edit2->clear();
    Edit3->clear();
    Edit4->clear();
    BizNoFilling = QStringLiteral("N");
    loginform();
    Edit2->setFocus();
}

// Kind 0 (request) clears and disables both cancel boxes. Kind 1 (cancel) enables only the
// approval number and writes today's date into the still-disabled date box. Any other kind returns
// before the blue OK button is shown over the grey one.
void TForm2::setCancelFields(int kind) {
    if (kind == 0) {
        cancel_1->clear();
        cancel_2->clear();
        cancel_1->setEnabled(false);
        cancel_2->setEnabled(false);
    } else if (kind == 1) {
        cancel_1->setEnabled(false);
        cancel_2->setEnabled(true);
        cancel_1->setText(platform::GetLocalTime().date().toString(QStringLiteral("yyyy-MM-dd")));
    } else {
        return;
    }
    AdvShapeButton3->show();
}

void TForm2::rg_auth_gbPropertiesChange() {
    // init clears the cancel boxes before setCancelFields fills them for the chosen kind.
    init();
    setCancelFields(rg_auth_gb->itemIndex());
}

void TForm2::onHealTypeChange() {
    const int i = cb_healType->currentIndex();
    // Choosing a heal type selects the teacher at the same index, which in turn selects the price
    // at that index and copies it into edt_amt. An index past the end becomes -1. For example,
    // index 2 with two teachers clears the teacher selection.
    cb_teacher->setCurrentIndex(i < cb_teacher->count() ? i : -1);
    // Manual entry shows the amount box and hides cb_price, which shares its rectangle.
    if (cb_healType->currentText() == QLatin1String("수기입력")) {
        edt_amt->show();
        lb_reason->show();
        edt_reason->show();
        btn_bk->show();
        cb_price->hide();
    } else {
        ComboBox1->hide();
        edt_reason->clear();
    }
}

void TForm2::onTeacherChange() {
    const int i = cb_teacher->currentIndex();
    cb_price->setCurrentIndex(i < cb_price->count() ? i : -1);
    edt_teacher->setText(cb_teacher->currentText());
}

void TForm2::onPriceChange() {
    edt_amt->setText(cb_price->currentText());
}

// Choosing "기타" opens the reason box for typing. Any other entry locks it, and copies the entry
// into it only when the entry is longer than five characters, so "선택" with two characters leaves
// it unchanged.
void TForm2::onComboBox1Change() {
    const QString text = ComboBox1->currentText();
    if (text == QLatin1String("기타")) {
        edt_reason->setReadOnly(false);
        edt_reason->setEnabled(true);
        edt_reason->clear();
        edt_reason->setFocus();
    } else {
        edt_reason->setReadOnly(true);
        edt_reason->setEnabled(false);
        Edit5->setFocus();
        if (text.size() > 5)
            edt_reason->setText(text);
    }
}

// Reverses manual entry: the amount and reason are cleared and hidden, and cb_price shows again in
// their place.
void TForm2::btn_bkClick() {
    edt_amt->hide();
    edt_amt->clear();
    lb_reason->hide();
    edt_reason->clear();
    edt_reason->hide();
    cb_price->show();
    btn_bk->hide();
}

void TForm2::closeEvent(QCloseEvent* event) {
    FormClose();
    event->accept();
}

// closed_ makes the shutdown run once even if close is requested again. It stops the timers,
// closes the reader port and sounds a 100 ms beep.
void TForm2::FormClose() {
    if (closed_)
        return;
    closed_ = true;
    Timer1->stop();
    Timer2->stop();
    Timer3->stop();
    platform::AR_ClosePort(ReaderPort);
    beep(100);
}

// SleepMs blocks the calling thread for the whole beep, so the window does not respond for ms
// milliseconds.
void TForm2::beep(int ms) {
    platform::AR_BuzzerOn(ReaderPort);
    platform::SleepMs(ms);
    platform::AR_BuzzerOff(ReaderPort);
}

} // namespace kestrin
