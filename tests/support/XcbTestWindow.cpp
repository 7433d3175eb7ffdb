#include "support/XcbTestWindow.hpp"
#include "support/Eventually.hpp"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace bexil::testing {

namespace {

xcb_atom_t internAtom(xcb_connection_t* connection, const char* name) {
    auto* reply = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, std::strlen(name), name), nullptr);
    xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
}

}  // namespace

XcbTestWindow::XcbTestWindow(const std::string& display, Options options) : options_(std::move(options)) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection_)) throw std::runtime_error("cannot connect to " + display);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    window_ = xcb_generate_id(connection_);
    std::uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK;
    std::uint32_t values[] = {0x000000, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_BUTTON_PRESS |
                                            XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION |
                                            XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, std::int16_t(options_.x),
                      std::int16_t(options_.y), std::uint16_t(options_.width), std::uint16_t(options_.height), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, mask, values);
    auto setText = [&](xcb_atom_t property, xcb_atom_t type, const std::string& text) {
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, property, type, 8, text.size(), text.data());
    };
    setText(internAtom(connection_, "_NET_WM_NAME"), internAtom(connection_, "UTF8_STRING"), options_.title);
    setText(XCB_ATOM_WM_NAME, XCB_ATOM_STRING, options_.title);
    std::string windowClass = options_.instanceName + '\0' + options_.className + '\0';
    setText(XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, windowClass);
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, internAtom(connection_, "_NET_WM_PID"),
                        XCB_ATOM_CARDINAL, 32, 1, &options_.pid);
    // An unmapped window of ours receives the message that ends the reader.
    wakeWindow_ = xcb_generate_id(connection_);
    xcb_create_window(connection_, 0, wakeWindow_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_map_window(connection_, window_);
    xcb_flush(connection_);
    reader_ = std::thread([this] { readEvents(); });
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, scaled(std::chrono::seconds(5)), [this] { return exposed_; });
}

XcbTestWindow::~XcbTestWindow() {
    // A client message to ourselves ends the reader's wait for events.
    xcb_client_message_event_t stop{};
    stop.response_type = XCB_CLIENT_MESSAGE;
    stop.format = 32;
    stop.window = wakeWindow_;
    stop.type = XCB_ATOM_NONE;
    xcb_send_event(connection_, 0, wakeWindow_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&stop));
    xcb_flush(connection_);
    if (reader_.joinable()) reader_.join();
    xcb_disconnect(connection_);
}

void XcbTestWindow::destroy() {
    if (!window_) return;
    xcb_destroy_window(connection_, window_);
    destroyedId_ = window_;
    window_ = 0;
    xcb_flush(connection_);
    xcb_get_input_focus_reply_t* sync =
        xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
    std::free(sync);
}

void XcbTestWindow::paint() {
    xcb_gcontext_t gc = xcb_generate_id(connection_);
    xcb_create_gc(connection_, gc, window_, 0, nullptr);
    int halfWidth = options_.width / 2, halfHeight = options_.height / 2;
    struct Quadrant {
        std::uint32_t colour;
        xcb_rectangle_t area;
    } quadrants[] = {
        {kTopLeft, {0, 0, std::uint16_t(halfWidth), std::uint16_t(halfHeight)}},
        {kTopRight, {std::int16_t(halfWidth), 0, std::uint16_t(options_.width - halfWidth), std::uint16_t(halfHeight)}},
        {kBottomLeft,
         {0, std::int16_t(halfHeight), std::uint16_t(halfWidth), std::uint16_t(options_.height - halfHeight)}},
        {kBottomRight,
         {std::int16_t(halfWidth), std::int16_t(halfHeight), std::uint16_t(options_.width - halfWidth),
          std::uint16_t(options_.height - halfHeight)}},
    };
    for (auto& quadrant : quadrants) {
        xcb_change_gc(connection_, gc, XCB_GC_FOREGROUND, &quadrant.colour);
        xcb_poly_fill_rectangle(connection_, window_, gc, 1, &quadrant.area);
    }
    xcb_free_gc(connection_, gc);
    xcb_flush(connection_);
    auto* sync = xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
    std::free(sync);
}

void XcbTestWindow::readEvents() {
    while (xcb_generic_event_t* generic = xcb_wait_for_event(connection_)) {
        std::uint8_t type = generic->response_type & 0x7f;
        if (type == XCB_CLIENT_MESSAGE) {
            std::free(generic);
            return;
        }
        if (type == XCB_EXPOSE) {
            paint();
            std::lock_guard lock(mutex_);
            exposed_ = true;
            changed_.notify_all();
        } else if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE || type == XCB_MOTION_NOTIFY ||
                   type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
            // These share one layout.
            auto* input = reinterpret_cast<xcb_button_press_event_t*>(generic);
            Event event{type,           input->detail, input->state, input->event_x,
                        input->event_y, input->root_x, input->root_y};
            std::lock_guard lock(mutex_);
            events_.push_back(event);
            changed_.notify_all();
        }
        std::free(generic);
    }
}

std::vector<XcbTestWindow::Event> XcbTestWindow::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

bool XcbTestWindow::waitForEvents(const std::function<bool(const std::vector<Event>&)>& done,
                                  std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(events_); });
}

std::vector<XcbTestWindow::Event> XcbTestWindow::ofType(const std::vector<Event>& events, std::uint8_t type) {
    std::vector<Event> matching;
    for (const auto& event : events)
        if (event.type == type) matching.push_back(event);
    return matching;
}

std::vector<std::uint32_t> XcbTestWindow::typedKeysyms() const {
    std::vector<std::uint32_t> typed;
    for (const auto& key : ofType(events(), XCB_KEY_PRESS)) {
        std::uint32_t keysym = keysymOf(key.detail, key.state & XCB_MOD_MASK_SHIFT);
        if (keysym == 0xffe1) continue;  // Shift itself
        if ((keysym & 0xff000000) == 0x01000000) keysym &= 0xffffff;
        typed.push_back(keysym);
    }
    return typed;
}

std::uint32_t XcbTestWindow::keysymOf(std::uint8_t keycode, bool shifted) const {
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    auto* reply = xcb_get_keyboard_mapping_reply(
        connection_,
        xcb_get_keyboard_mapping(connection_, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1),
        nullptr);
    if (!reply) return 0;
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply);
    int perKeycode = reply->keysyms_per_keycode;
    std::size_t index = std::size_t(keycode - setup->min_keycode) * perKeycode;
    xcb_keysym_t plain = keysyms[index];
    xcb_keysym_t withShift = perKeycode > 1 ? keysyms[index + 1] : 0;
    std::free(reply);
    if (shifted && withShift) return withShift;
    return plain;
}

}  // namespace bexil::testing
