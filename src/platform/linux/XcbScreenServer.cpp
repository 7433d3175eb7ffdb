#include "platform/linux/XcbScreenServer.hpp"

#include <cstring>
#include <vector>

#include "platform/linux/XcbCaptureStream.hpp"
#include "platform/linux/XcbConnection.hpp"
#include "platform/linux/XcbImageGrabber.hpp"
#include "platform/linux/WmClassNames.hpp"

namespace bexil {

namespace {

std::string latin1ToUtf8(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    for (std::uint8_t byte : bytes) {
        if (byte < 0x80) {
            text.push_back(static_cast<char>(byte));
        } else {
            text.push_back(static_cast<char>(0xc0 | (byte >> 6)));
            text.push_back(static_cast<char>(0x80 | (byte & 0x3f)));
        }
    }
    return text;
}

std::string trimmedAtNul(const std::vector<std::uint8_t>& bytes) {
    std::string text(bytes.begin(), bytes.end());
    if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    return text;
}

}  // namespace

XcbScreenServer::XcbScreenServer(const std::string& displayName)
    : connection_(std::make_shared<XcbConnection>(displayName)),
      grabber_(std::make_unique<XcbImageGrabber>(connection_)) {}

XcbScreenServer::~XcbScreenServer() = default;

bool XcbScreenServer::preflightAccess() { return connection_->isOpen(); }

ShareableContent XcbScreenServer::shareableContent() {
    if (!connection_->isOpen()) throw ScreenContentError(-1, "Cannot connect to the X display");
    auto* connection = connection_->get();
    xcb_window_t root = connection_->root();

    std::vector<xcb_window_t> candidates;
    bool managed = false;
    if (auto list = connection_->property(root, connection_->atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
        list && list->size() >= sizeof(xcb_window_t)) {
        candidates.resize(list->size() / sizeof(xcb_window_t));
        std::memcpy(candidates.data(), list->data(), candidates.size() * sizeof(xcb_window_t));
        managed = true;
    } else {
        XcbReply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr));
        if (!tree) throw ScreenContentError(-1, "Cannot read the window tree");
        auto* children = xcb_query_tree_children(tree.get());
        candidates.assign(children, children + xcb_query_tree_children_length(tree.get()));
    }

    xcb_atom_t netWmName = connection_->atom("_NET_WM_NAME");
    xcb_atom_t utf8String = connection_->atom("UTF8_STRING");
    xcb_atom_t netWmPid = connection_->atom("_NET_WM_PID");

    ShareableContent content;
    for (xcb_window_t window : candidates) {
        auto attributesCookie = xcb_get_window_attributes(connection, window);
        auto geometryCookie = xcb_get_geometry(connection, window);
        auto originCookie = xcb_translate_coordinates(connection, window, root, 0, 0);
        XcbReply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(connection, attributesCookie, nullptr));
        XcbReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(connection, geometryCookie, nullptr));
        XcbReply<xcb_translate_coordinates_reply_t> origin(
            xcb_translate_coordinates_reply(connection, originCookie, nullptr));
        if (!attributes || !geometry || !origin) continue;
        if (attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
        // Without a window manager, menus and tooltips are root children too.
        if (!managed && attributes->override_redirect) continue;

        ScreenWindow entry;
        entry.windowId = window;
        entry.frame = {double(origin->dst_x), double(origin->dst_y), double(geometry->width), double(geometry->height)};
        if (auto name = connection_->property(window, netWmName, utf8String)) {
            entry.title = std::string(name->begin(), name->end());
        } else if (auto legacy = connection_->property(window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY)) {
            entry.title = latin1ToUtf8(*legacy);
        }
        if (auto windowClass = connection_->property(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING)) {
            // "instance\0class\0": the class names the application.
            std::string both(windowClass->begin(), windowClass->end());
            auto separator = both.find('\0');
            ScreenApplication application;
            std::string instanceName = trimmedAtNul(*windowClass);
            std::string className =
                separator == std::string::npos
                    ? instanceName
                    : trimmedAtNul(std::vector<std::uint8_t>(windowClass->begin() + separator + 1, windowClass->end()));
            application.applicationName = applicationNameForWmClass(instanceName, className);
            if (auto pid = connection_->property(window, netWmPid, XCB_ATOM_CARDINAL); pid && pid->size() >= 4) {
                std::uint32_t value = 0;
                std::memcpy(&value, pid->data(), 4);
                application.processId = static_cast<std::int32_t>(value);
            }
            entry.owningApplication = std::move(application);
        }
        content.windows.push_back(std::move(entry));
    }
    // The primary monitor is the first display; without RandR's monitors the
    // whole root is the one display.
    for (const auto& monitor : connection_->monitors())
        content.displays.push_back({monitor.name, monitor.width, monitor.height});
    if (content.displays.empty()) {
        content.displays.push_back(
            {root, int(connection_->screen()->width_in_pixels), int(connection_->screen()->height_in_pixels)});
    }
    connection_->drainEvents();
    return content;
}

std::unique_ptr<CaptureStream> XcbScreenServer::makeStream(const CaptureConfiguration& configuration) {
    return std::make_unique<XcbCaptureStream>(connection_, configuration);
}

PixelBufferRef XcbScreenServer::windowImage(std::uint32_t windowId) {
    std::lock_guard lock(grabberMutex_);
    return grabber_->grab(windowId);
}

}  // namespace bexil
