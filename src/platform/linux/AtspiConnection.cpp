#include "platform/linux/AtspiConnection.hpp"

#include <algorithm>
#include <cctype>

#include <systemd/sd-bus.h>

namespace bexil {

namespace {

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kComponent = "org.a11y.atspi.Component";
constexpr const char* kAction = "org.a11y.atspi.Action";

bool isValidBusName(const std::string& name) { return !name.empty() && sd_bus_service_name_is_valid(name.c_str()); }
bool isValidPath(const std::string& path) { return !path.empty() && sd_bus_object_path_is_valid(path.c_str()); }

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

// Owns one reply and the error of one call.
class AtspiConnection::Reply {
public:
    Reply() = default;
    ~Reply() {
        sd_bus_message_unref(message);
        sd_bus_error_free(&error);
    }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    sd_bus_message* message = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
};

std::unique_ptr<AtspiConnection> AtspiConnection::connect(const std::string& address,
                                                          std::chrono::milliseconds callTimeout) {
    auto bus = SystemBus::connect(address, nullptr, callTimeout);
    if (!bus) return nullptr;
    return std::unique_ptr<AtspiConnection>(new AtspiConnection(std::move(bus)));
}

void AtspiConnection::noteError() {
    // A peer that went or does not answer is its own matter; only a closed
    // link means the bus is gone.
    if (sd_bus_is_open(bus_->get()) <= 0) broken_ = true;
}

template <class... Args>
bool AtspiConnection::call(Reply& reply, const AtspiObject& object, const char* interface, const char* member,
                           const char* types, Args... args) {
    if (!isValidBusName(object.busName) || !isValidPath(object.path)) return false;
    if (sd_bus_call_method(bus_->get(), object.busName.c_str(), object.path.c_str(), interface, member, &reply.error,
                           &reply.message, types, args...) >= 0)
        return true;
    noteError();
    return false;
}

std::optional<std::vector<AtspiObject>> AtspiConnection::children(const AtspiObject& object) {
    Reply reply;
    if (!call(reply, object, kAccessible, "GetChildren", "")) return std::nullopt;
    if (sd_bus_message_enter_container(reply.message, 'a', "(so)") <= 0) return std::nullopt;
    std::vector<AtspiObject> result;
    const char* busName = nullptr;
    const char* path = nullptr;
    int r = 0;
    while ((r = sd_bus_message_read(reply.message, "(so)", &busName, &path)) > 0) result.push_back({busName, path});
    if (r < 0) return std::nullopt;
    return result;
}

std::optional<std::uint32_t> AtspiConnection::role(const AtspiObject& object) {
    Reply reply;
    if (!call(reply, object, kAccessible, "GetRole", "")) return std::nullopt;
    std::uint32_t value = 0;
    if (sd_bus_message_read(reply.message, "u", &value) <= 0) return std::nullopt;
    return value;
}

std::optional<std::string> AtspiConnection::name(const AtspiObject& object) {
    // One property at a time: some toolkits fall over when asked for all.
    Reply reply;
    if (!call(reply, object, "org.freedesktop.DBus.Properties", "Get", "ss", kAccessible, "Name")) return std::nullopt;
    const char* value = nullptr;
    if (sd_bus_message_enter_container(reply.message, 'v', "s") <= 0 ||
        sd_bus_message_read(reply.message, "s", &value) <= 0)
        return std::nullopt;
    return std::string(value);
}

std::optional<std::uint64_t> AtspiConnection::states(const AtspiObject& object) {
    Reply reply;
    if (!call(reply, object, kAccessible, "GetState", "")) return std::nullopt;
    if (sd_bus_message_enter_container(reply.message, 'a', "u") <= 0) return std::nullopt;
    std::uint64_t bits = 0;
    std::uint32_t word = 0;
    int r = 0;
    for (int index = 0; (r = sd_bus_message_read(reply.message, "u", &word)) > 0; ++index)
        if (index < 2) bits |= static_cast<std::uint64_t>(word) << (32 * index);
    if (r < 0) return std::nullopt;
    return bits;
}

std::optional<AtspiExtents> AtspiConnection::screenExtents(const AtspiObject& object) {
    Reply reply;
    constexpr std::uint32_t kScreenCoordinates = 0;
    if (!call(reply, object, kComponent, "GetExtents", "u", kScreenCoordinates)) return std::nullopt;
    AtspiExtents extents;
    if (sd_bus_message_read(reply.message, "(iiii)", &extents.x, &extents.y, &extents.width, &extents.height) <= 0)
        return std::nullopt;
    if (extents.width < 0 || extents.height < 0) return std::nullopt;
    return extents;
}

std::optional<std::int32_t> AtspiConnection::processId(const std::string& busName) {
    if (!isValidBusName(busName)) return std::nullopt;
    Reply reply;
    if (!call(reply, {"org.freedesktop.DBus", "/org/freedesktop/DBus"}, "org.freedesktop.DBus",
              "GetConnectionUnixProcessID", "s", busName.c_str()))
        return std::nullopt;
    std::uint32_t pid = 0;
    if (sd_bus_message_read(reply.message, "u", &pid) <= 0 || pid == 0 || pid > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(pid);
}

bool AtspiConnection::press(const AtspiObject& object) {
    std::int32_t chosen = -1;
    {
        Reply reply;
        if (!call(reply, object, kAction, "GetActions", "")) return false;
        if (sd_bus_message_enter_container(reply.message, 'a', "(sss)") <= 0) return false;
        const char *name = nullptr, *description = nullptr, *keys = nullptr;
        std::int32_t index = 0;
        int r = 0;
        for (; (r = sd_bus_message_read(reply.message, "(sss)", &name, &description, &keys)) > 0; ++index) {
            auto action = lowered(name);
            if (chosen < 0 && (action == "press" || action == "click" || action == "activate")) chosen = index;
        }
        if (r < 0 || index == 0) return false;
        if (chosen < 0) chosen = 0;
    }
    Reply reply;
    if (!call(reply, object, kAction, "DoAction", "i", chosen)) return false;
    int done = 0;
    return sd_bus_message_read(reply.message, "b", &done) > 0 && done;
}

std::optional<std::string> accessibilityBusAddress(const std::function<std::optional<std::string>(const char*)>& getenv,
                                                   std::chrono::milliseconds timeout) {
    auto variable = [&getenv](const char* name) -> std::optional<std::string> {
        auto value = getenv(name);
        if (value && value->empty()) return std::nullopt;
        return value;
    };
    if (auto address = variable("AT_SPI_BUS_ADDRESS")) return address;
    auto sessionAddress = variable("DBUS_SESSION_BUS_ADDRESS");
    if (!sessionAddress)
        if (auto runtime = variable("XDG_RUNTIME_DIR")) sessionAddress = "unix:path=" + *runtime + "/bus";
    if (!sessionAddress) return std::nullopt;
    auto session = SystemBus::connect(*sessionAddress, nullptr, timeout);
    if (!session) return std::nullopt;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    std::optional<std::string> address;
    int r = sd_bus_call_method(session->get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", &error,
                               &reply, "");
    const char* text = nullptr;
    if (r >= 0 && sd_bus_message_read(reply, "s", &text) > 0 && text && *text) address = text;
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return address;
}

}  // namespace bexil
