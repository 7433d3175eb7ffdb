#include "platform/linux/XcbImageGrabber.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace bexil {

namespace {

// Copies rows of 32-bit pixels into BGRA, forcing the unused alpha byte
// opaque and swapping where the server's image byte order is MSB first.
// Whole words at a time, so the compiler turns the rows into vector code.
void copyPixels(const std::uint8_t* source, int sourceStride, int width, int height, bool mostSignificantFirst,
                PixelBuffer& target, int targetX, int targetY) {
    constexpr std::uint32_t kOpaque = 0xff000000u;
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* in = source + static_cast<std::size_t>(y) * sourceStride;
        std::uint8_t* out = target.row(targetY + y) + static_cast<std::size_t>(targetX) * 4;
        if (mostSignificantFirst) {
            for (int x = 0; x < width; ++x) {
                std::uint32_t pixel;
                std::memcpy(&pixel, in + x * 4, 4);
                pixel = __builtin_bswap32(pixel) | kOpaque;
                std::memcpy(out + x * 4, &pixel, 4);
            }
        } else {
            for (int x = 0; x < width; ++x) {
                std::uint32_t pixel;
                std::memcpy(&pixel, in + x * 4, 4);
                pixel |= kOpaque;
                std::memcpy(out + x * 4, &pixel, 4);
            }
        }
    }
}

}  // namespace

XcbImageGrabber::XcbImageGrabber(std::shared_ptr<XcbConnection> connection) : connection_(std::move(connection)) {
    if (!connection_->isOpen()) return;
    if (auto* xfixes = xcb_get_extension_data(connection_->get(), &xcb_xfixes_id); xfixes && xfixes->present) {
        // The version must be asked for before any other XFixes request.
        XcbReply<xcb_xfixes_query_version_reply_t> version(xcb_xfixes_query_version_reply(
            connection_->get(), xcb_xfixes_query_version(connection_->get(), 4, 0), nullptr));
        xfixesUsable_ = version != nullptr;
    }
    auto* extension = xcb_get_extension_data(connection_->get(), &xcb_shm_id);
    if (!extension || !extension->present) return;
    XcbReply<xcb_shm_query_version_reply_t> version(
        xcb_shm_query_version_reply(connection_->get(), xcb_shm_query_version(connection_->get()), nullptr));
    sharedMemoryUsable_ = version != nullptr;
}

XcbImageGrabber::~XcbImageGrabber() { releaseSegment(); }

void XcbImageGrabber::releaseSegment() {
    if (segmentMemory_) {
        xcb_shm_detach(connection_->get(), segment_);
        xcb_flush(connection_->get());
        ::shmdt(segmentMemory_);
    }
    segmentMemory_ = nullptr;
    segmentSize_ = 0;
    segmentId_ = -1;
}

bool XcbImageGrabber::ensureSegment(std::size_t size) {
    if (segmentMemory_ && segmentSize_ >= size) return true;
    releaseSegment();
    int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* memory = ::shmat(id, nullptr, 0);
    if (memory == reinterpret_cast<void*>(-1)) {
        ::shmctl(id, IPC_RMID, nullptr);
        return false;
    }
    xcb_shm_seg_t segment = xcb_generate_id(connection_->get());
    auto cookie = xcb_shm_attach_checked(connection_->get(), segment, static_cast<std::uint32_t>(id), 0);
    xcb_generic_error_t* error = xcb_request_check(connection_->get(), cookie);
    // Marked for removal at once: the segment lives while someone is attached,
    // and goes with the process however it ends.
    ::shmctl(id, IPC_RMID, nullptr);
    if (error) {
        std::free(error);
        ::shmdt(memory);
        return false;
    }
    segment_ = segment;
    segmentId_ = id;
    segmentMemory_ = static_cast<std::uint8_t*>(memory);
    segmentSize_ = size;
    return true;
}

