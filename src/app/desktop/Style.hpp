#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QString>
#include <functional>
#include <string>

#include "app/desktop/Palette.hpp"

namespace bexil::desktop {

// Small helpers that turn the palette and the monospaced type into Qt.
struct Style {
    static QColor color(const Rgba& rgba, double opacity = 1.0);
    // "rgba(r, g, b, a)" for style sheets.
    static QString css(const Rgba& rgba, double opacity = 1.0);
    // The system font's monospaced design at a point size and weight.
    static QFont mono(int points, QFont::Weight weight = QFont::Normal);
    static QLabel* label(const QString& text, int points, QFont::Weight weight, const Rgba& colour,
                         QWidget* parent = nullptr);
    // A chrome-less button with the pointing-hand cursor.
    static QPushButton* button(const QString& text, int points, QFont::Weight weight, const Rgba& textColour,
                               const QString& fill, QWidget* parent = nullptr, const QString& extra = {});
    // The style sheet of such a button, for a button that changes its look.
    static QString buttonSheet(const Rgba& textColour, const QString& fill, const QString& extra = {});
    // Shows `text` wrapped at the label's fixed width in at most `lines`
    // lines, the last one shortened with an ellipsis when the text is
    // longer, and makes the label as tall as those lines: a layout short
    // of room then squeezes what is around it, never the text.
    static void setLines(QLabel& label, const QString& text, int lines = 1000);
    // Fills the widget's background with the palette's background.
    static void paintBackground(QWidget& widget);
    // `page` in a frameless vertical scroll area on the background: a
    // font taller than the window was drawn for scrolls the page instead of
    // squeezing its texts over each other. The bar shows only when needed.
    static QScrollArea* scrolling(QWidget* page);
    // Shrinks the label's font until one line of it fits the label's fixed
    // height: a mark in a small tile stays whole in a taller font.
    static void fitToHeight(QLabel& label);
    // Empties a layout. The old widgets leave the screen at once: their
    // deletion waits for the event loop (a widget's own click may be what
    // rebuilds), and until then they would be drawn under the new ones.
    static void clearLayout(QLayout* layout);
    // A link of a site link label: `path` on the maker's site.
    static QString link(const char* path, const char* text, const QString& style);
    // Makes `label` a row of site links that open `site` + their path with
    // `open`; both are read when a link is pressed. A site address that
    // cannot be formed opens nothing.
    static void openLinksOnSite(QLabel& label, std::function<std::string()> site,
                                std::function<std::function<void(const std::string&)>()> open);
};

}  // namespace bexil::desktop
