#include "platform/linux/TurboJpegEncoder.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>

namespace bexil {

std::optional<Bytes> TurboJpegEncoder::encode(const PixelBuffer& picture, double quality) {
    if (picture.width <= 0 || picture.height <= 0 || !std::isfinite(quality)) return std::nullopt;
    tjhandle handle = tjInitCompress();
    if (!handle) return std::nullopt;
    int jpegQuality = std::clamp(static_cast<int>(std::lround(quality * 100)), 1, 100);
    unsigned char* output = nullptr;
    unsigned long size = 0;
    int failed = tjCompress2(handle, picture.bgra.data(), picture.width, picture.bytesPerRow, picture.height, TJPF_BGRA,
                             &output, &size, TJSAMP_420, jpegQuality, TJFLAG_FASTDCT);
    std::optional<Bytes> result;
    if (!failed && output) result = Bytes(output, output + size);
    tjFree(output);
    tjDestroy(handle);
    return result;
}

}  // namespace bexil
