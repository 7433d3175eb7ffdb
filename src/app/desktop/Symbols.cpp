#include "app/desktop/Symbols.hpp"

#include <map>
#include <string>

namespace bexil::desktop {

QString symbolGlyph(std::string_view name) {
    static const std::map<std::string, const char*, std::less<>> glyphs = {
        {"person.crop.circle", "\u25c9"},
        {"qrcode", "\u25a6"},
        {"gear", "\u2699"},
        {"slider.horizontal.3", "\u2630"},
        {"arrow.triangle.2.circlepath", "\u21bb"},
        {"spinner", "\u2026"},
        {"rectangle.portrait.and.arrow.right", "\u21e5"},
        {"power", "\u23fb"},
        {"arrow.down.circle.fill", "\u2b07"},
        {"xmark", "\u2715"},
        {"checkmark", "\u2713"},
        {"checkmark.circle.fill", "\u2714"},
        {"arrow.right", "\u2192"},
        {"arrow.clockwise", "\u21bb"},
        {"lock.open", "\u26bf"},
        {"envelope", "\u2709"},
        {"lock", "\u26bf"},
        {"apple.logo", "\uf8ff"},
        {"terminal", ">_"},
        {"exclamationmark.triangle", "\u26a0"},
        {"exclamationmark.triangle.fill", "\u26a0"},
        {"chevron.left", "\u2039"},
        {"rectangle.dashed.badge.record", "\u25a2"},
        {"hand.tap", "\u261d"},
        {"gearshape.2", "\u2699"},
        {"externaldrive.badge.checkmark", "\u26c1"},
        {"menubar.arrow.up.rectangle", "\u2191"},
        {"eye", "\u25c9"},
        {"eye.slash", "\u25ce"},
    };
    auto it = glyphs.find(name);
    return it == glyphs.end() ? QString() : QString::fromUtf8(it->second);
}

}  // namespace bexil::desktop
