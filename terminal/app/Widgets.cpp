/*
 * Paints the terminal's own widgets with QPainter. PictureButton draws a rounded gradient plate
 * whose colours follow the disabled, pressed and hover states. Its face is the caption or one of
 * four white symbols, which free functions draw scaled to the plate rectangle. TitleBanner,
 * LoginBackground and RowLabel are painted at fixed positions. RadioGroup keeps index_ in step
 * with a QButtonGroup whose ids are the item positions, so a click and setItemIndex both raise
 * indexChanged once per change. CurrencyEdit reads an empty box as "0".
 */
#include "Widgets.h"

#include <QButtonGroup>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRadioButton>
#include <QtMath>

namespace kestrin {

namespace {

void drawGear(QPainter& p, const QRectF& r) {
    const QPointF c = r.center();
    // For a 40×40 plate, the outer radius is 16.8, the inner radius 12.096 and the centre hole
    // 5.44.
    const qreal outer = qMin(r.width(), r.height()) * 0.42;
    const qreal inner = outer * 0.72;
    QPainterPath path;
    const int teeth = 8;
    // There are 16 straight chords of π/8 (22.5°) each: even steps on the outer radius form tooth
    // tops and odd steps on the inner radius form gaps. The lineTo from one chord's end to the
    // next chord's start draws the radial flanks, giving 8 teeth.
    for (int i = 0; i < teeth * 2; ++i) {
        const qreal a0 = (i * M_PI) / teeth;
        const qreal a1 = ((i + 1) * M_PI) / teeth;
        const qreal rad = (i % 2 == 0) ? outer : inner;
        const QPointF p0(c.x() + rad * qCos(a0), c.y() + rad * qSin(a0));
        const QPointF p1(c.x() + rad * qCos(a1), c.y() + rad * qSin(a1));
        if (i == 0)
            path.moveTo(p0);
        else
            path.lineTo(p0);
        path.lineTo(p1);
    }
    path.closeSubpath();
    path.addEllipse(c, inner * 0.45, inner * 0.45);
    // With odd-even fill, the ellipse added inside the outline becomes a hole instead of being
    // filled twice.
    path.setFillRule(Qt::OddEvenFill);
    p.fillPath(path, Qt::white);
}

void drawHouse(QPainter& p, const QRectF& r) {
    // The roof apex is at the top centre and the eaves at ±s/2 on the centre line. The walls are
    // at ±0.35s, with a door 0.2s wide running from 0.2s below centre to the base.
    const qreal s = qMin(r.width(), r.height()) * 0.8;
    const QPointF c = r.center();
    QPainterPath path;
    path.moveTo(c.x(), c.y() - s / 2);
    path.lineTo(c.x() + s / 2, c.y());
    path.lineTo(c.x() + s * 0.35, c.y());
    path.lineTo(c.x() + s * 0.35, c.y() + s / 2);
    path.lineTo(c.x() + s * 0.1, c.y() + s / 2);
    path.lineTo(c.x() + s * 0.1, c.y() + s * 0.2);
    path.lineTo(c.x() - s * 0.1, c.y() + s * 0.2);
    path.lineTo(c.x() - s * 0.1, c.y() + s / 2);
    path.lineTo(c.x() - s * 0.35, c.y() + s / 2);
    path.lineTo(c.x() - s * 0.35, c.y());
    path.lineTo(c.x() - s / 2, c.y());
    path.closeSubpath();
    p.fillPath(path, Qt::white);
}

void drawBack(QPainter& p, const QRectF& r) {
    // The arrow points left: its tip is at −s/2, its head is s tall, and its shaft is 0.4s thick,
    // running to +s/2.
    const qreal s = qMin(r.width(), r.height()) * 0.7;
    const QPointF c = r.center();
    QPainterPath path;
    path.moveTo(c.x() - s / 2, c.y());
    path.lineTo(c.x(), c.y() - s / 2);
    path.lineTo(c.x(), c.y() - s / 5);
    path.lineTo(c.x() + s / 2, c.y() - s / 5);
    path.lineTo(c.x() + s / 2, c.y() + s / 5);
    path.lineTo(c.x(), c.y() + s / 5);
    path.lineTo(c.x(), c.y() + s / 2);
    path.closeSubpath();
    p.fillPath(path, Qt::white);
}

void drawRefresh(QPainter& p, const QRectF& r) {
    const qreal s = qMin(r.width(), r.height()) * 0.6;
    const QRectF arc(r.center().x() - s / 2, r.center().y() - s / 2, s, s);
    // The pen width grows with the symbol but never drops below 2 px, so small buttons keep a
    // visible stroke.
    p.setPen(QPen(Qt::white, qMax<qreal>(2.0, s / 7), Qt::SolidLine, Qt::RoundCap));
    // drawArc counts in sixteenths of a degree: it starts at 30° and sweeps 290°, leaving a 70°
    // gap where the arrowhead sits.
    p.drawArc(arc, 30 * 16, 290 * 16);
    const QPointF tip(arc.right(), arc.center().y() - s * 0.25);
    QPainterPath head;
    head.moveTo(tip.x() + s * 0.18, tip.y() - s * 0.05);
    head.lineTo(tip.x() - s * 0.05, tip.y() - s * 0.28);
    head.lineTo(tip.x() - s * 0.12, tip.y() + s * 0.12);
    head.closeSubpath();
    p.fillPath(head, Qt::white);
}

} // namespace

PictureButton::PictureButton(const QString& name, const QString& caption, QColor plate,
                             QWidget* parent)
    : QAbstractButton(parent), plate_(plate) {
    setObjectName(name);
    setText(caption);
    setCursor(Qt::PointingHandCursor);
    // A button that never takes focus leaves the focused input box focused when it is clicked.
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_Hover);
}

