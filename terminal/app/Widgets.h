// Small widgets of the terminal's own look: picture buttons drawn with QPainter,
// the title banner, a radio group with an item index, and the currency box.
#pragma once

#include <QAbstractButton>
#include <QLineEdit>
#include <QStringList>
#include <QWidget>

class QButtonGroup;

namespace kestrin {

// A flat picture button: a rounded plate in one colour with a caption or a
// symbol. Mouse-down is its own signal because the approve button acts on the
// press, not on the click.
class PictureButton : public QAbstractButton {
    Q_OBJECT
public:
    enum class Symbol { None, Gear, Back, House, Refresh };
    PictureButton(const QString& name, const QString& caption, QColor plate, QWidget* parent);
    void setSymbol(Symbol symbol);

signals:
    void mouseDown();
    void hoverEnter();
    void hoverLeave();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QColor plate_;
    Symbol symbol_ = Symbol::None;
    bool hover_ = false;
};

// The title banner of the transaction and settings pages: a painted gradient
// with the title and a place for the centre name label.
class TitleBanner : public QWidget {
public:
    TitleBanner(const QString& title, QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString title_;
};

// The login page background: title, LOGIN and the two field labels painted.
class LoginBackground : public QWidget {
public:
    explicit LoginBackground(QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A row label drawn as a small picture plate.
class RowLabel : public QWidget {
public:
    RowLabel(const QString& text, QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
};

// A radio group with an item index; setting the index from the program
// raises indexChanged just like a click does.
class RadioGroup : public QWidget {
    Q_OBJECT
public:
    RadioGroup(const QString& name, const QStringList& items, QWidget* parent);
    int itemIndex() const { return index_; }
    void setItemIndex(int index);

signals:
    void indexChanged(int index);

private:
    QButtonGroup* group_;
    int index_ = -1;
};

// Currency box: an edit box whose empty text reads as "0".
class CurrencyEdit : public QLineEdit {
public:
    CurrencyEdit(const QString& name, QWidget* parent);
    // The value as the program reads it: the text, or "0" when it is empty.
    QString value() const;
};

} // namespace kestrin
