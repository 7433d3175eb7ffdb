/*
 * Lists and captures windows and displays of an Xvfb server, comparing pixels with the known
 * quadrant colours of the test windows. A stream is made from a configuration, started with a
 * handler and stopped; the handlers store frames under a mutex because the test thread reads them
 * while the stream runs. Tests of one suite share a display, so what a test sets on the root
 * window has to be undone before it ends. Extra xcb connections play the window manager, move the
 * pointer or look at the server's state from outside. Waits on streams are stretched by scaled()
 * for slow machines.
 */
#include "platform/linux/XcbScreenServer.hpp"

#include <gtest/gtest.h>

#include <xcb/composite.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/Eventually.hpp"
#include "support/XcbTestWindow.hpp"
#include "support/XvfbSuite.hpp"

namespace bexil {
namespace {

using testing::XcbTestWindow;
using testing::XvfbSuite;

// A pixel lies in memory as blue, green, red and a fourth byte that is left out here. Bytes 10 20
// 30 ff give 0x302010. The caller has to keep x and y inside the picture.
std::uint32_t rgbAt(const PixelBuffer& picture, int x, int y) {
    const std::uint8_t* pixel = picture.row(y) + x * 4;
    return (std::uint32_t(pixel[2]) << 16) | (std::uint32_t(pixel[1]) << 8) | pixel[0];
}

class XcbScreenServerTest : public XvfbSuite {
protected:
    void SetUp() override {
        if (!display_) GTEST_SKIP() << whyNot_;
    }

    // The first frame of a stream with `configuration`.
    PixelBufferRef firstFrame(XcbScreenServer& server, const CaptureConfiguration& configuration) {
        // These locals are declared before the stream, whose handler refers to them, so they are
        // also destroyed after it.
        std::mutex mutex;
        std::condition_variable arrived;
        PixelBufferRef frame;
        auto stream = server.makeStream(configuration);
        stream->start([&](PixelBufferRef picture) {
            std::lock_guard lock(mutex);
            // Later frames are dropped, so the result is the first one even if several arrive
            // before the stop.
            if (!frame) frame = std::move(picture);
            arrived.notify_all();
        });
        {
            std::unique_lock lock(mutex);
            // If no frame comes in time, the wait ends and the result is null, which callers have
            // to check before using it.
            arrived.wait_for(lock, bexil::testing::scaled(std::chrono::seconds(5)), [&] { return frame != nullptr; });
        }
        // The stop comes before the return because the handler still refers to the mutex, the
        // condition variable and the frame above.
        stream->stop();
        return frame;
    }
};

TEST_F(XcbScreenServerTest, ListsMappedTopLevelWindowsWithTitleClassPidAndFrameWithoutAWindowManager) {
    XcbTestWindow window(display_->name(), {.x = 120, .y = 90, .width = 400, .height = 300, .title = "Caf\xc3\xa9"});
    XcbScreenServer server(display_->name());
    ASSERT_TRUE(server.preflightAccess());
    auto content = server.shareableContent();

    const ScreenWindow* found = nullptr;
    for (auto& entry : content.windows)
        if (entry.windowId == window.id()) found = &entry;
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->title, "Caf\xc3\xa9");
    ASSERT_TRUE(found->owningApplication);
    EXPECT_EQ(found->owningApplication->applicationName, "Tester");
    EXPECT_EQ(found->owningApplication->processId, 4242);
    // With no window manager to add a border or move the window, the frame is the very position
    // and size that was asked for.
    EXPECT_EQ(found->frame, (ScreenRect{120, 90, 400, 300}));
    ASSERT_EQ(content.displays.size(), 1u);
    EXPECT_EQ(content.displays[0].width, 1280);
    EXPECT_EQ(content.displays[0].height, 720);