bool XcbImageGrabber::copyRegion(xcb_drawable_t drawable, int x, int y, int width, int height, PixelBuffer& target,
                                 int targetX, int targetY) {
    auto* connection = connection_->get();
    bool mostSignificantFirst = xcb_get_setup(connection)->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
    std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    if (sharedMemoryUsable_) {
        if (ensureSegment(size)) {
            auto cookie =
                xcb_shm_get_image(connection, drawable, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                                  static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), ~0u,
                                  XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0);
            XcbReply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(connection, cookie, nullptr));
            if (!reply) return false;
            copyPixels(segmentMemory_, width * 4, width, height, mostSignificantFirst, target, targetX, targetY);
            return true;
        }
        // A server that cannot attach our segment (a remote display) is
        // read with plain requests from now on.
        sharedMemoryUsable_ = false;
    }
    auto cookie = xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, static_cast<std::int16_t>(x),
                                static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                                static_cast<std::uint16_t>(height), ~0u);
    XcbReply<xcb_get_image_reply_t> reply(xcb_get_image_reply(connection, cookie, nullptr));
    if (!reply) return false;
    if (static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < size) return false;
    copyPixels(xcb_get_image_data(reply.get()), width * 4, width, height, mostSignificantFirst, target, targetX,
               targetY);
    return true;
}

std::shared_ptr<PixelBuffer> XcbImageGrabber::takeBuffer(int width, int height) {
    // Enough for the frames a stream queues, the one being encoded and the
    // latest one kept for screenshots.
    constexpr std::size_t kKept = 6;
    for (auto& buffer : buffers_) {
        // Only we hold it, so no other thread can take a new reference.
        if (buffer.use_count() != 1 || buffer->width != width || buffer->height != height) continue;
        // The last reader's release comes before our writes.
        std::atomic_thread_fence(std::memory_order_acquire);
        return buffer;
    }
    auto buffer = PixelBuffer::makeForOverwrite(width, height);
    if (buffers_.size() < kKept) {
        buffers_.push_back(buffer);
    } else {
        // Pictures of a size no longer wanted make room first.
        auto stale = std::find_if(buffers_.begin(), buffers_.end(), [&](const auto& kept) {
            return kept.use_count() == 1 && (kept->width != width || kept->height != height);
        });
        if (stale != buffers_.end()) *stale = buffer;
    }
    return buffer;
}

void XcbImageGrabber::drawPointer(PixelBuffer& picture, int originX, int originY) {
    auto* connection = connection_->get();
    XcbReply<xcb_xfixes_get_cursor_image_reply_t> cursor(
        xcb_xfixes_get_cursor_image_reply(connection, xcb_xfixes_get_cursor_image(connection), nullptr));
    if (!cursor) return;
    const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(cursor.get());
    if (!pixels ||
        xcb_xfixes_get_cursor_image_cursor_image_length(cursor.get()) < int(cursor->width) * int(cursor->height))
        return;
    int left = cursor->x - cursor->xhot - originX;
    int top = cursor->y - cursor->yhot - originY;
    for (int row = std::max(0, -top); row < cursor->height && top + row < picture.height; ++row) {
        std::uint8_t* out = picture.row(top + row);
        for (int column = std::max(0, -left); column < cursor->width && left + column < picture.width; ++column) {
            // Premultiplied ARGB over the opaque picture.
            std::uint32_t pixel = pixels[std::size_t(row) * cursor->width + std::size_t(column)];
            std::uint32_t alpha = pixel >> 24;
            if (alpha == 0) continue;
            std::uint8_t* target = out + std::size_t(left + column) * 4;
            for (int channel = 0; channel < 3; ++channel) {
                std::uint32_t source = (pixel >> (8 * channel)) & 0xff;
                target[channel] =
                    std::uint8_t(std::min<std::uint32_t>(255, source + target[channel] * (255 - alpha) / 255));
            }
        }
    }
}

