/*
 * Turns text into a picture that a camera can scan, in two steps. The result from libqrencode is
 * copied into a plain grid of bools and freed, and that grid is then painted as black squares on a
 * white image. Failure travels as an empty optional first, then as a null image.
 */
#include "app/desktop/QrCode.hpp"

#include <memory>

#include <qrencode.h>

namespace bexil::desktop {

std::optional<QrMatrix> encodeQr(std::string_view text) {
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                          QR_ECLEVEL_M),
        &QRcode_free);
    if (!code) return std::nullopt;
    QrMatrix matrix;
    matrix.size = code->width;
    matrix.modules.resize(static_cast<std::size_t>(code->width * code->width));
    // libqrencode gives one byte per module; its lowest bit says dark, and the higher bits are
    // flags about the module's role.
    for (std::size_t i = 0; i < matrix.modules.size(); ++i) matrix.modules[i] = (code->data[i] & 1) != 0;
    return matrix;
}

QImage makeQRImage(std::string_view text) {
    auto matrix = encodeQr(text);
    if (!matrix) return {};
    // The quiet zone counts on both sides: a 21-module symbol gives (21 + 2 * 4) * 10 = 290
    // pixels.
    int side = (matrix->size + 2 * kQrQuietModules) * kQrModulePixels;
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(Qt::white);
    for (int y = 0; y < matrix->size; ++y)
        for (int x = 0; x < matrix->size; ++x) {
            if (!matrix->dark(x, y)) continue;
            int left = (x + kQrQuietModules) * kQrModulePixels;
            int top = (y + kQrQuietModules) * kQrModulePixels;
            for (int dy = 0; dy < kQrModulePixels; ++dy) {
                auto* line = reinterpret_cast<QRgb*>(image.scanLine(top + dy));
                for (int dx = 0; dx < kQrModulePixels; ++dx) line[left + dx] = qRgb(0, 0, 0);
            }
        }
    return image;
}

}  // namespace bexil::desktop
