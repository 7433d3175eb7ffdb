#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "shared/util/PropertyList.hpp"

namespace bexil {

// The values fixed when the application is built: where the backend is and
// the key that opens it, where the relay is, and the LAN port. The backend
// and relay values come from the main bundle's Info.plist only (never from
// the environment, the command line or the user defaults); each is read on
// first use, once per process, safely across threads.
class BexilConfig {
public:
    BexilConfig() = delete;

    // Reads the main bundle's Info.plist; nothing when there is none.
    using InfoSource = std::function<std::optional<PropertyListDictionary>()>;

    // Where the values come from: the program hands in its bundle's reader
    // before the first read. Without one every value reads as absent.
    static void setInfoSource(InfoSource source);

    // The relay used when Info.plist names none.
    static constexpr std::string_view kProductionRelayURL = "wss://relay.bexil.dev/ws";

    // Info.plist "BEXIL_SUPABASE_URL" as a URL reference. Ends the process
    // with a fatal message when it is missing, not text, empty or does not
    // parse.
    static const boost::urls::url& supabaseURL();

    // Info.plist "BEXIL_SUPABASE_ANON_KEY", unchanged. Ends the process with
    // a fatal message when it is missing, not text or empty.
    static const std::string& supabaseAnonKey();

    // Info.plist "BEXIL_RELAY_URL" unchanged whenever it is text (even empty
    // or no URL), else the production relay. Never stops the program.
    static const std::string& relayURL();

    // The port of the LAN WebSocket server.
    static constexpr std::uint16_t lanPort() noexcept { return 8642; }

    // A relay run on the developer's own machine.
    static constexpr std::string_view localRelayURL() noexcept { return "ws://localhost:8080/ws"; }
};

}  // namespace bexil
