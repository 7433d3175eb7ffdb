#include "shared/protocol/WSPacket.hpp"

#include <array>

#include "shared/util/Uuid.hpp"

namespace bexil {

WSPacket::WSPacketError::WSPacketError(std::int64_t byteCount)
    : std::runtime_error("WSPacket too large: " + std::to_string(byteCount) + " bytes (max 1048576)"),
      byteCount_(byteCount) {}

WSPacket::WSPacket(WSAction action, std::optional<Payload> payload, std::optional<std::string> id)
    : id_(id ? std::move(*id) : newUuidText()),
      action_(action),
      payload_(std::move(payload)),
      timestamp_(std::chrono::system_clock::now()) {}

WSPacket::WSPacket(std::string id, WSAction action, std::optional<Payload> payload, Timestamp timestamp)
    : id_(std::move(id)), action_(action), payload_(std::move(payload)), timestamp_(timestamp) {}

std::optional<std::string_view> WSPacket::value(std::string_view key) const noexcept {
    if (!payload_) return std::nullopt;
    auto it = payload_->find(key);
    if (it == payload_->end()) return std::nullopt;
    return std::string_view(it->second);
}

std::string WSPacket::encode() const {
    boost::json::object obj;
    obj.reserve(4);
    obj.emplace("id", id_);
    obj.emplace("action", rawValue(action_));
    if (payload_) {
        boost::json::object payload;
        payload.reserve(payload_->size());
        for (const auto& [key, value] : *payload_) payload.emplace(key, value);
        obj.emplace("payload", std::move(payload));
    }
    obj.emplace("timestamp", formatInternetDateTime(timestamp_));
    return boost::json::serialize(obj);
}

namespace {

[[noreturn]] void fail(std::string_view what) { throw DecodingError(std::string(what)); }

const boost::json::value& field(const boost::json::object& obj, std::string_view key) {
    auto* v = obj.if_contains(key);
    if (!v) fail("key not found: " + std::string(key));
    return *v;
}

std::string_view stringField(const boost::json::object& obj, std::string_view key) {
    const auto& v = field(obj, key);
    if (!v.is_string()) fail("type mismatch: " + std::string(key));
    return v.get_string();
}

}  // namespace

WSPacket WSPacket::decode(std::string_view bytes) {
    if (static_cast<std::int64_t>(bytes.size()) > kMaxBytes)
        throw WSPacketError(static_cast<std::int64_t>(bytes.size()));

    // Small packets parse into a stack buffer; larger ones spill to the heap.
    std::array<unsigned char, 4096> buffer;
    boost::json::monotonic_resource resource(buffer.data(), buffer.size());
    boost::system::error_code ec;
    boost::json::value root = boost::json::parse(bytes, ec, &resource);
    if (ec) fail("data corrupted: " + ec.message());
    if (!root.is_object()) fail("type mismatch: packet");
    const auto& obj = root.get_object();

    std::string id(stringField(obj, "id"));

    auto actionText = stringField(obj, "action");
    auto action = actionFromRawValue(actionText);
    if (!action) fail("data corrupted: unknown action " + std::string(actionText));

    std::optional<Payload> payload;
    if (auto* p = obj.if_contains("payload"); p && !p->is_null()) {
        if (!p->is_object()) fail("type mismatch: payload");
        payload.emplace();
        for (const auto& entry : p->get_object()) {
            if (!entry.value().is_string()) fail("type mismatch: payload." + std::string(entry.key()));
            payload->emplace_hint(payload->end(), std::string(entry.key()), std::string(entry.value().get_string()));
        }
    }

    auto stamp = parseInternetDateTime(stringField(obj, "timestamp"));
    if (!stamp) fail("data corrupted: timestamp");

    return WSPacket(std::move(id), *action, std::move(payload), *stamp);
}

}  // namespace bexil
