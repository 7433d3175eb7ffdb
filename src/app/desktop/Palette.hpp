#pragma once

#include <string_view>

namespace bexil::desktop {

// An sRGB colour, each channel 0.0 to 1.0.
struct Rgba {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;

    bool operator==(const Rgba&) const = default;
};

// "RRGGBB" or "AARRGGBB", with any non-alphanumeric characters at either end
// ignored; anything else is opaque black.
Rgba colorFromHex(std::string_view text);

// The one dark palette every window draws with. Each colour is computed once.
struct Palette {
    static const Rgba& background();
    static const Rgba& surface();
    static const Rgba& fieldBackground();
    static const Rgba& border();
    static const Rgba& textPrimary();
    static const Rgba& textSecondary();
    static const Rgba& textTertiary();
    static const Rgba& white();
    static const Rgba& accent();
    static const Rgba& success();
    static const Rgba& danger();
};

}  // namespace bexil::desktop
