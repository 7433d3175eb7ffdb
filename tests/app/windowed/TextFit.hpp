#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <QAbstractScrollArea>
#include <QAbstractTextDocumentLayout>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTextDocument>
#include <QWidget>

namespace bexil::testing {

// The part of `widget`'s `area` (its own coordinates) that its window
// shows: every ancestor clips it to its own rectangle. Through `scrolling`
// a scroll area that scrolls vertically clips only the width: what lies
// below its fold is reached by scrolling.
inline QRect shownPart(const QWidget& widget, QRect area, bool scrolling = false) {
    QRect shown(widget.mapTo(widget.window(), area.topLeft()), area.size());
    bool scrolled = false;
    for (auto* ancestor = widget.parentWidget(); ancestor; ancestor = ancestor->parentWidget()) {
        QRect bounds(ancestor->mapTo(ancestor->window(), QPoint(0, 0)), ancestor->size());
        if (ancestor->isWindow()) bounds.moveTopLeft(QPoint(0, 0));
        auto* scroll = qobject_cast<QAbstractScrollArea*>(ancestor->parentWidget());
        scrolled = scrolled || (scrolling && scroll && scroll->viewport() == ancestor &&
                                scroll->verticalScrollBarPolicy() != Qt::ScrollBarAlwaysOff);
        if (scrolled) {
            bounds.setTop(std::min(bounds.top(), shown.top()));
            bounds.setBottom(std::max(bounds.bottom(), shown.bottom()));
        }
        shown &= bounds;
    }
    return shown;
}

// The size the text takes in the label's font: wrapped at the room's width
// where the label wraps, rich text laid out as the label lays it out.
inline QSize textSize(const QLabel& label, int width) {
    if (Qt::mightBeRichText(label.text()) || label.textFormat() == Qt::RichText) {
        QTextDocument document;
        document.setDefaultFont(label.font());
        document.setDocumentMargin(0);
        document.setHtml(label.text());
        if (label.wordWrap()) document.setTextWidth(width);
        return document.documentLayout()->documentSize().toSize();
    }
    QFontMetrics metrics(label.font());
    int flags = label.wordWrap() ? Qt::TextWordWrap : 0;
    return metrics.boundingRect(QRect(0, 0, label.wordWrap() ? width : 100000, 100000), flags, label.text()).size();
}

inline std::string describe(const QWidget& widget, const QString& text, QSize needed, QRect room) {
    return (widget.objectName().isEmpty() ? std::string(widget.metaObject()->className())
                                          : widget.objectName().toStdString()) +
           " \"" + text.toStdString() + "\" needs " + std::to_string(needed.width()) + "x" +
           std::to_string(needed.height()) + ", is shown " + std::to_string(room.width()) + "x" +
           std::to_string(room.height());
}

// Every visible label and button of the window whose text is wider or
// taller than the room the window shows it in: the label's contents (inside
// its padding and border) or the button's contents (inside its padding,
// beside its icon), cut by every ancestor's rectangle; a text below a
// scroll area's fold counts as shown.
inline std::vector<std::string> clippedTexts(QWidget& window) {
    std::vector<std::string> clipped;
    for (auto* label : window.findChildren<QLabel*>()) {
        if (!label->isVisibleTo(&window) || label->text().isEmpty()) continue;
        auto contents =
            label->contentsRect().adjusted(label->margin(), label->margin(), -label->margin(), -label->margin());
        auto room = shownPart(*label, contents, true);
        auto needed = textSize(*label, contents.width());
        if (needed.width() > room.width() || needed.height() > room.height())
            clipped.push_back(describe(*label, label->text(), needed, room));
    }
    for (auto* button : window.findChildren<QPushButton*>()) {
        if (!button->isVisibleTo(&window) || button->text().isEmpty()) continue;
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        option.icon = button->icon();
        option.iconSize = button->iconSize();
        option.features = button->isFlat() ? QStyleOptionButton::Flat : QStyleOptionButton::None;
        auto contents = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
        auto room = shownPart(*button, contents, true);
        QFontMetrics metrics(button->font());
        auto needed = metrics.size(Qt::TextShowMnemonic, button->text());
        if (!button->icon().isNull())
            needed = QSize(needed.width() + button->iconSize().width() + 4,
                           std::max(needed.height(), button->iconSize().height()));
        if (needed.width() > room.width() || needed.height() > room.height())
            clipped.push_back(describe(*button, button->text(), needed, room));
    }
    return clipped;
}

// The name a report gives a text's widget.
inline std::string nameOf(const QWidget& widget, const QString& text) {
    return (widget.objectName().isEmpty() ? std::string(widget.metaObject()->className())
                                          : widget.objectName().toStdString()) +
           " \"" + text.simplified().left(40).toStdString() + "\"";
}

// Every pair of visible labels and buttons of the window that its window
// draws one over the other: the parts of them it shows meet. A text inside
// another widget of text (a label on a button) is that widget's own.
inline std::vector<std::string> overlappingTexts(QWidget& window) {
    struct Text {
        QWidget* widget;
        QString text;
        QRect shown;
    };
    std::vector<Text> texts;
    for (auto* label : window.findChildren<QLabel*>())
        if (label->isVisibleTo(&window) && !label->text().isEmpty())
            texts.push_back({label, label->text(), shownPart(*label, label->rect())});
    for (auto* button : window.findChildren<QPushButton*>())
        if (button->isVisibleTo(&window) && !button->text().isEmpty())
            texts.push_back({button, button->text(), shownPart(*button, button->rect())});
    std::vector<std::string> overlaps;
    for (std::size_t i = 0; i < texts.size(); ++i)
        for (std::size_t j = i + 1; j < texts.size(); ++j) {
            const auto& a = texts[i];
            const auto& b = texts[j];
            if (a.widget->isAncestorOf(b.widget) || b.widget->isAncestorOf(a.widget)) continue;
            if (!a.shown.intersects(b.shown)) continue;
            overlaps.push_back(nameOf(*a.widget, a.text) + " overlaps " + nameOf(*b.widget, b.text));
        }
    return overlaps;
}

// The child of `window` named `name` that is visible in it, if any.
template <class W>
W* shown(QWidget& window, const char* name) {
    for (auto* child : window.findChildren<W*>(name))
        if (child->isVisibleTo(&window)) return child;
    return nullptr;
}

}  // namespace bexil::testing
