// Prints the listening TCP sockets the way the daemon's port scan reads
// them, one line each (port, PID, command and folder, between tabs), or
// "unreadable"; with a count, reads them that many times first, for timing.
#include <cstdlib>
#include <iostream>

#include "platform/linux/ProcListeningSocketTable.hpp"

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 1;
    bexil::ProcListeningSocketTable table;
    std::optional<std::vector<bexil::ListeningSocket>> sockets;
    for (int i = 0; i < std::max(runs, 1); ++i) sockets = table.listeningTcpSockets();
    if (!sockets) {
        std::cout << "unreadable\n";
        return 1;
    }
    for (const auto& s : *sockets)
        std::cout << s.port << '\t' << s.pid << '\t' << s.command << '\t' << s.workingDirectory.value_or("-") << '\n';
    return 0;
}