void PictureButton::setSymbol(Symbol symbol) {
    symbol_ = symbol;
    update();
}

void PictureButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Hover lightens the top colour by 135% instead of 120%; the disabled greys below replace both
    // colours whatever the hover state.
    QColor top = plate_.lighter(hover_ ? 135 : 120);
    QColor bottom = plate_;
    if (!isEnabled()) {
        top = QColor(0xc8, 0xc8, 0xc8);
        bottom = QColor(0xa8, 0xa8, 0xa8);
    } else if (isDown()) {
        std::swap(top, bottom);
    }
    QLinearGradient g(0, 0, 0, height());
    g.setColorAt(0, top);
    g.setColorAt(1, bottom);
    // The plate is inset by 1 px so the 1 px border is drawn inside the widget.
    const QRectF plate = QRectF(rect()).adjusted(1, 1, -1, -1);
    p.setPen(QPen(bottom.darker(125), 1));
    p.setBrush(g);
    p.drawRoundedRect(plate, 6, 6);
    switch (symbol_) {
    case Symbol::Gear:
        drawGear(p, plate);
        break;
    case Symbol::House:
        drawHouse(p, plate);
        break;
    case Symbol::Back:
        drawBack(p, plate);
        break;
    case Symbol::Refresh:
        drawRefresh(p, plate);
        break;
    case Symbol::None:
        p.setPen(Qt::white);
        p.setFont(font());
        p.drawText(plate, Qt::AlignCenter, text());
        break;
    }
}

void PictureButton::mousePressEvent(QMouseEvent* event) {
    // The base handler runs first so the pressed state and its repaint are set. mouseDown then
    // fires on the left press, before any clicked signal on release.
    QAbstractButton::mousePressEvent(event);
    if (event->button() == Qt::LeftButton)
        emit mouseDown();
}

void PictureButton::enterEvent(QEnterEvent* event) {
    hover_ = true;
    update();
    emit hoverEnter();
    QAbstractButton::enterEvent(event);
}

void PictureButton::leaveEvent(QEvent* event) {
    hover_ = false;
    update();
    emit hoverLeave();
    QAbstractButton::leaveEvent(event);
}

TitleBanner::TitleBanner(const QString& title, QWidget* parent) : QWidget(parent), title_(title) {}

void TitleBanner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, width(), height());
    g.setColorAt(0, QColor(0x1f, 0x5f, 0xb4));
    g.setColorAt(1, QColor(0x3a, 0xa6, 0xdc));
    p.fillRect(rect(), g);
    // A row of soft circles: the centre's children as dots of colour.
    const QColor dots[] = {QColor(0xff, 0xd1, 0x4d, 170), QColor(0x8f, 0xe3, 0x88, 170),
                           QColor(0xff, 0x8a, 0x80, 170)};
    // The three dots start 150 px from the right edge, 42 px apart, with radius 16 and alpha 170;
    // the title rectangle stops 200 px short of the right edge so it does not run into them.
    for (int i = 0; i < 3; ++i) {
        p.setPen(Qt::NoPen);
        p.setBrush(dots[i]);
        p.drawEllipse(QPointF(width() - 150 + i * 42, height() / 2.0), 16, 16);
    }
    QFont f = font();
    f.setPointSize(20);
    f.setBold(true);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(QRect(24, 0, width() - 200, height() * 2 / 3), Qt::AlignLeft | Qt::AlignBottom,
               title_);
}

