// The window's pages, rows and bar. Positions are fixed: the window does not resize.
#include "TForm2.h"
#include "Widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QValidator>

namespace kestrin {

namespace {

// Password boxes show a fixed mask character of their own.
class MaskStyle : public QProxyStyle {
public:
    // Keeps the character that is shown in place of each typed character.
    explicit MaskStyle(QChar mask) : mask_(mask) {}
    // Answers two of the line-edit style hints itself and passes every other hint to the wrapped
    // style. The password hint returns the stored character's UTF-16 code.
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* ret) const override {
        if (hint == QStyle::SH_LineEdit_PasswordCharacter)
            return mask_.unicode();
        // A delay of zero hides each typed character at once, so the plain character is never
        // shown briefly before the mask.
        if (hint == QStyle::SH_LineEdit_PasswordMaskDelay)
            return 0;
        return QProxyStyle::styleHint(hint, option, widget, ret);
    }

private:
    QChar mask_;
};

// Limits what the operator types, not what the program puts into the box: a
// configured value longer than the box (a host name in edt_ip) is used and
// saved back whole, where QLineEdit::setMaxLength would cut it.
class TypingLimit : public QValidator {
public:
    // The limit counts QString UTF-16 code units, not bytes.
    TypingLimit(int limit, QObject* parent) : QValidator(parent), limit_(limit) {}
    // There is no Intermediate state: any edit that leaves the text at or under the limit is
    // accepted, and any that goes over is refused whole. With a limit of 8, the eighth typed
    // character is kept and a ninth keystroke or paste is rejected.
    State validate(QString& input, int&) const override {
        return input.size() <= limit_ ? Acceptable : Invalid;
    }

private:
    int limit_;
};

// A maxLength of zero or less attaches no validator, so typing is unlimited. The validator is
// parented to the box and is destroyed with it.
QLineEdit* edit(QWidget* parent, const QString& name, const QRect& geometry, int maxLength = 0) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(name);
    e->setGeometry(geometry);
    if (maxLength > 0)
        e->setValidator(new TypingLimit(maxLength, e));
    return e;
}

// An empty name leaves the object name unset, so the style sheet's name selectors cannot match
// that label.
QLabel* label(QWidget* parent, const QString& name, const QString& text, const QRect& geometry) {
    auto* l = new QLabel(text, parent);
    if (!name.isEmpty())
        l->setObjectName(name);
    l->setGeometry(geometry);
    return l;
}

// Every row caption sits at x 20 with a 120×34 box, so only y varies. The widget is owned by its
// parent and is not returned.
void rowLabel(QWidget* parent, const QString& text, int y) {
    auto* r = new RowLabel(text, parent);
    r->setGeometry(20, y, 120, 34);
}

QComboBox* combo(QWidget* parent, const QString& name, const QRect& geometry) {
    auto* c = new QComboBox(parent);
    c->setObjectName(name);
    c->setGeometry(geometry);
    return c;
}

// These are the shared fill colours for the picture buttons; the bottom bar uses lightened forms
// of kNavy.
const QColor kBlue(0x1f, 0x6f, 0xd0);
const QColor kGrey(0x8a, 0x93, 0x9e);
const QColor kTeal(0x1b, 0x9a, 0xa8);
const QColor kNavy(0x2c, 0x3e, 0x66);

} // namespace

