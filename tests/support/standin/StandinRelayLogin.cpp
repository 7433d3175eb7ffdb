/*
 * Judges a login's auth frame against the backend's records and returns a verdict; it sends
 * nothing and keeps no state. Both login checks start with checkToken, which fills in the user id
 * that the ownership tests then compare with. The Mac check goes on to the machine row, the
 * timestamp, the published key and last the signature. Each check stops at the first failure, so
 * the reason names the earliest problem found.
 */
#include "support/standin/StandinRelayLogin.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "shared/util/Base64.hpp"
#include "shared/util/Uuid.hpp"
#include "support/standin/StandinBackend.hpp"

namespace bexil::testing::standin {
namespace {

std::optional<std::string> stringField(const boost::json::object& frame, std::string_view key) {
    auto* value = frame.if_contains(key);
    if (!value || !value->is_string()) return std::nullopt;
    return std::string(value->get_string());
}

// Absent, not a string and not base64 all come back as nothing, so the caller's "no signature"
// also covers one that does not decode.
std::optional<Bytes> base64Field(const boost::json::object& frame, std::string_view key) {
    auto text = stringField(frame, key);
    return text ? base64Decode(*text) : std::nullopt;
}

// JSON writers differ in how they carry a whole number; any integral value counts.
std::optional<std::int64_t> integerField(const boost::json::object& frame, std::string_view key) {
    auto* value = frame.if_contains(key);
    if (!value) return std::nullopt;
    if (value->is_int64()) return value->get_int64();
    if (value->is_uint64() && value->get_uint64() <= std::uint64_t(INT64_MAX))
        return static_cast<std::int64_t>(value->get_uint64());
    if (value->is_double()) {
        double number = value->get_double();
        // The bound lies below 2^53 (9007199254740992), where a double still holds each whole
        // number exactly: 1.7e12 becomes 1700000000000, while 1.5 and 1e16 give nothing.
        if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < 9.0e15)
            return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

// Takes the verdict by value and returns it, so a refusal keeps the ids that were established
// before the failing check.
LoginVerdict refuse(LoginVerdict verdict, std::string reason) {
    verdict.accepted = false;
    verdict.reason = std::move(reason);
    return verdict;
}

// Common start of both logins: an "auth" frame with a token the backend knows.
std::optional<LoginVerdict> checkToken(const boost::json::object& frame, const StandinBackend& backend,
                                       LoginVerdict& verdict) {
    // A returned verdict is a refusal; nothing means go on, with verdict.userId set. An empty
    // optional compares unequal to any string, so a missing "action" is refused by the same test
    // as a wrong one.
    if (stringField(frame, "action") != "auth") return refuse(verdict, "not an auth frame");
    auto token = stringField(frame, "token");
    if (!token || token->empty()) return refuse(verdict, "no token");
    auto userId = backend.userIdForToken(*token);
    auto parsedUser = userId ? parseUuid(*userId) : std::nullopt;
    if (!parsedUser) return refuse(verdict, "unknown token");
    verdict.userId = uuidLower(*parsedUser);
    return std::nullopt;
}

// The machine row's owner, or nothing when there is no such row.
std::optional<Uuid> machineOwner(const StandinBackend& backend, const Uuid& machineId) {
    for (auto& row : backend.rows("machines")) {
        auto& fields = row.as_object();
        auto* id = fields.if_contains("id");
        auto* owner = fields.if_contains("user_id");
        if (!id || !id->is_string() || !owner || !owner->is_string()) continue;
        // Compares parsed ids, so letter case does not matter and an id that does not parse
        // matches nothing. The first matching row decides, even if its owner then fails to parse.
        if (parseUuid(id->get_string()) == machineId) return parseUuid(owner->get_string());
    }
    return std::nullopt;
}

}  // namespace

LoginVerdict checkMachineLogin(const boost::json::object& frame, const StandinBackend& backend, Timestamp now,
                               std::chrono::milliseconds tolerance) {
    LoginVerdict verdict;
    if (auto refused = checkToken(frame, backend, verdict)) return *refused;
    if (stringField(frame, "role") != "machine") return refuse(verdict, "not a machine login");

    auto machineText = stringField(frame, "machine_id");
    if (!machineText) return refuse(verdict, "no machine_id");
    auto machineId = parseUuid(*machineText);
    if (!machineId) return refuse(verdict, "machine_id is not a UUID");
    // Set before the ownership check, so a refusal for an unknown or foreign machine still says
    // which one was named.
    verdict.machineId = uuidLower(*machineId);

    auto owner = machineOwner(backend, *machineId);
    if (!owner) return refuse(verdict, "unknown machine");
    if (uuidLower(*owner) != verdict.userId) return refuse(verdict, "machine of another user");

    auto timestamp = integerField(frame, "timestamp");
    if (!timestamp) return refuse(verdict, "no timestamp");
    auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    auto skew = *timestamp > nowMs ? *timestamp - nowMs : nowMs - *timestamp;
    // The limit is inclusive and applies both ways: with a tolerance of 300000 ms and now at
    // 1000000, 700000 and 1300000 pass while 699999 and 1300001 are stale.
    if (*timestamp < 0 || skew > tolerance.count()) return refuse(verdict, "stale timestamp");

    auto signature = base64Field(frame, "signature");
    if (!signature) return refuse(verdict, "no signature");
    auto frameKey = base64Field(frame, "machinePublicKey");
    if (!frameKey) return refuse(verdict, "no machinePublicKey");

    auto publishedText = backend.publishedMachineKey(verdict.machineId);
    auto published = publishedText ? decodePublishedKey(*publishedText) : std::nullopt;
    if (!published) return refuse(verdict, "no published machine key");
    // Decoded bytes are compared, so a key published as hex matches the same key sent as base64.
    if (*published != *frameKey) return refuse(verdict, "machinePublicKey differs from the published key");

    // The Mac signs with the ids as it holds them: its machine id as sent and
    // the user id in lower case.
    auto signedText = *machineText + ":" + std::to_string(*timestamp) + ":" + verdict.userId;
    if (!verifyP256Signature(*published, asBytes(signedText), *signature)) return refuse(verdict, "bad signature");

    verdict.accepted = true;
    return verdict;
}

LoginVerdict checkClientLogin(const boost::json::object& frame, const StandinBackend& backend) {
    LoginVerdict verdict;
    if (auto refused = checkToken(frame, backend, verdict)) return *refused;
    if (stringField(frame, "role") != "client") return refuse(verdict, "not a client login");
    // Tests for presence rather than for a string, so a null or numeric "machine_id" is refused
    // instead of passing for a phone that named no machine.
    if (frame.contains("machine_id")) {
        auto text = stringField(frame, "machine_id");
        auto machineId = text ? parseUuid(*text) : std::nullopt;
        if (!machineId) return refuse(verdict, "machine_id is not a UUID");
        verdict.machineId = uuidLower(*machineId);
        auto owner = machineOwner(backend, *machineId);
        if (!owner || uuidLower(*owner) != verdict.userId) return refuse(verdict, "unknown machine");
    }
    verdict.accepted = true;
    return verdict;
}

bool verifyP256Signature(ByteView publicKeyDer, ByteView message, ByteView signature) {
    const unsigned char* cursor = publicKeyDer.data();
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        d2i_PUBKEY(nullptr, &cursor, static_cast<long>(publicKeyDer.size())), EVP_PKEY_free);
    // d2i_PUBKEY moves the cursor past what it parsed, so this also refuses a key with bytes left
    // over after the DER structure.
    if (!key || cursor != publicKeyDer.data() + publicKeyDer.size()) return false;
    char group[64] = {};
    std::size_t groupLength = 0;
    // ECDSA would verify on other curves as well, so the key must be an EC key on prime256v1,
    // OpenSSL's name for P-256.
    if (!EVP_PKEY_is_a(key.get(), "EC") ||
        EVP_PKEY_get_utf8_string_param(key.get(), "group", group, sizeof group, &groupLength) != 1 ||
        std::string_view(group, groupLength) != "prime256v1")
        return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // EVP_DigestVerify gives 0 for a mismatch and may give a negative value for other errors, so
    // only exactly 1 counts as verified.
    return context && EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
           EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::optional<Bytes> decodePublishedKey(std::string_view text) {
    if (!text.starts_with("\\x")) return base64Decode(text);
    text.remove_prefix(2);
    if (text.empty() || text.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = nibble(text[i]), low = nibble(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // Two digits make one byte: "3f" gives 3 * 16 + 15 = 63.
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return bytes;
}

}  // namespace bexil::testing::standin