    // The second query has to reflect the change, so the list cannot be one kept from the first.
    window.destroy();
    for (auto& entry : server.shareableContent().windows) EXPECT_NE(entry.windowId, window.id());
}

TEST_F(XcbScreenServerTest, TakesTheWindowManagersClientListWhereOneIsPublished) {
    XcbTestWindow listed(display_->name(), {.title = "Listed"});
    XcbTestWindow unlisted(display_->name(), {.title = "Unlisted"});
    // This connection plays the window manager by publishing the client list on the root window.
    xcb_connection_t* connection = xcb_connect(display_->name().c_str(), nullptr);
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    auto* atom = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, 16, "_NET_CLIENT_LIST"), nullptr);
    xcb_window_t clients[] = {listed.id()};
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, root, atom->atom, XCB_ATOM_WINDOW, 32, 1, clients);
    // The reply is not needed, just the round trip: a server handles one client's requests in
    // order, so once it has answered, the property is in place for other connections.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));

    XcbScreenServer server(display_->name());
    auto content = server.shareableContent();
    // Removed before the assertions, since a failing ASSERT leaves the test at once and the list
    // would stay on the display for later tests.
    xcb_delete_property(connection, root, atom->atom);
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    std::free(atom);
    xcb_disconnect(connection);

    // Both windows are mapped, but a published list replaces the search through the top-level
    // windows, so the unlisted one is missing.
    ASSERT_EQ(content.windows.size(), 1u);
    EXPECT_EQ(content.windows[0].windowId, listed.id());
}

TEST_F(XcbScreenServerTest, StreamsTheWindowScaledAndCroppedToTheConfiguredSize) {
    XcbTestWindow window(display_->name(), {.x = 40, .y = 40, .width = 400, .height = 300});
    XcbScreenServer server(display_->name());
    struct Case {
        const char* name;
        // Counted from the window's own corner, not the root's; empty means the whole window. In
        // the lower-half case the rectangle starts at row 150 of 300, so the upper samples show
        // the bottom colours too.
        std::optional<ScreenRect> source;
        int width, height;
        std::uint32_t topLeft, topRight, bottomLeft, bottomRight;
    } cases[] = {
        {"whole window at half size", std::nullopt, 200, 150, XcbTestWindow::kTopLeft, XcbTestWindow::kTopRight,
         XcbTestWindow::kBottomLeft, XcbTestWindow::kBottomRight},
        {"lower half at full size", ScreenRect{0, 150, 400, 150}, 400, 150, XcbTestWindow::kBottomLeft,
         XcbTestWindow::kBottomRight, XcbTestWindow::kBottomLeft, XcbTestWindow::kBottomRight},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureConfiguration configuration;
        configuration.windowId = window.id();
        configuration.width = c.width;
        configuration.height = c.height;
        configuration.sourceRect = c.source;
        configuration.framesPerSecond = 30;
        auto frame = firstFrame(server, configuration);
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->width, c.width);
        EXPECT_EQ(frame->height, c.height);
        // The samples sit in the middle of the quadrants, away from edges where scaling may blend
        // colours. At 200 by 150 they are (50, 37), (150, 37), (50, 112) and (150, 112).
        int w = c.width, h = c.height;
        EXPECT_EQ(rgbAt(*frame, w / 4, h / 4), c.topLeft);
        EXPECT_EQ(rgbAt(*frame, 3 * w / 4, h / 4), c.topRight);
        EXPECT_EQ(rgbAt(*frame, w / 4, 3 * h / 4), c.bottomLeft);
        EXPECT_EQ(rgbAt(*frame, 3 * w / 4, 3 * h / 4), c.bottomRight);
        // The fourth byte has to be opaque, though X gives it no meaning in a plain 24-bit window.
        EXPECT_EQ(frame->row(0)[3], 0xff);
    }
}

TEST_F(XcbScreenServerTest, StreamsTheRootAsTheDisplayAtItsRate) {
    XcbTestWindow window(display_->name(), {.x = 600, .y = 300, .width = 200, .height = 100});
    XcbScreenServer server(display_->name());
    // With no window and no display named, the stream shows the whole root.
    CaptureConfiguration configuration;
    configuration.width = 1280;
    configuration.height = 720;
    configuration.framesPerSecond = 20;
    std::atomic<int> frames{0};
    PixelBufferRef last;
    std::mutex mutex;
    auto stream = server.makeStream(configuration);
    stream->start([&](PixelBufferRef picture) {
        std::lock_guard lock(mutex);
        last = std::move(picture);
        ++frames;
    });
    // A frame shows the window where it lies on the root.
    auto showsWindow = [&] {
        std::lock_guard lock(mutex);
        // The window starts at (600, 300), so (620, 320) is its point (20, 20) in the top left
        // quadrant and (790, 390) its point (190, 90) in the bottom right one.
        return last && rgbAt(*last, 620, 320) == XcbTestWindow::kTopLeft &&
               rgbAt(*last, 790, 390) == XcbTestWindow::kBottomRight;
    };
    EXPECT_TRUE(bexil::testing::eventually(showsWindow, bexil::testing::scaled(std::chrono::seconds(10))));
    // Ten more frames come no faster than 20 a second; a busy machine
    // only slows them.
    int first = frames.load();
    auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(bexil::testing::eventually([&] { return frames.load() >= first + 10; },
                                           bexil::testing::scaled(std::chrono::seconds(5))));
    auto span = std::chrono::steady_clock::now() - began;
    // 50 ms is one frame at 20 a second, and 2 is slack for the ends of the span: 500 ms allow at
    // most 12 frames.
    EXPECT_LE(frames.load() - first, span / std::chrono::milliseconds(50) + 2)
        << std::chrono::duration_cast<std::chrono::milliseconds>(span).count() << " ms";
    stream->stop();
    // Read after stop() has returned, so a frame delivered later would raise the count during the
    // pause and fail the check.
    int delivered = frames.load();
    std::this_thread::sleep_for(bexil::testing::scaled(std::chrono::milliseconds(100)));
    EXPECT_EQ(frames.load(), delivered) << "frames after stop";
}

