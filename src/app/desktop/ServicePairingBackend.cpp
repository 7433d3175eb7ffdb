/*
 * Answers a pairing view's two requests by running coroutines on the main executor and handing
 * each result back through `post_`. Creating a pairing goes through the PairingService, while
 * counting claims queries the backend directly. Exceptions stop at the completion handlers, where
 * they become an empty optional, so `done` learns that a request failed but not why.
 */
#include "app/desktop/ServicePairingBackend.hpp"

#include <boost/asio/co_spawn.hpp>

namespace bexil::desktop {
namespace asio = boost::asio;

ServicePairingBackend::ServicePairingBackend(asio::any_io_executor main, BackendClient& backend, HttpClient& http,
                                             Clock& clock, UiPost post, PairingShown shown)
    : main_(main),
      backend_(backend),
      service_(std::make_shared<PairingService>(main, backend, http, clock)),
      post_(std::move(post)),
      shown_(std::move(shown)) {}

void ServicePairingBackend::createPairing(Uuid machineId, std::function<void(std::optional<CreatedPairing>)> done) {
    // The coroutine works on copies, not on `this`, so the service stays alive until the request
    // ends even if this object is destroyed meanwhile.
    auto service = service_;
    auto post = post_;
    auto shown = shown_;
    asio::co_spawn(
        main_,
        [service, machineId, shown]() -> asio::awaitable<CreatedPairing> {
            auto link = co_await service->createPairing(machineId);
            // The service holds the token and code once createPairing has finished, so they are
            // read after the await. An exception thrown by `shown` would make the whole request
            // count as failed.
            if (shown) shown(service->currentToken().value_or(""), service->currentConnectionCode().value_or(""));
            CreatedPairing created{link, service->currentToken().value_or(""), service->currentConnectionCode(),
                                   service->expiresAt().value_or(Timestamp{})};
            co_return created;
        },
        [post, done = std::move(done)](std::exception_ptr error, CreatedPairing created) {
            std::optional<CreatedPairing> result;
            if (!error) result = std::move(created);
            post([done, result] { done(result); });
        });
}

void ServicePairingBackend::pendingPairings(Uuid machineId, std::string token,
                                            std::function<void(std::optional<std::size_t>)> done) {
    auto* backend = &backend_;
    auto post = post_;
    asio::co_spawn(
        main_,
        [backend, machineId, token]() -> asio::awaitable<std::size_t> {
            SelectQuery query;
            query.columns = "id";
            query.filters = {Filter::eq("machine_id", uuidUpper(machineId)), Filter::eq("pairing_token", token)};
            auto rows = co_await backend->select("machine_pairings", std::move(query));
            // Without this check, a reply of another shape could not be told from a real count;
            // the throw turns it into a failure.
            if (!rows.is_array()) throw std::runtime_error("not a list");
            co_return rows.as_array().size();
        },
        [post, done = std::move(done)](std::exception_ptr error, std::size_t count) {
            // Zero rows and failure stay distinct: an empty list gives 0, an exception gives no
            // value.
            std::optional<std::size_t> result;
            if (!error) result = count;
            post([done, result] { done(result); });
        });
}

}  // namespace bexil::desktop
