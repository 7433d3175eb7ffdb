/*
 * Finds answer headers and checks requests before they are sent. validateHttpRequest stops at the
 * first broken rule, in the order method, scheme, host, headers, and reports it by exception.
 * isLoopbackHost decides from the host's text alone, without a name lookup, and so determines
 * where plain http may go.
 */
#include "platform/HttpClient.hpp"

#include <algorithm>

#include <boost/asio/ip/address.hpp>

namespace bexil {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts matter: std::tolower is undefined for a negative char, which bytes
               // above 127 can be.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar); }

}  // namespace

// The returned view points into this response's own header storage, so it must not outlive the
// response or a change to its headers.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (auto& h : headers)
        if (equalsIgnoringCase(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

bool isLoopbackHost(std::string_view host) {
    if (equalsIgnoringCase(host, "localhost")) return true;
    std::string bare(host);
    // IPv6 hosts in a URL carry brackets that make_address does not accept: "[::1]" becomes "::1".
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(bare, ec);
    // A name that is not an address literal fails to parse and counts as not loopback, even if it
    // would resolve to one.
    return !ec && address.is_loopback();
}

void validateHttpRequest(const HttpRequest& request) {
    using Kind = HttpError::Kind;
    if (!isToken(request.method)) throw HttpError(Kind::invalidRequest, "The request method is not valid.");
    auto scheme = request.url.scheme_id();
    if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https)
        throw HttpError(Kind::invalidRequest, "Only http and https URLs can be requested.");
    if (!request.url.has_authority() || request.url.host().empty())
        throw HttpError(Kind::invalidRequest, "The URL has no host.");
    if (scheme == boost::urls::scheme::http && !isLoopbackHost(request.url.host()))
        throw HttpError(Kind::invalidRequest, "Plain http is allowed to loopback hosts only.");
    for (auto& h : request.headers) {
        if (!isToken(h.name)) throw HttpError(Kind::invalidRequest, "A header name is not valid.");
        // The explicit length 3 keeps the NUL in the searched set; without it the view would end
        // at that byte.
        if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            throw HttpError(Kind::invalidRequest, "A header value contains a line break.");
    }
}

}  // namespace bexil
