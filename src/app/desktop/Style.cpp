/*
 * Turns palette colours and the system's fixed font into Qt colours, style sheets and widgets, and
 * fits text and pages into the room they have. No state is kept between calls. Colours pass
 * through color and css on their way into a sheet or a QPalette, and label and button take their
 * type from mono. The functions that measure, setLines and fitToHeight, read the label's present
 * font and size, so both must be set before the call.
 */
#include "app/desktop/Style.hpp"

#include <algorithm>

#include <QFontDatabase>
#include <QFontMetrics>
#include <QPalette>
#include <QScrollBar>
#include <QStringList>
#include <QWidget>
#include <boost/url/parse.hpp>

namespace bexil::desktop {

QColor Style::color(const Rgba& rgba, double opacity) {
    return QColor::fromRgbF(static_cast<float>(rgba.red), static_cast<float>(rgba.green), static_cast<float>(rgba.blue),
                            static_cast<float>(rgba.alpha * opacity));
}

// QColor hands back channels of 0 to 255, alpha included: an opaque colour at opacity 0.6 ends in
// 153, not 0.6.
QString Style::css(const Rgba& rgba, double opacity) {
    auto c = color(rgba, opacity);
    return QString("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

QFont Style::mono(int points, QFont::Weight weight) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setStyleHint(QFont::Monospace);
    font.setPointSize(points);
    font.setWeight(weight);
    return font;
}

QLabel* Style::label(const QString& text, int points, QFont::Weight weight, const Rgba& colour, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(mono(points, weight));
    label->setStyleSheet("color: " + css(colour) + "; background: transparent;");
    return label;
}

QPushButton* Style::button(const QString& text, int points, QFont::Weight weight, const Rgba& textColour,
                           const QString& fill, QWidget* parent, const QString& extra) {
    auto* button = new QPushButton(text, parent);
    button->setFont(mono(points, weight));
    button->setCursor(Qt::PointingHandCursor);
    button->setFlat(true);
    button->setStyleSheet(buttonSheet(textColour, fill, extra));
    return button;
}

// `extra` lands inside the first rule, after the defaults, so it must be whole declarations each
// closed by a semicolon, and a padding given there overrides 8px 16px.
QString Style::buttonSheet(const Rgba& textColour, const QString& fill, const QString& extra) {
    return "QPushButton { color: " + css(textColour) + "; background: " + fill +
           "; border: none; border-radius: 8px; padding: 8px 16px; " + extra +
           "} QPushButton:disabled { color: " + css(textColour, 0.6) + "; }";
}

// Builds the lines itself instead of leaving it to QLabel. With room for 10 characters and two
// lines, "one two three four" becomes "one two" and "three four"; with one line it is cut with an
// ellipsis. Line breaks in `text` count as plain spaces.
void Style::setLines(QLabel& label, const QString& text, int lines) {
    QFontMetrics metrics(label.font());
    auto width = label.width();
    QStringList shown;
    QString rest = text.simplified();
    while (!rest.isEmpty() && shown.size() < lines) {
        // The last permitted line takes everything left; elidedText returns text that fits
        // unchanged.
        if (shown.size() == lines - 1 || metrics.horizontalAdvance(rest) <= width) {
            shown << metrics.elidedText(rest, Qt::ElideRight, width);
            break;
        }
        // The longest run of whole words that fits, else as many characters as fit.
        int end = 0;
        // The whole of `rest` need not be tried here, as the test above has already found it too
        // wide.
        for (int space = rest.indexOf(' '); space > 0; space = rest.indexOf(' ', space + 1)) {
            if (metrics.horizontalAdvance(rest.left(space)) > width) break;
            end = space;
        }
        // Still 0 when the first word alone is wider than the label, so that word is split between
        // characters.
        if (end == 0)
            while (end < rest.size() && metrics.horizontalAdvance(rest.left(end + 1)) <= width) ++end;
        // At least one character is taken even when none fits, otherwise `rest` would never shrink
        // and the loop would not end.
        shown << rest.left(std::max(end, 1));
        rest = rest.mid(std::max(end, 1)).trimmed();
    }
    // The breaks are already in the text; Qt's own wrapping could add more and make the height
    // below wrong.
    label.setWordWrap(false);
    label.setText(shown.join('\n'));
    label.setFixedHeight(metrics.boundingRect(QRect(0, 0, width, 100000), 0, label.text()).height());
}

void Style::paintBackground(QWidget& widget) {
    QPalette palette = widget.palette();
    palette.setColor(QPalette::Window, color(Palette::background()));
    widget.setPalette(palette);
    // Without this Qt does not paint the palette's Window colour for an ordinary child widget.
    widget.setAutoFillBackground(true);
}

QScrollArea* Style::scrolling(QWidget* page) {
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The page follows the viewport's width, which is why the horizontal bar can stay off.
    scroll->setWidgetResizable(true);
    scroll->verticalScrollBar()->setStyleSheet(
        "QScrollBar:vertical { background: transparent; width: 8px; margin: 0px; }"
        " QScrollBar::handle:vertical { background: " +
        css(Palette::textTertiary(), 0.6) +
        "; border-radius: 4px; min-height: 24px; }"
        " QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }"
        " QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }");
    paintBackground(*scroll->viewport());
    paintBackground(*page);
    // The scroll area takes ownership of the page, but has no parent itself until the caller gives
    // it one.
    scroll->setWidget(page);
    return scroll;
}

void Style::fitToHeight(QLabel& label) {
    auto font = label.font();
    // Stops at 6 points even if the line is still too tall.
    while (font.pointSize() > 6 && QFontMetrics(font).height() > label.height())
        font.setPointSize(font.pointSize() - 1);
    label.setFont(font);
}

void Style::clearLayout(QLayout* layout) {
    while (auto* item = layout->takeAt(0)) {
        if (auto* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        // takeAt passes the item to us, and deleting it leaves its widget alive for deleteLater.
        delete item;
    }
}

QString Style::link(const char* path, const char* text, const QString& style) {
    // One arg call with three values fills them in together, so a "%1" inside a value is left as
    // it is.
    return QString("<a href=\"%1\" style=\"%2\">%3</a>").arg(QString::fromUtf8(path), style, QString::fromUtf8(text));
}

void Style::openLinksOnSite(QLabel& label, std::function<std::string()> site,
                            std::function<std::function<void(const std::string&)>()> open) {
    label.setTextFormat(Qt::RichText);
    label.setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // The label is also the connection's context, so the handler and its two functions go when the
    // label does.
    QObject::connect(&label, &QLabel::linkActivated, &label,
                     [site = std::move(site), open = std::move(open)](const QString& path) {
                         auto opener = open();
                         auto root = site();
                         if (!opener || root.empty()) return;
                         auto address = root + path.toStdString();
                         if (!boost::urls::parse_absolute_uri(address)) return;
                         opener(address);
                     });
}

}  // namespace bexil::desktop
