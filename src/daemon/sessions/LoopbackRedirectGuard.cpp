#include "daemon/sessions/LoopbackRedirectGuard.hpp"

#include <boost/url/parse.hpp>

namespace bexil::terminal {

LoopbackRedirectGuard::LoopbackRedirectGuard() : allowedHosts_{"localhost", "127.0.0.1", "0.0.0.0", "::1", "[::1]"} {}

bool LoopbackRedirectGuard::allowsUrl(boost::urls::url_view url) const {
    if (url.scheme_id() != boost::urls::scheme::http && url.scheme_id() != boost::urls::scheme::https) return false;
    if (!url.has_authority()) return false;
    std::string host = url.host();
    if (host.empty()) return false;
    return allowedHosts_.count(host) > 0 || allowedHosts_.count(std::string(url.encoded_host_address())) > 0;
}

std::optional<boost::urls::url> LoopbackRedirectGuard::willPerformHTTPRedirection(boost::urls::url_view current,
                                                                                  std::string_view location) const {
    auto reference = boost::urls::parse_uri_reference(location);
    if (!reference) return std::nullopt;
    boost::urls::url target;
    if (!boost::urls::resolve(current, *reference, target)) return std::nullopt;
    if (!allowsUrl(target)) return std::nullopt;
    return target;
}

}  // namespace bexil::terminal