// The pager must exist before the page builders run, because they fill AdvPage1 to AdvPage3. The
// insertion order sets page indices 0, 1 and 2, which Form2Startup.cpp names as the transaction,
// settings and login pages.
void TForm2::buildLayout() {
    setObjectName(QStringLiteral("TForm2"));
    setWindowTitle(QStringLiteral("아동센터 출석전자카드"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    // The height of 726 is the 676-pixel pager plus the 50-pixel bottom bar.
    setFixedSize(752, 726);
    // Subtracting the window's own centre from the screen's available centre gives the top-left
    // corner that centres the fixed-size window. With no screen yet, placement is left to the
    // window system.
    if (const QScreen* s = screen())
        move(s->availableGeometry().center() - rect().center());
    QFont f(QStringLiteral("NanumGothic"));
    f.setPointSize(10);
    setFont(f);
    // The id selectors depend on the object names set below (AdvPage1, AdvPage2, lb_ret, cxLabel1,
    // bottomBar), so renaming a widget silently drops its styling.
    setStyleSheet(QStringLiteral(
        "TForm2, QWidget#AdvPage1, QWidget#AdvPage2 { background: #eef3f9; }"
        "QLineEdit { border: 1px solid #9fb3cc; border-radius: 3px; padding: 2px 4px;"
        "  background: white; }"
        "QLineEdit:disabled { background: #e4e9ef; color: #556; }"
        "QPlainTextEdit { border: 1px solid #9fb3cc; background: white; }"
        "QLabel#lb_ret { color: #1f3b66; }"
        "QLabel#cxLabel1 { background: #fffbe0; border: 1px solid #d8c66a; padding: 1px 4px; }"
        "QWidget#bottomBar { background: #2c3e66; }"
        "QLabel#lb_ret { color: white; }"));

    AdvOfficePager1 = new QStackedWidget(this);
    AdvOfficePager1->setObjectName(QStringLiteral("AdvOfficePager1"));
    AdvOfficePager1->setGeometry(0, 0, 752, 676);
    AdvPage1 = new QWidget;
    AdvPage1->setObjectName(QStringLiteral("AdvPage1"));
    AdvPage2 = new QWidget;
    AdvPage2->setObjectName(QStringLiteral("AdvPage2"));
    AdvPage3 = new QWidget;
    AdvPage3->setObjectName(QStringLiteral("AdvPage3"));
    // Plain QWidgets paint a style-sheet background only with WA_StyledBackground set.
    for (QWidget* page : {AdvPage1, AdvPage2, AdvPage3})
        page->setAttribute(Qt::WA_StyledBackground);
    AdvOfficePager1->addWidget(AdvPage1);
    AdvOfficePager1->addWidget(AdvPage2);
    AdvOfficePager1->addWidget(AdvPage3);

    // Each builder assigns member pointers that connectHandlers later uses, so all four must run
    // before any signal is connected.
    buildTransactionPage();
    buildSettingsPage();
    buildLoginPage();
    buildBottomBar();
}

void TForm2::buildTransactionPage() {
    QWidget* p = AdvPage1;
    auto* banner = new TitleBanner(QStringLiteral("아동센터 출석전자카드"), p);
    banner->setObjectName(QStringLiteral("AdvPanel1"));
    banner->setGeometry(0, 0, 752, 90);
    // Sits inside the banner at y 58, below the banner's title text, in a lighter colour.
    cxLabel19 = label(banner, QStringLiteral("cxLabel19"), QStringLiteral("가맹점명"),
                      QRect(24, 58, 560, 26));
    cxLabel19->setStyleSheet(QStringLiteral("color: #eaf4ff; font-size: 12pt;"));
    // Kept empty and hidden at the banner's right end.
    cxLabel5 = label(banner, QStringLiteral("cxLabel5"), QString(), QRect(590, 58, 150, 26));
    cxLabel5->hide();

    rowLabel(p, QStringLiteral("출석구분"), 108);
    // Index 0 is a request and index 1 a cancellation; setCancelFields acts on exactly these two
    // values.
    rg_auth_gb = new RadioGroup(QStringLiteral("rg_auth_gb"),
                                {QStringLiteral("출석 요청"), QStringLiteral("출석 취소")}, p);
    rg_auth_gb->setGeometry(150, 108, 330, 34);
    // The visible manual-entry button. The rg_input group with the same choices stays hidden
    // beside it, and FormCreate still sets its index.
    AdvShapeButton7 =
        new PictureButton(QStringLiteral("AdvShapeButton7"), QStringLiteral("수기입력"), kTeal, p);
    AdvShapeButton7->setGeometry(612, 106, 120, 38);
    rg_input = new RadioGroup(QStringLiteral("rg_input"),
                              {QStringLiteral("카드리더기"), QStringLiteral("수기입력")}, p);
    rg_input->setGeometry(480, 108, 120, 34);
    rg_input->hide();

    rowLabel(p, QStringLiteral("카드번호"), 156);
    // This is an array of pointers to the members, so the loop can assign them. The boxes start at
    // x 150 + i×112, each 90 wide. For example, box 0 spans 150–240, its dash 244–258, and box 1
    // starts at 262.
    QLineEdit** cards[] = {&edt_card_1, &edt_card_2, &edt_card_3, &edt_card_4};
    for (int i = 0; i < 4; ++i) {
        *cards[i] =
            edit(p, QStringLiteral("edt_card_%1").arg(i + 1), QRect(150 + i * 112, 156, 90, 34));
        (*cards[i])->setAlignment(Qt::AlignCenter);
        // Only the gaps between the four boxes get a dash, so three are drawn.
        if (i < 3)
            label(p, QString(), QStringLiteral("-"), QRect(244 + i * 112, 156, 14, 34))
                ->setAlignment(Qt::AlignCenter);
    }
    // A fifth card box is created but hidden; init() still clears it.
    edt_card_5 = edit(p, QStringLiteral("edt_card_5"), QRect(600, 156, 60, 34));
    edt_card_5->hide();

    rowLabel(p, QStringLiteral("승인번호"), 204);
    // Cancel date and approval number are limited to 10 and 8 typed characters. The date that
    // setCancelFields writes, in yyyy-MM-dd form, is exactly 10 characters.
    cancel_2 = edit(p, QStringLiteral("cancel_2"), QRect(150, 204, 160, 34), 8);
    label(p, QString(), QStringLiteral("(출석 취소시 입력)"), QRect(320, 204, 200, 34));
    rowLabel(p, QStringLiteral("승인일자"), 252);
    cancel_1 = edit(p, QStringLiteral("cancel_1"), QRect(150, 252, 160, 34), 10);
    label(p, QString(), QStringLiteral("(출석 취소시 선택 입력)"), QRect(320, 252, 200, 34));

    // The placeholder text stays until FormCreate or logout clears the memo after the settings
    // load.
    memo_ret = new QPlainTextEdit(p);
    memo_ret->setObjectName(QStringLiteral("memo_ret"));
    memo_ret->setGeometry(20, 300, 712, 270);
    memo_ret->setReadOnly(true);
    memo_ret->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memo_ret->setPlainText(QStringLiteral("cxMemo1"));

    // The grey button lies beneath; it shows while the blue one is hidden.
    AdvShapeButton1 =
        new PictureButton(QStringLiteral("AdvShapeButton1"), QStringLiteral("확인"), kGrey, p);
    AdvShapeButton1->setGeometry(276, 584, 200, 70);
    AdvShapeButton3 =
        new PictureButton(QStringLiteral("AdvShapeButton3"), QStringLiteral("확인"), kBlue, p);
    AdvShapeButton3->setGeometry(276, 584, 200, 70);
    // Both buttons get the same 18-point bold font, so the caption does not change size when the
    // blue one is shown or hidden over the grey one.
    QFont big = AdvShapeButton3->font();
    big.setPointSize(18);
    big.setBold(true);
    AdvShapeButton3->setFont(big);
    AdvShapeButton1->setFont(big);

    // Rows kept hidden: the program still fills and reads them.
    auto* healRow = new QWidget(p);
    healRow->setObjectName(QStringLiteral("AdvPanelHealType"));
    healRow->setGeometry(20, 300, 712, 34);
    healRow->hide();
    cb_healType = combo(healRow, QStringLiteral("cb_healType"), QRect(130, 0, 260, 30));
    auto* teacherRow = new QWidget(p);
    teacherRow->setObjectName(QStringLiteral("AdvPanelTeacher"));
    teacherRow->setGeometry(20, 340, 712, 34);
    teacherRow->hide();
    cb_teacher = combo(teacherRow, QStringLiteral("cb_teacher"), QRect(130, 0, 200, 30));
    edt_teacher = edit(teacherRow, QStringLiteral("edt_teacher"), QRect(340, 0, 120, 30), 8);
    // A 1-pixel-wide box at the row's right edge. The heal-type and ComboBox1 handlers use it as a
    // focus target.
    Edit5 = edit(teacherRow, QStringLiteral("Edit5"), QRect(711, 0, 1, 30));
    auto* amountRow = new QWidget(p);
    amountRow->setObjectName(QStringLiteral("AdvPanelAmount"));
    amountRow->setGeometry(20, 380, 712, 34);
    amountRow->hide();
    edt_amt = new CurrencyEdit(QStringLiteral("edt_amt"), amountRow);
    edt_amt->setGeometry(130, 0, 120, 30);
    // Hidden, but init() calls click() on it, which still runs its connected handler.
    btn_cng = new QPushButton(QStringLiteral("금액세팅"), amountRow);
    btn_cng->setObjectName(QStringLiteral("btn_cng"));
    btn_cng->setGeometry(255, 0, 80, 30);
    btn_cng->hide();
    ComboBox1 = combo(amountRow, QStringLiteral("ComboBox1"), QRect(340, 0, 120, 30));
    // The list starts with one entry, which is the current text until more are added.
    ComboBox1->addItem(QStringLiteral("선택"));
    lb_reason = label(amountRow, QStringLiteral("lb_reason"), QStringLiteral("변경사유"),
                      QRect(465, 0, 60, 30));
    // Stays read-only and disabled until ComboBox1 is set to the "기타" entry.
    edt_reason = edit(amountRow, QStringLiteral("edt_reason"), QRect(525, 0, 140, 30), 80);
    edt_reason->setReadOnly(true);
    btn_bk = new QPushButton(QStringLiteral("←"), amountRow);
    btn_bk->setObjectName(QStringLiteral("btn_bk"));
    btn_bk->setGeometry(670, 0, 40, 30);
    // Occupies the same rectangle as edt_amt. The heal-type handler and btn_bkClick decide which
    // of the two is visible.
    cb_price = combo(amountRow, QStringLiteral("cb_price"), QRect(130, 0, 120, 30));
}

void TForm2::buildSettingsPage() {
    QWidget* p = AdvPage2;
    auto* banner = new TitleBanner(QStringLiteral("아동센터 출석전자카드"), p);
    banner->setObjectName(QStringLiteral("AdvPanel2"));
    banner->setGeometry(0, 0, 752, 90);

    rowLabel(p, QStringLiteral("아동센터번호"), 112);
    // Both centre fields are read-only and disabled: they show loaded values but cannot be edited
    // on this page.
    edt_merchant = edit(p, QStringLiteral("edt_merchant"), QRect(150, 112, 220, 34), 15);
    edt_merchant->setReadOnly(true);
    edt_merchant->setEnabled(false);
    rowLabel(p, QStringLiteral("아동센터명"), 160);
    edt_merchant_nm = edit(p, QStringLiteral("edt_merchant_nm"), QRect(150, 160, 440, 34), 80);
    edt_merchant_nm->setReadOnly(true);
    edt_merchant_nm->setEnabled(false);

    // The panel's own y of 208 offsets its children, so a row label at y 0 inside it lines up with
    // the other rows.
    AdvPanel17 = new QWidget(p);
    AdvPanel17->setObjectName(QStringLiteral("AdvPanel17"));
    AdvPanel17->setGeometry(0, 208, 752, 40);
    rowLabel(AdvPanel17, QStringLiteral("서버정보"), 0);
    // The typing limits of 15 and 5 fit a dotted IPv4 address and a port number up to 65535.
    edt_ip = edit(AdvPanel17, QStringLiteral("edt_ip"), QRect(150, 0, 180, 34), 15);
    edt_port = edit(AdvPanel17, QStringLiteral("edt_port"), QRect(340, 0, 90, 34), 5);
    // Masks on top of the real boxes until the administrator unlocks them.
    ip2 = edit(AdvPanel17, QStringLiteral("ip2"), QRect(150, 0, 180, 34));
    // The masks cover exactly the rectangles of edt_ip and edt_port. Being disabled, they show the
    // asterisks without accepting input.
    ip2->setText(QStringLiteral("***.***.***.***"));
    ip2->setEnabled(false);
    port2 = edit(AdvPanel17, QStringLiteral("port2"), QRect(340, 0, 90, 34));
    port2->setText(QStringLiteral("*****"));
    port2->setEnabled(false);
    ip2->raise();
    port2->raise();
    // Its click runs Button1Click, connected in Form2Startup.cpp.
    Button1 = new QPushButton(QStringLiteral("변  경"), AdvPanel17);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(440, 0, 80, 34);

    rowLabel(p, QStringLiteral("화면설정"), 256);
    chkTopMost = new QCheckBox(QStringLiteral("프로그램 항상 위에 보이기"), p);
    chkTopMost->setObjectName(QStringLiteral("chkTopMost"));
    chkTopMost->setGeometry(150, 256, 300, 34);

    // The address, phone, bill count and cxTextEdit1 boxes exist only to hold values; the whole
    // row stays hidden.
    auto* hiddenRow = new QWidget(p);
    hiddenRow->setObjectName(QStringLiteral("AdvPanelHidden"));
    hiddenRow->setGeometry(0, 300, 752, 80);
    hiddenRow->hide();
    edt_merchant_address =
        edit(hiddenRow, QStringLiteral("edt_merchant_address"), QRect(150, 0, 400, 30), 160);
    edt_merchant_call =
        edit(hiddenRow, QStringLiteral("edt_merchant_call"), QRect(560, 0, 150, 30), 30);
    // A single typed character; the label beside it lists 1 and 2 as the accepted counts.
    edt_term_bill_cnt =
        edit(hiddenRow, QStringLiteral("edt_term_bill_cnt"), QRect(150, 40, 40, 30), 1);
    label(hiddenRow, QString(), QStringLiteral("(1 : 학생용 ,  2 : 학생용 + 가맹점용)"),
          QRect(200, 40, 300, 30));
    cxTextEdit1 = edit(hiddenRow, QStringLiteral("cxTextEdit1"), QRect(560, 40, 80, 30), 5);

    AdvShapeButton9 =
        new PictureButton(QStringLiteral("AdvShapeButton9"), QStringLiteral("저장"), kBlue, p);
    AdvShapeButton9->setGeometry(276, 400, 200, 56);
    QFont big = AdvShapeButton9->font();
    big.setPointSize(15);
    big.setBold(true);
    AdvShapeButton9->setFont(big);

    // The text is replaced in FormShow with the digits from kVersion.
    cxLabel25 = label(p, QStringLiteral("cxLabel25"), QStringLiteral("2.2 Version."),
                      QRect(560, 630, 172, 30));
    cxLabel25->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
}

void TForm2::buildLoginPage() {
    QWidget* p = AdvPage3;
    auto* bg = new LoginBackground(p);
    bg->setObjectName(QStringLiteral("AdvPanelLogin"));
    bg->setGeometry(0, 0, 752, 676);
    // The three business-number boxes take 3, 2 and 5 characters. Those are the lengths at which
    // loginBoxChanged moves focus and the slices fillBizNoBoxes copies into them.
    Edit2 = edit(bg, QStringLiteral("Edit2"), QRect(300, 285, 60, 32));
    label(bg, QString(), QStringLiteral("-"), QRect(360, 285, 16, 32))
        ->setAlignment(Qt::AlignCenter);
    Edit3 = edit(bg, QStringLiteral("Edit3"), QRect(376, 285, 46, 32));
    label(bg, QString(), QStringLiteral("-"), QRect(422, 285, 16, 32))
        ->setAlignment(Qt::AlignCenter);
    Edit4 = edit(bg, QStringLiteral("Edit4"), QRect(438, 285, 110, 32));
    // The password box has a 20-character typing limit and password echo.
    AdvLUEdit1 = edit(bg, QStringLiteral("AdvLUEdit1"), QRect(300, 340, 248, 32), 20);
    AdvLUEdit1->setEchoMode(QLineEdit::Password);
    // QWidget::setStyle does not take ownership of the style, so parenting it to the box ties the
    // style's lifetime to the box.
    auto* hashStyle = new MaskStyle(QLatin1Char('#'));
    hashStyle->setParent(AdvLUEdit1);
    AdvLUEdit1->setStyle(hashStyle);
    AdvShapeButton8 =
        new PictureButton(QStringLiteral("AdvShapeButton8"), QStringLiteral("로그인"), kBlue, bg);
    AdvShapeButton8->setGeometry(200, 400, 352, 52);
    QFont big = AdvShapeButton8->font();
    big.setPointSize(15);
    big.setBold(true);
    AdvShapeButton8->setFont(big);
    // Checked but hidden, so its value stays on without the operator seeing it.
    CheckBox1 = new QCheckBox(QStringLiteral("사업자번호 저장"), bg);
    CheckBox1->setObjectName(QStringLiteral("CheckBox1"));
    CheckBox1->setGeometry(300, 460, 200, 24);
    CheckBox1->setChecked(true);
    CheckBox1->hide();
    // A hidden box holding the whole business number, which fillBizNoBoxes splits into Edit2 to
    // Edit4.
    AdvLUEdit5 = edit(bg, QStringLiteral("AdvLUEdit5"), QRect(300, 490, 200, 24));
    AdvLUEdit5->hide();
}

void TForm2::buildBottomBar() {
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("bottomBar"));
    bar->setAttribute(Qt::WA_StyledBackground);
    // The bar starts at y 676, directly under the 676-pixel-high pager.
    bar->setGeometry(0, 676, 752, 50);
    // Word wrap keeps long status text within the 296 pixels left of the buttons.
    lb_ret = label(bar, QStringLiteral("lb_ret"), QStringLiteral("c"), QRect(10, 0, 296, 50));
    lb_ret->setWordWrap(true);
    // A y of 8 with a height of 34 centres each button in the 50-pixel bar, since (50 − 34) / 2 =
    // 8.
    auto bigButton = [bar](const QString& name, const QString& caption, int x, int w) {
        auto* b = new PictureButton(name, caption, kNavy.lighter(150), bar);
        b->setGeometry(x, 8, w, 34);
        return b;
    };
    // Each button starts 4 pixels after the previous one ends. For example, 310 + 78 = 388, so the
    // next starts at 392, then 474 and 548; the last ends at 626, before the icon buttons at 632.
    AdvShapeButton10 =
        bigButton(QStringLiteral("AdvShapeButton10"), QStringLiteral("로그아웃"), 310, 78);
    AdvShapeButton11 =
        bigButton(QStringLiteral("AdvShapeButton11"), QStringLiteral("출석요청"), 392, 78);
    AdvShapeButton12 =
        bigButton(QStringLiteral("AdvShapeButton12"), QStringLiteral("출석부"), 474, 70);
    AdvShapeButton13 =
        bigButton(QStringLiteral("AdvShapeButton13"), QStringLiteral("출석조회"), 548, 78);
    // All four start hidden; loginform hides them again at each return to the login page.
    for (PictureButton* b :
         {AdvShapeButton10, AdvShapeButton11, AdvShapeButton12, AdvShapeButton13})
        b->hide();
    auto symbolButton = [bar](const QString& name, PictureButton::Symbol s, int x) {
        auto* b = new PictureButton(name, QString(), kNavy.lighter(170), bar);
        b->setSymbol(s);
        b->setGeometry(x, 8, 34, 34);
        return b;
    };
    // The icon squares sit 39 pixels apart: 632, 671 and 710. The last ends at 744, inside the
    // 752-pixel width.
    AdvGlowButton2 =
        symbolButton(QStringLiteral("AdvGlowButton2"), PictureButton::Symbol::Refresh, 632);
    btn_exe = symbolButton(QStringLiteral("btn_exe"), PictureButton::Symbol::Gear, 671);
    // The back button shares the gear's position. btn_exeClick shows one and hides the other, so
    // only one is visible at a time.
    btn_back = symbolButton(QStringLiteral("btn_back"), PictureButton::Symbol::Back, 671);
    btn_back->hide();
    AdvShapeButton5 =
        symbolButton(QStringLiteral("AdvShapeButton5"), PictureButton::Symbol::House, 710);

    // The hover-hint label is parented to the window so it can float over both pager and bar. Its
    // y of 652 puts it just above the bar, and hoverHint changes only its x.
    cxLabel1 = label(this, QStringLiteral("cxLabel1"), QString(), QRect(0, 652, 110, 22));
    cxLabel1->hide();
    // Placed at x 752 with a width of 1, just past the window's right edge, so it falls outside
    // the visible area.
    edit1 = edit(this, QStringLiteral("edit1"), QRect(752, 0, 1, 20));
}

} // namespace kestrin
