#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace bexil {

// One monitor of the screen: its place on the root window, in pixels.
struct XcbMonitor {
    // The monitor's name, as an atom; stable while the monitor exists.
    xcb_atom_t name = XCB_ATOM_NONE;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// One connection to the X server, shared by the threads of one service
// (libxcb is thread-safe). Replies are owned by unique pointers; events and
// errors nobody waits for are drained so they never pile up.
class XcbConnection {
public:
    // An empty name takes $DISPLAY. Check isOpen() afterwards.
    explicit XcbConnection(const std::string& displayName = {});
    // Syncs first: a server that sees the client hang up may throw away
    // requests it has not read yet.
    ~XcbConnection();
    XcbConnection(const XcbConnection&) = delete;
    XcbConnection& operator=(const XcbConnection&) = delete;

    bool isOpen() const;
    xcb_connection_t* get() const noexcept { return connection_; }
    const xcb_screen_t* screen() const noexcept { return screen_; }
    xcb_window_t root() const noexcept { return screen_ ? screen_->root : XCB_NONE; }

    xcb_atom_t atom(const std::string& name);
    // The whole property, or none when the window lacks it or is gone.
    std::optional<std::vector<std::uint8_t>> property(xcb_window_t window, xcb_atom_t property, xcb_atom_t type);
    // Bits per pixel of images of `depth`; 0 when the server has no such format.
    int bitsPerPixel(std::uint8_t depth) const;
    // The active monitors (RandR), the primary one first, else the first
    // listed; empty where the server cannot tell.
    std::vector<XcbMonitor> monitors();

    // Has the server keep `window`'s contents in a pixmap of its own, so
    // what covers the window does not show in its picture; false where it
    // cannot (no Composite 0.2 or later). Each successful call is undone by
    // one unredirect().
    bool redirect(xcb_window_t window);
    void unredirect(xcb_window_t window);
    // This connection holds a redirection of `window`.
    bool isRedirected(xcb_window_t window);

    void flush();
    // Waits until the server has carried out every request sent so far.
    void sync();
    void drainEvents();

private:
    xcb_connection_t* connection_ = nullptr;
    const xcb_screen_t* screen_ = nullptr;
    std::mutex atomsMutex_;
    std::map<std::string, xcb_atom_t> atoms_;
    bool compositeUsable_ = false;
    std::mutex redirectsMutex_;
    std::map<xcb_window_t, int> redirects_;
};

template <class Reply>
struct XcbReplyDeleter {
    void operator()(Reply* reply) const noexcept { std::free(reply); }
};
template <class Reply>
using XcbReply = std::unique_ptr<Reply, XcbReplyDeleter<Reply>>;

}  // namespace bexil
