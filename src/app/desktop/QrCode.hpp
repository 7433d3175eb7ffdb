#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <QImage>

namespace bexil::desktop {

// A QR symbol's modules, row by row; true is dark.
struct QrMatrix {
    int size = 0;
    std::vector<bool> modules;

    bool dark(int x, int y) const { return modules[static_cast<std::size_t>(y * size + x)]; }
};

// The text's UTF-8 bytes at error-correction level M; nothing when the text
// does not fit a symbol.
std::optional<QrMatrix> encodeQr(std::string_view text);

// Every module as a 10 x 10 pixel square, dark on white, with the standard
// four-module quiet zone so a camera finds the symbol on any background.
// A null image when the text cannot be encoded.
QImage makeQRImage(std::string_view text);

constexpr int kQrModulePixels = 10;
constexpr int kQrQuietModules = 4;

}  // namespace bexil::desktop