TEST_F(XcbScreenServerTest, ASlowHandlerGetsTheQueuedFramesInOrderEachInABufferOfItsOwn) {
    XcbScreenServer server(display_->name());
    CaptureConfiguration configuration;
    configuration.width = 320;
    configuration.height = 200;
    configuration.framesPerSecond = 30;
    // At 30 a second about three grabs fall due while the handler sleeps 100 ms, so a queue of two
    // soon fills up.
    configuration.queueDepth = 2;
    std::mutex mutex;
    std::vector<PixelBufferRef> held;
    auto stream = server.makeStream(configuration);
    stream->start([&](PixelBufferRef picture) {
        {
            std::lock_guard lock(mutex);
            held.push_back(std::move(picture));
        }
        // Sleeps outside the lock, or heldCount would have to wait for the handler again and
        // again.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    auto started = std::chrono::steady_clock::now();
    auto heldCount = [&] {
        std::lock_guard lock(mutex);
        return held.size();
    };
    // A loaded machine may be slow to deliver the first frames.
    ASSERT_TRUE(
        bexil::testing::eventually([&] { return heldCount() >= 7; }, bexil::testing::scaled(std::chrono::seconds(20))));
    stream->stop();
    // Gives the bound on handled frames below: after 700 ms at most 700 / 100 + 3 = 10 may have
    // arrived, where unskipped grabs would come to about 21.
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::lock_guard lock(mutex);
    // The handler takes 0.1 s a frame; the grabs the queue had no room for
    // were skipped, not piled up at 30 a second.
    EXPECT_LE(held.size(), static_cast<std::size_t>(elapsed.count() / 100 + 3)) << elapsed.count() << " ms";
    for (std::size_t i = 1; i < held.size(); ++i) {
        EXPECT_LT(held[i - 1]->capturedAt, held[i]->capturedAt);
        // The vector keeps the frames alive, so two equal pointers can only mean a shared buffer,
        // not memory freed and handed out again.
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(held[i].get(), held[j].get()) << "a held frame was reused";
    }
}

TEST_F(XcbScreenServerTest, AWindowPartlyOffTheScreenIsReadWhereVisibleAndBlackElsewhere) {
    // The screen is 1280 wide, so 100 of the window's 200 columns are visible. Column 50 lies on
    // the screen; column 150 would be at 1330, beyond its edge.
    XcbTestWindow window(display_->name(), {.x = 1180, .y = 100, .width = 200, .height = 100});
    XcbScreenServer server(display_->name());
    auto picture = server.windowImage(window.id());
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->width, 200);
    EXPECT_EQ(rgbAt(*picture, 50, 25), XcbTestWindow::kTopLeft);
    EXPECT_EQ(rgbAt(*picture, 150, 25), 0u);
}

// The window's own pixels where another window covers it, for as long as
// its stream runs; after the stop the server no longer keeps them for us.
TEST_F(XcbScreenServerTest, ACoveredWindowStreamsItsOwnPixelsAndIsReleasedAtTheStop) {
    XcbTestWindow window(display_->name(), {.x = 100, .y = 100, .width = 400, .height = 300});
    // Over the window's red quadrant: its own green and white quadrants lie
    // at (150, 30) and (150, 100) of the window.
    XcbTestWindow cover(display_->name(), {.x = 100, .y = 100, .width = 200, .height = 150, .title = "Cover"});
    XcbScreenServer server(display_->name());
    // Taken with no stream running, as the baseline for the image taken during the stream further
    // down.
    auto beforeStream = server.windowImage(window.id());
    ASSERT_NE(beforeStream, nullptr);
    // Read from the screen, the covered part is not the window's.
    EXPECT_NE(rgbAt(*beforeStream, 150, 30), XcbTestWindow::kTopLeft);

    xcb_connection_t* probe = xcb_connect(display_->name().c_str(), nullptr);
    // Only a redirected window has a pixmap of its own to name.
    auto redirected = [&] {
        xcb_pixmap_t pixmap = xcb_generate_id(probe);
        // The checked form returns the error to this call; for a window that is not redirected the
        // server refuses the name.
        auto* error = xcb_request_check(probe, xcb_composite_name_window_pixmap_checked(probe, window.id(), pixmap));
        if (error) {
            std::free(error);
            return false;
        }
        // A successful probe creates a pixmap, so it is given back at once and the probe leaves
        // nothing behind.
        xcb_free_pixmap(probe, pixmap);
        xcb_flush(probe);
        return true;
    };
    // The Composite extension expects a client to state its version before other requests, so this
    // comes ahead of the first redirected() call.
    std::free(xcb_composite_query_version_reply(probe, xcb_composite_query_version(probe, 0, 4), nullptr));
    // Shows that taking a single image did not redirect the window, so a redirection seen later
    // comes from the stream.
    EXPECT_FALSE(redirected());

    CaptureConfiguration configuration;
    configuration.windowId = window.id();
    configuration.width = 400;
    configuration.height = 300;
    configuration.framesPerSecond = 30;
    configuration.showsCursor = false;
    std::mutex mutex;
    PixelBufferRef last;
    auto stream = server.makeStream(configuration);
    stream->start([&](PixelBufferRef picture) {
        std::lock_guard lock(mutex);
        last = std::move(picture);
    });
    // The cover hides the window's first 200 columns and 150 rows. The first two points lie under
    // it, the other two beside it, so both the hidden and the visible part have to be right.
    auto ownPixels = [](const PixelBufferRef& picture) {
        return picture && rgbAt(*picture, 150, 30) == XcbTestWindow::kTopLeft &&
               rgbAt(*picture, 150, 100) == XcbTestWindow::kTopLeft &&
               rgbAt(*picture, 300, 30) == XcbTestWindow::kTopRight &&
               rgbAt(*picture, 300, 250) == XcbTestWindow::kBottomRight;
    };
    // The window repaints once the server keeps its contents apart.
    EXPECT_TRUE(bexil::testing::eventually(
        [&] {
            std::lock_guard lock(mutex);
            return ownPixels(last);
        },
        bexil::testing::scaled(std::chrono::seconds(10))));
    EXPECT_TRUE(ownPixels(server.windowImage(window.id()))) << "the window's image while it streams";
    EXPECT_TRUE(redirected());
    stream->stop();
    // Checked straight after stop(), so the release has to have reached the X server by the time
    // the call returns.
    EXPECT_FALSE(redirected()) << "still redirected after the stop";
    xcb_disconnect(probe);
}

TEST_F(XcbScreenServerTest, AGoneWindowHasNoImageAndCannotBeStreamed) {
    XcbTestWindow window(display_->name(), {});
    // Kept because the id is needed after the window is gone.
    auto id = window.id();
    window.destroy();
    XcbScreenServer server(display_->name());
    EXPECT_EQ(server.windowImage(id), nullptr);
    CaptureConfiguration configuration;
    configuration.windowId = id;
    // Making a stream for a missing window succeeds; the failure shows when it is started.
    auto stream = server.makeStream(configuration);
    EXPECT_THROW(stream->start([](PixelBufferRef) {}), ScreenContentError);
}

TEST_F(XcbScreenServerTest, ThePointerIsDrawnWhereItIsUnlessTheConfigurationHidesIt) {
    XcbTestWindow window(display_->name(), {.x = 40, .y = 40, .width = 400, .height = 300});
    xcb_connection_t* connection = xcb_connect(display_->name().c_str(), nullptr);
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    // Into the white quadrant; a cross of our own, so the shape is known.
    xcb_warp_pointer(connection, XCB_NONE, root, 0, 0, 0, 0, 340, 290);
    // The glyphs come from the X server's standard cursor font, where glyph 1 is the mask of glyph
    // 0.
    xcb_font_t font = xcb_generate_id(connection);
    xcb_open_font(connection, font, 6, "cursor");
    xcb_cursor_t cursor = xcb_generate_id(connection);
    xcb_create_glyph_cursor(connection, cursor, font, font, 0, 1, 0, 0, 0, 0, 0, 0);  // black on black
    xcb_change_window_attributes(connection, window.id(), XCB_CW_CURSOR, &cursor);
    // The round trip makes sure that the pointer has moved and its shape is set before another
    // connection captures the window.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));

    XcbScreenServer server(display_->name());
    CaptureConfiguration configuration;
    configuration.windowId = window.id();
    configuration.width = 400;
    configuration.height = 300;
    configuration.framesPerSecond = 30;
    auto countBlack = [](const PixelBuffer& picture) {
        // The pointer at (340, 290) on the root is at (300, 250) in the window, the middle of this
        // 60 by 60 square. The square lies wholly in the white quadrant, so black pixels there
        // come from the cursor.
        int black = 0;
        for (int y = 220; y < 280; ++y)
            for (int x = 270; x < 330; ++x) black += rgbAt(picture, x, y) == 0;
        return black;
    };
    // showsCursor is left at its default here, so this also checks that the pointer is drawn
    // unless told otherwise.
    auto shown = firstFrame(server, configuration);
    configuration.showsCursor = false;
    auto hidden = firstFrame(server, configuration);
    xcb_free_cursor(connection, cursor);
    xcb_close_font(connection, font);
    xcb_disconnect(connection);
    ASSERT_NE(shown, nullptr);
    ASSERT_NE(hidden, nullptr);
    EXPECT_EQ(countBlack(*hidden), 0);
    // Asks for more than a few stray pixels without depending on the exact shape of the glyph.
    EXPECT_GT(countBlack(*shown), 20);
    // Away from the pointer the picture is the window's.
    EXPECT_EQ(rgbAt(*shown, 50, 50), XcbTestWindow::kTopLeft);
}

// Two monitors side by side, the right one primary: a suite of its own, so
// the layout ends with its X server.
class XcbScreenServerOnTwoMonitorsTest : public XcbScreenServerTest {
protected:
    void SetUp() override {
        XcbScreenServerTest::SetUp();
        // A skip in the base SetUp returns from that function alone, so without this check the
        // code below would go on to use a missing display.
        if (IsSkipped()) return;
        if (std::system("command -v xrandr >/dev/null 2>&1") != 0) GTEST_SKIP() << "xrandr is not installed";
        std::string xrandr = "xrandr --display " + display_->name();
        // The geometry reads width in pixels/millimetres by height in pixels/millimetres, then the
        // offset; "none" ties the monitor to no output. Two halves of 640 fill the 1280 wide
        // screen.
        ASSERT_EQ(std::system((xrandr + " --setmonitor left 640/169x720/190+0+0 none").c_str()), 0);
        // The star marks the primary monitor, and the single quotes keep the shell from expanding
        // it as a pattern.
        ASSERT_EQ(std::system((xrandr + " --setmonitor '*right' 640/169x720/190+640+0 none").c_str()), 0);
    }
};

TEST_F(XcbScreenServerOnTwoMonitorsTest, TheFirstDisplayIsThePrimaryMonitorAndOnlyItIsStreamed) {
    XcbTestWindow window(display_->name(), {.x = 700, .y = 100, .width = 200, .height = 100});
    XcbScreenServer server(display_->name());
    auto content = server.shareableContent();
    ASSERT_GE(content.displays.size(), 2u);
    // Both monitors measure 640 by 720, so the size does not tell them apart; the pixels checked
    // below do.
    EXPECT_EQ(content.displays[0].width, 640);
    EXPECT_EQ(content.displays[0].height, 720);

    CaptureConfiguration configuration;
    configuration.displayId = content.displays[0].displayId;
    configuration.width = 640;
    configuration.height = 720;
    configuration.showsCursor = false;
    auto frame = firstFrame(server, configuration);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->width, 640);
    // The window sits 60 pixels into the right monitor.
    EXPECT_EQ(rgbAt(*frame, 70, 110), XcbTestWindow::kTopLeft);
    EXPECT_EQ(rgbAt(*frame, 250, 190), XcbTestWindow::kBottomRight);
}

TEST(XcbScreenServerWithoutDisplay, ReportsNoAccessAndFailsTheQuery) {
    // Constructing the server on a display that cannot be opened does not throw; the failure shows
    // as false from the preflight and as an exception from the query. A plain TEST is enough,
    // since no X server is needed.
    XcbScreenServer server(":1999");
    EXPECT_FALSE(server.preflightAccess());
    EXPECT_THROW(server.shareableContent(), ScreenContentError);
}

}  // namespace
}  // namespace bexil