PixelBufferRef XcbImageGrabber::grab(xcb_drawable_t drawable, std::optional<ScreenRect> area, bool withPointer) {
    if (!connection_->isOpen()) return nullptr;
    auto* connection = connection_->get();
    auto geometryCookie = xcb_get_geometry(connection, drawable);
    auto translateCookie = xcb_translate_coordinates(connection, drawable, connection_->root(), 0, 0);
    XcbReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(connection, geometryCookie, nullptr));
    XcbReply<xcb_translate_coordinates_reply_t> origin(
        xcb_translate_coordinates_reply(connection, translateCookie, nullptr));
    if (!geometry || !origin) return nullptr;
    if (connection_->bitsPerPixel(geometry->depth) != 32) return nullptr;

    ScreenRect wanted = area.value_or(ScreenRect{0, 0, double(geometry->width), double(geometry->height)});
    int outX = static_cast<int>(wanted.x), outY = static_cast<int>(wanted.y);
    int outWidth = static_cast<int>(wanted.width), outHeight = static_cast<int>(wanted.height);
    if (outWidth <= 0 || outHeight <= 0) return nullptr;
    auto capturedAt = std::chrono::steady_clock::now();

    // A redirected window is read from its own pixmap, which holds all of
    // it whatever covers it; named afresh for every picture, as a resize or
    // a remap gives the window a new one. The pixmap starts with the border.
    xcb_pixmap_t pixmap = XCB_NONE;
    if (drawable != connection_->root() && connection_->isRedirected(drawable)) {
        pixmap = xcb_generate_id(connection);
        if (auto* error =
                xcb_request_check(connection, xcb_composite_name_window_pixmap_checked(connection, drawable, pixmap))) {
            std::free(error);
            pixmap = XCB_NONE;
        }
    }
    // Otherwise only the part inside the window and on the screen can be
    // read; the rest stays black.
    int left = std::max(outX, 0), top = std::max(outY, 0);
    int right = std::min(outX + outWidth, int(geometry->width));
    int bottom = std::min(outY + outHeight, int(geometry->height));
    if (!pixmap) {
        left = std::max(left, -origin->dst_x);
        top = std::max(top, -origin->dst_y);
        right = std::min(right, int(connection_->screen()->width_in_pixels) - origin->dst_x);
        bottom = std::min(bottom, int(connection_->screen()->height_in_pixels) - origin->dst_y);
    }
    bool whole = left == outX && top == outY && right == outX + outWidth && bottom == outY + outHeight;
    auto picture = takeBuffer(outWidth, outHeight);
    if (!whole) std::fill(picture->bgra.begin(), picture->bgra.end(), std::uint8_t{0});
    int border = pixmap ? geometry->border_width : 0;
    bool copied = right <= left || bottom <= top ||
                  copyRegion(pixmap ? pixmap : drawable, left + border, top + border, right - left, bottom - top,
                             *picture, left - outX, top - outY);
    if (pixmap) xcb_free_pixmap(connection, pixmap);
    if (!copied) return nullptr;
    if (withPointer && xfixesUsable_) drawPointer(*picture, origin->dst_x + outX, origin->dst_y + outY);
    connection_->drainEvents();
    picture->capturedAt = capturedAt;
    return picture;
}

PixelBufferRef XcbImageGrabber::scaled(const PixelBufferRef& source, int width, int height) {
    if (!source || width <= 0 || height <= 0) return source;
    if (source->width == width && source->height == height) return source;
    auto picture = takeBuffer(width, height);
    picture->capturedAt = source->capturedAt;
    for (int y = 0; y < height; ++y) {
        const auto* in = source->row(static_cast<int>(static_cast<std::int64_t>(y) * source->height / height));
        auto* out = picture->row(y);
        for (int x = 0; x < width; ++x) {
            std::memcpy(out + static_cast<std::size_t>(x) * 4,
                        in + static_cast<std::size_t>(static_cast<std::int64_t>(x) * source->width / width) * 4, 4);
        }
    }
    return picture;
}

}  // namespace bexil