LoginBackground::LoginBackground(QWidget* parent) : QWidget(parent) {}

void LoginBackground::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, 0, height());
    g.setColorAt(0, QColor(0x1f, 0x5f, 0xb4));
    g.setColorAt(0.45, QColor(0x3a, 0xa6, 0xdc));
    // Stops at 0.45 and 0.4501 make a hard edge: blue over the top 45% and near-white below.
    g.setColorAt(0.4501, QColor(0xf3, 0xf7, 0xfc));
    g.setColorAt(1, QColor(0xe6, 0xee, 0xf8));
    p.fillRect(rect(), g);
    QFont f = font();
    f.setPointSize(26);
    f.setBold(true);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(QRect(0, 70, width(), 60), Qt::AlignCenter, QStringLiteral("아동센터 출석전자카드"));
    f.setPointSize(16);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 6);
    p.setFont(f);
    p.drawText(QRect(0, 150, width(), 40), Qt::AlignCenter, QStringLiteral("LOGIN"));
    // The card of the form.
    const QRectF card(176, 250, 400, 230);
    p.setPen(QPen(QColor(0xc4, 0xd3, 0xe6), 1));
    p.setBrush(Qt::white);
    p.drawRoundedRect(card, 10, 10);
    QFont lf = font();
    lf.setPointSize(11);
    lf.setBold(true);
    p.setFont(lf);
    p.setPen(QColor(0x33, 0x44, 0x55));
    p.drawText(QRect(200, 285, 100, 30), Qt::AlignVCenter | Qt::AlignLeft,
               QStringLiteral("사업자번호"));
    p.drawText(QRect(200, 340, 100, 30), Qt::AlignVCenter | Qt::AlignLeft,
               QStringLiteral("비밀번호"));
}

RowLabel::RowLabel(const QString& text, QWidget* parent) : QWidget(parent), text_(text) {}

void RowLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x2f, 0x6f, 0xc0));
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 5, 5);
    QFont f = font();
    f.setBold(true);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(rect(), Qt::AlignCenter, text_);
}

RadioGroup::RadioGroup(const QString& name, const QStringList& items, QWidget* parent)
    : QWidget(parent), group_(new QButtonGroup(this)) {
    setObjectName(name);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 0, 6, 0);
    for (int i = 0; i < items.size(); ++i) {
        auto* b = new QRadioButton(items[i], this);
        b->setObjectName(name + QStringLiteral("_item%1").arg(i));
        // The id equals the item's position, so itemIndex() is the zero-based item number.
        group_->addButton(b, i);
        layout->addWidget(b);
    }
    layout->addStretch();
    // A click checks its button before idClicked fires, so the setChecked in setItemIndex changes
    // nothing for a click.
    connect(group_, &QButtonGroup::idClicked, this, [this](int id) { setItemIndex(id); });
}

void RadioGroup::setItemIndex(int index) {
    // Setting the current index, or re-clicking the checked item, emits nothing. Because index_
    // starts at -1, the first set of 0 does emit.
    if (index == index_)
        return;
    index_ = index;
    // An index with no button, such as -1, still updates index_ and emits, but leaves whichever
    // button was checked as it was.
    if (QAbstractButton* b = group_->button(index))
        b->setChecked(true);
    emit indexChanged(index);
}

CurrencyEdit::CurrencyEdit(const QString& name, QWidget* parent) : QLineEdit(parent) {
    setObjectName(name);
    setPlaceholderText(QStringLiteral("0"));
    setAlignment(Qt::AlignRight | Qt::AlignVCenter);
}

QString CurrencyEdit::value() const {
    const QString t = text();
    // The text is returned as typed, without a digit check; only the empty case is replaced by
    // "0".
    return t.isEmpty() ? QStringLiteral("0") : t;
}

} // namespace kestrin
