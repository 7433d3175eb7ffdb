#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

namespace bexil::terminal {

// Keeps loopback requests on the loopback interface: a URL is allowed only
// with an http or https scheme and a host on the loopback list, and a
// redirect is followed only to such a URL; otherwise the 3xx answer itself
// is the result.
class LoopbackRedirectGuard {
public:
    LoopbackRedirectGuard();

    const std::set<std::string>& allowedHosts() const noexcept { return allowedHosts_; }
    bool allowsUrl(boost::urls::url_view url) const;
    // The request to follow for a redirect from `current` to `location`, or
    // nothing to stop there.
    std::optional<boost::urls::url> willPerformHTTPRedirection(boost::urls::url_view current,
                                                               std::string_view location) const;

private:
    std::set<std::string> allowedHosts_;
};

}  // namespace bexil::terminal
