#include "daemon/stream/RemoteInputHandler.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "daemon/stream/UserCharacters.hpp"

namespace bexil::stream {

namespace {

// A fraction of the window: missing or not finite is `fallback`, the rest
// is kept inside 0..1.
double fraction(std::optional<double> value, double fallback) {
    if (!value || !std::isfinite(*value)) return fallback;
    return std::clamp(*value, 0.0, 1.0);
}

}  // namespace

RemoteInputHandler::RemoteInputHandler(std::shared_ptr<RemoteInputController> input, LogCallback log)
    : input_(std::move(input)), log_(std::move(log)) {}

std::optional<double> RemoteInputHandler::number(const WSPacket& packet, std::string_view key) {
    auto text = packet.value(key);
    if (!text || text->empty()) return std::nullopt;
    std::string_view digits = *text;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
        // A second sign is no number.
        if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
    }
    double value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) {
        // Out of range still reads, as infinity or zero.
        if (error == std::errc::result_out_of_range && end == digits.data() + digits.size())
            value = std::strtod(std::string(digits).c_str(), nullptr);
        else
            return std::nullopt;
    }
    return negative ? -value : value;
}

void RemoteInputHandler::handleRemoteInput(const WSPacket& packet) {
    double x = fraction(number(packet, "x"), 0.5);
    double y = fraction(number(packet, "y"), 0.5);
    log_(fmt::format("remoteInput: {} x={:.3f} y={:.3f}", rawValue(packet.action()), x, y));

    switch (packet.action()) {
    case WSAction::remoteTap: input_->tap(x, y); break;
    case WSAction::remoteDoubleTap: input_->doubleTap(x, y); break;
    case WSAction::remoteLongPress: input_->longPress(x, y); break;
    case WSAction::remoteScroll: {
        double dx = number(packet, "dx").value_or(0);
        double dy = number(packet, "dy").value_or(0);
        if (!std::isfinite(dx) || !std::isfinite(dy)) return;
        input_->scroll(dx, dy, x, y);
        break;
    }
    case WSAction::remoteDrag:
        input_->drag(x, y, fraction(number(packet, "toX"), 0), fraction(number(packet, "toY"), 0));
        break;
    case WSAction::remoteScrollStart: input_->beginScrollDrag(x, y); break;
    case WSAction::remoteScrollEnd: input_->endScrollDrag(); break;
    case WSAction::remoteKeyboard:
        if (auto text = packet.value("text")) {
            auto characters = userCharacters(*text, kMaxTextCharacters + 1);
            if (characters.size() > kMaxTextCharacters) {
                characters.resize(kMaxTextCharacters);
                std::string cut;
                for (const auto& character : characters) cut += character;
                input_->typeText(cut);
            } else {
                input_->typeText(std::string(*text));
            }
        }
        break;
    case WSAction::remoteButton:
        if (auto button = packet.value("button")) input_->pressButton(std::string(*button));
        break;
    default: break;
    }
}

}  // namespace bexil::stream
