/*
 * Gives a picture for a symbol name in one of two ways: a character looked up in a fixed table, or
 * an icon painted by hand. The two sets of names do not overlap, so an empty answer from
 * symbolGlyph for "lock", "lock.open" or "apple.logo" means that symbolIcon has it. The painting
 * functions work on a 16-unit square and leave the scaling to symbolIcon.
 */
#include "app/desktop/Symbols.hpp"

#include <map>
#include <string>

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace bexil::desktop {
namespace {

// Each glyph is one the monospaced font (DejaVu Sans Mono) holds itself, so
// none falls back to a font that may be missing.
const std::map<std::string, const char*, std::less<>>& glyphs() {
    // Built on the first call and kept until the program ends. The transparent std::less<> lets
    // find take a string_view without building a string.
    static const std::map<std::string, const char*, std::less<>> table = {
        {"person.crop.circle", "\u25c9"},
        {"qrcode", "\u25a6"},
        {"gear", "\u2699"},
        {"slider.horizontal.3", "\u2261"},
        {"arrow.triangle.2.circlepath", "\u21bb"},
        {"spinner", "\u2026"},
        {"rectangle.portrait.and.arrow.right", "\u21e5"},
        {"power", "\u233d"},
        {"arrow.down.circle.fill", "\u2b07"},
        {"xmark", "\u2715"},
        {"checkmark", "\u2713"},
        {"checkmark.circle.fill", "\u2714"},
        {"arrow.right", "\u2192"},
        {"arrow.clockwise", "\u21bb"},
        {"envelope", "\u2709"},
        {"terminal", ">_"},
        {"exclamationmark.triangle", "\u26a0"},
        {"exclamationmark.triangle.fill", "\u26a0"},
        {"chevron.left", "\u2039"},
        {"rectangle.dashed.badge.record", "\u25a2"},
        {"hand.tap", "\u261d"},
        {"gearshape.2", "\u2699"},
        {"externaldrive.badge.checkmark", "\u25a4"},
        {"menubar.arrow.up.rectangle", "\u2191"},
        {"eye", "\u25c9"},
        {"eye.slash", "\u25ce"},
    };
    return table;
}

// A padlock on a 16-unit square: the body, and the shackle closed or swung open.
void drawLock(QPainter& painter, const QColor& colour, bool open) {
    painter.setPen(QPen(colour, 1.6, Qt::SolidLine, Qt::RoundCap));
    painter.setBrush(Qt::NoBrush);
    QPainterPath shackle;
    // Closed, the shackle spans 5 to 11, centred on the body's 3 to 13. Open, it spans 8.5 to 14.5
    // and its left leg stops at 5.5, above the body's top at 7.5.
    double left = open ? 8.5 : 5, right = left + 6;
    shackle.moveTo(left, open ? 5.5 : 8);
    // Starts at the left end and sweeps clockwise over the top; arcTo also draws the left leg up
    // from the starting point.
    shackle.arcTo(QRectF(left, 1.5, 6, 6), 180, -180);
    shackle.lineTo(right, 8);
    painter.drawPath(shackle);
    // The body goes on last, without an outline, and covers the ends of the closed shackle, which
    // reach half a unit into it.
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawRoundedRect(QRectF(3, 7.5, 10, 7.5), 1.5, 1.5);
}

// An apple: a round body with a bite out of its right side, and a leaf.
void drawApple(QPainter& painter, const QColor& colour) {
    QPainterPath body;
    body.addEllipse(QRectF(2, 4, 12, 11.5));
    QPainterPath bite;
    bite.addEllipse(QRectF(11.5, 5.5, 5, 5));
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    // The bite is cut from the shape, not painted over it, so whatever lies behind the icon shows
    // through.
    painter.drawPath(body.subtracted(bite));
    painter.save();
    painter.translate(9, 2.2);
    painter.rotate(-40);
    painter.drawEllipse(QRectF(-2.2, -1, 4.4, 2));
    painter.restore();
}

}  // namespace

QString symbolGlyph(std::string_view name) {
    auto it = glyphs().find(name);
    return it == glyphs().end() ? QString() : QString::fromUtf8(it->second);
}

QIcon symbolIcon(std::string_view name, const QColor& colour) {
    // Other names must leave here, because below everything but the apple is drawn as a lock.
    if (name != "lock" && name != "lock.open" && name != "apple.logo") return {};
    QIcon icon;
    // Three sizes let QIcon choose a close one. At 48 pixels the scale is 3, so the 10-unit lock
    // body is 30 pixels wide.
    for (int side : {16, 32, 48}) {
        QPixmap pixmap(side, side);
        // A new pixmap's contents are undefined until filled.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.scale(side / 16.0, side / 16.0);
        if (name == "apple.logo")
            drawApple(painter, colour);
        else
            drawLock(painter, colour, name == "lock.open");
        // Painting has to be finished before the pixmap is handed to the icon.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

std::vector<std::string_view> glyphSymbolNames() {
    std::vector<std::string_view> names;
    // The views point into the static table's keys, so they stay valid after the return; they come
    // in the map's sorted order.
    for (const auto& [name, glyph] : glyphs()) names.push_back(name);
    return names;
}

}  // namespace bexil::desktop
