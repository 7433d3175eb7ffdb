#pragma once

#include <QColor>
#include <QIcon>
#include <QString>
#include <string_view>
#include <vector>

namespace bexil::desktop {

// A text glyph standing in for a named system symbol, drawn from the
// windows' monospaced font; empty for a symbol that is drawn instead
// (symbolIcon) or unknown.
QString symbolGlyph(std::string_view name);

// The symbols no font on the machine is sure to have ("lock", "lock.open",
// "apple.logo"), drawn in `colour`; a null icon for every other name.
QIcon symbolIcon(std::string_view name, const QColor& colour);

// Every name symbolGlyph knows.
std::vector<std::string_view> glyphSymbolNames();

}  // namespace bexil::desktop
