#include "platform/linux/XdgWebAuthSession.hpp"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "platform/PathStatus.hpp"
#include "platform/SimpleSpawn.hpp"
#include "shared/util/DomainError.hpp"

namespace bexil {
namespace asio = boost::asio;

namespace {

struct Pending {
    explicit Pending(asio::any_io_executor ex) : gate(std::move(ex), asio::steady_timer::time_point::max()) {}
    asio::steady_timer gate;
    std::string scheme;
    std::optional<WebAuthCompletion> result;
};

std::exception_ptr webAuthError(int code, const std::string& text) {
    return std::make_exception_ptr(DomainError(std::string(kWebAuthErrorDomain), code, text));
}

std::string htmlEscaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

// The sign-in page's address carries the PKCE challenge and the state, and
// a browser's command line is readable by every account on the machine. So
// the browser is handed a page of this user's alone (0600, in a 0700
// folder) that leads on to the address; its path tells nobody anything.
// Removed when the sign-in ends.
struct PrivatePage {
    std::string folder, file;

    static std::optional<PrivatePage> make(const std::string& url) {
        std::string parent;
        if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
            runtime && *runtime == '/' && isSearchableFolder(runtime))
            parent = runtime;
        else
            parent = std::filesystem::temp_directory_path().string();
        auto folder = makePrivateFolder(parent, "bexil-sign-in-");
        if (!folder) return std::nullopt;
        PrivatePage page{*folder, *folder + "/sign-in.html"};
        auto link = htmlEscaped(url);
        std::string html =
            "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"referrer\" "
            "content=\"no-referrer\"><meta http-equiv=\"refresh\" content=\"0;url=" +
            link + "\"><title>Bexil sign-in</title></head><body><a href=\"" + link +
            "\">Continue to sign in</a></body></html>\n";
        if (!writeNewFile(page.file, html, 0600)) {
            page.remove();
            return std::nullopt;
        }
        return page;
    }

    void remove() const {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

bool sameSchemeIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

struct XdgWebAuthSession::State {
    asio::any_io_executor executor;
    std::string opener;
    mutable std::mutex mutex;
    std::shared_ptr<Pending> pending;

    // Resolves the waiting sign-in once; later results are dropped.
    bool finish(const std::shared_ptr<Pending>& which, WebAuthCompletion completion) {
        std::lock_guard lock(mutex);
        if (!which || which->result || pending != which) return false;
        which->result = std::move(completion);
        pending.reset();
        asio::post(executor, [which] { which->gate.cancel(); });
        return true;
    }
};

XdgWebAuthSession::XdgWebAuthSession(asio::any_io_executor executor, std::string opener)
    : state_(std::make_shared<State>()) {
    state_->executor = std::move(executor);
    state_->opener = std::move(opener);
}

XdgWebAuthSession::~XdgWebAuthSession() { cancel(); }

asio::awaitable<WebAuthCompletion> XdgWebAuthSession::start(std::string url, std::string callbackScheme) {
    auto state = state_;
    auto pending = std::make_shared<Pending>(state->executor);
    pending->scheme = std::move(callbackScheme);
    std::shared_ptr<Pending> previous;
    {
        std::lock_guard lock(state->mutex);
        previous = state->pending;
        state->pending = pending;
    }
    // Only one sign-in waits at a time; a newer one replaces the older.
    if (previous) {
        std::lock_guard lock(state->mutex);
        previous->result =
            WebAuthCompletion{std::nullopt, webAuthError(kWebAuthCanceledLogin, "The sign-in was replaced.")};
        asio::post(state->executor, [previous] { previous->gate.cancel(); });
    }

    // The opener's reaper thread may outlive the session and its executor:
    // it holds neither.
    std::weak_ptr<State> weak = state;
    std::weak_ptr<Pending> weakPending = pending;
    // Without a private page the address goes as it is: a sign-in that can
    // be made beats none.
    auto page = PrivatePage::make(url);
    auto opened = page ? "file://" + page->file : url;
    runDetached({state->opener, opened}, [weak, weakPending](int status) {
        if (status == 0) return;
        auto s = weak.lock();
        auto pending = weakPending.lock();
        if (s && pending)
            s->finish(pending, WebAuthCompletion{std::nullopt,
                                                 webAuthError(kWebAuthPresentationFailed,
                                                              "The sign-in page could not be opened in a browser.")});
    });

    boost::system::error_code ec;
    co_await pending->gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (page) page->remove();
    std::lock_guard lock(state->mutex);
    if (pending->result) co_return std::move(*pending->result);
    // The waiting coroutine itself was cancelled.
    if (state->pending == pending) state->pending.reset();
    co_return WebAuthCompletion{std::nullopt, webAuthError(kWebAuthCanceledLogin, "The sign-in was cancelled.")};
}

bool XdgWebAuthSession::deliver(const std::string& url) {
    std::shared_ptr<Pending> pending;
    {
        std::lock_guard lock(state_->mutex);
        pending = state_->pending;
    }
    if (!pending) return false;
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || !sameSchemeIgnoringCase(parsed->scheme(), pending->scheme)) return false;
    return state_->finish(pending, WebAuthCompletion{url, nullptr});
}

void XdgWebAuthSession::cancel() {
    std::shared_ptr<Pending> pending;
    {
        std::lock_guard lock(state_->mutex);
        pending = state_->pending;
    }
    state_->finish(pending,
                   WebAuthCompletion{std::nullopt, webAuthError(kWebAuthCanceledLogin, "The sign-in was cancelled.")});
}

bool XdgWebAuthSession::isWaiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->pending != nullptr;
}

}  // namespace bexil
