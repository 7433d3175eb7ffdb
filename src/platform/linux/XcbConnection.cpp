#include "platform/linux/XcbConnection.hpp"

#include <xcb/composite.h>
#include <xcb/randr.h>

#include <cstdlib>
#include <cstring>

namespace bexil {

XcbConnection::XcbConnection(const std::string& displayName) {
    int screenNumber = 0;
    connection_ = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
    if (!connection_ || xcb_connection_has_error(connection_)) return;
    auto iterator = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; iterator.rem > 0; ++i, xcb_screen_next(&iterator)) {
        if (i == screenNumber) {
            screen_ = iterator.data;
            break;
        }
    }
    if (auto* composite = xcb_get_extension_data(connection_, &xcb_composite_id); composite && composite->present) {
        // Naming a window's pixmap came with 0.2.
        XcbReply<xcb_composite_query_version_reply_t> version(
            xcb_composite_query_version_reply(connection_, xcb_composite_query_version(connection_, 0, 4), nullptr));
        compositeUsable_ = version && (version->major_version > 0 || version->minor_version >= 2);
    }
}

XcbConnection::~XcbConnection() {
    if (!connection_) return;
    if (!xcb_connection_has_error(connection_)) sync();
    xcb_disconnect(connection_);
}

bool XcbConnection::isOpen() const { return connection_ && !xcb_connection_has_error(connection_) && screen_; }

xcb_atom_t XcbConnection::atom(const std::string& name) {
    {
        std::lock_guard lock(atomsMutex_);
        if (auto found = atoms_.find(name); found != atoms_.end()) return found->second;
    }
    auto cookie = xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.data());
    XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection_, cookie, nullptr));
    xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::lock_guard lock(atomsMutex_);
    atoms_[name] = value;
    return value;
}

std::optional<std::vector<std::uint8_t>> XcbConnection::property(xcb_window_t window, xcb_atom_t property,
                                                                 xcb_atom_t type) {
    // Titles and client lists are small; a megabyte bounds a hostile one.
    auto cookie = xcb_get_property(connection_, 0, window, property, type, 0, 1 << 18);
    XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection_, cookie, nullptr));
    if (!reply || reply->type == XCB_ATOM_NONE) return std::nullopt;
    auto* data = static_cast<const std::uint8_t*>(xcb_get_property_value(reply.get()));
    int length = xcb_get_property_value_length(reply.get());
    return std::vector<std::uint8_t>(data, data + length);
}

int XcbConnection::bitsPerPixel(std::uint8_t depth) const {
    auto formats = xcb_setup_pixmap_formats_iterator(xcb_get_setup(connection_));
    for (; formats.rem > 0; xcb_format_next(&formats))
        if (formats.data->depth == depth) return formats.data->bits_per_pixel;
    return 0;
}

std::vector<XcbMonitor> XcbConnection::monitors() {
    std::vector<XcbMonitor> found;
    auto* extension = xcb_get_extension_data(connection_, &xcb_randr_id);
    if (!extension || !extension->present) return found;
    // Monitors came with RandR 1.5.
    XcbReply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(connection_, xcb_randr_query_version(connection_, 1, 5), nullptr));
    if (!version || version->major_version < 1 || (version->major_version == 1 && version->minor_version < 5))
        return found;
    XcbReply<xcb_randr_get_monitors_reply_t> reply(
        xcb_randr_get_monitors_reply(connection_, xcb_randr_get_monitors(connection_, root(), 1), nullptr));
    if (!reply) return found;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
        const auto* info = it.data;
        if (info->width == 0 || info->height == 0) continue;
        XcbMonitor monitor{info->name, info->x, info->y, info->width, info->height};
        if (info->primary)
            found.insert(found.begin(), monitor);
        else
            found.push_back(monitor);
    }
    return found;
}

bool XcbConnection::redirect(xcb_window_t window) {
    if (!compositeUsable_ || window == root()) return false;
    std::lock_guard lock(redirectsMutex_);
    // Automatic: the server still draws the window on the screen, and any
    // compositing manager keeps its own redirection.
    auto cookie = xcb_composite_redirect_window_checked(connection_, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    if (auto* error = xcb_request_check(connection_, cookie)) {
        std::free(error);
        return false;
    }
    ++redirects_[window];
    return true;
}

void XcbConnection::unredirect(xcb_window_t window) {
    std::lock_guard lock(redirectsMutex_);
    auto held = redirects_.find(window);
    if (held == redirects_.end()) return;
    // Waited for, so the window is released when a stop returns; a window
    // gone meanwhile answers with an error.
    std::free(xcb_request_check(
        connection_, xcb_composite_unredirect_window_checked(connection_, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC)));
    if (--held->second == 0) redirects_.erase(held);
}

bool XcbConnection::isRedirected(xcb_window_t window) {
    std::lock_guard lock(redirectsMutex_);
    return redirects_.count(window) != 0;
}

void XcbConnection::flush() {
    xcb_flush(connection_);
    drainEvents();
}

void XcbConnection::sync() {
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    drainEvents();
}

void XcbConnection::drainEvents() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) std::free(event);
}

}  // namespace bexil
