#pragma once

#include <QString>
#include <string_view>

namespace bexil::desktop {

// A text glyph standing in for a named system symbol.
QString symbolGlyph(std::string_view name);

}  // namespace bexil::desktop
