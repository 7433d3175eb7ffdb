/*
 * Fetches a machine's published public key from the backend and turns its hex text into bytes. The
 * factory returns a callable that runs a new query on each call, so nothing is cached here.
 */
#include "shared/phone/MachineKeyLookup.hpp"

#include "shared/account/BackendClient.hpp"

namespace bexil::phone {

namespace asio = boost::asio;

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Parameters are taken by value because the coroutine keeps using them after it suspends. Only the
// first row counts; a failed query, no row or a non-string key gives nothing.
asio::awaitable<std::optional<Bytes>> readMachineKey(std::shared_ptr<BackendClient> backend, Uuid machineId) {
    SelectQuery query;
    query.columns = "public_key";
    query.filters.push_back(Filter::eq("machine_id", uuidUpper(machineId)));
    boost::json::value rows;
    try {
        rows = co_await backend->select("machine_tokens", std::move(query));
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    if (!rows.is_array() || rows.as_array().empty() || !rows.as_array()[0].is_object()) co_return std::nullopt;
    const auto* key = rows.as_array()[0].as_object().if_contains("public_key");
    if (!key || !key->is_string()) co_return std::nullopt;
    co_return decodePublishedMachineKey(key->as_string());
}

}  // namespace

std::optional<Bytes> decodePublishedMachineKey(std::string_view text) {
    // Even length also keeps text[i + 1] in range below; a bare prefix of size 2 carries no key.
    // For example "\x3059" has size 6, reserves 2 bytes and yields 0x30, 0x59.
    if (!text.starts_with("\\x") || text.size() % 2 != 0 || text.size() == 2) return std::nullopt;
    Bytes der;
    der.reserve(text.size() / 2 - 1);
    for (std::size_t i = 2; i < text.size(); i += 2) {
        int high = hexDigit(text[i]);
        int low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        der.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return der;
}

MachineKeySource machineKeyFromBackend(std::shared_ptr<BackendClient> backend, Uuid machineId) {
    return [backend = std::move(backend), machineId] { return readMachineKey(backend, machineId); };
}

}  // namespace bexil::phone
