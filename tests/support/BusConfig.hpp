/*
 * Writes the XML file that a private dbus-daemon is started with. The caller picks the file, the
 * Unix socket path and, if wanted, the bus type, and then hands the file's path to the daemon.
 * Peers still prove their Unix user through EXTERNAL; the policy after that refuses nobody.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace bexil::testing {

// A dbus-daemon configuration that listens on `socket` and lets every peer
// own any name and send anything: for private buses in tests.
inline void writeOpenBusConfig(const std::filesystem::path& file, const std::filesystem::path& socket,
                               const std::string& type = "") {
    // The stream is a temporary, so the file is flushed and closed when this statement ends,
    // before a daemon can be told to read it. An empty type leaves the type element out.
    std::ofstream(file) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n"
                        << (type.empty() ? "" : "  <type>" + type + "</type>\n")
                        << "  <listen>unix:path=" << socket.string()
                        << "</listen>\n"
                           "  <auth>EXTERNAL</auth>\n"
                           "  <policy context=\"default\">\n"
                           "    <allow user=\"*\"/>\n"
                           "    <allow own=\"*\"/>\n"
                           "    <allow send_type=\"method_call\"/>\n"
                           "    <allow send_type=\"signal\"/>\n"
                           "    <allow send_type=\"method_return\"/>\n"
                           "    <allow send_type=\"error\"/>\n"
                           "    <allow receive_type=\"method_call\"/>\n"
                           "    <allow receive_type=\"signal\"/>\n"
                           "    <allow receive_type=\"method_return\"/>\n"
                           "    <allow receive_type=\"error\"/>\n"
                           "  </policy>\n"
                           "</busconfig>\n";
}

}  // namespace bexil::testing
