#pragma once

namespace bexil::testing {

// A dev server in Python: serves HEAD and GET on the port it is given and
// says where, as a dev server does; with a second argument ("flood") it
// then prints long lines as fast as it can.
inline constexpr const char* kFloodingDevServer = R"(
import http.server, sys, threading
class H(http.server.BaseHTTPRequestHandler):
    def do_HEAD(self):
        self.send_response(200); self.send_header('Content-Length', '0'); self.end_headers()
    do_GET = do_HEAD
    def log_message(self, *a): pass
s = http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), H)
threading.Thread(target=s.serve_forever, daemon=True).start()
print('  Local: http://localhost:%d/' % s.server_address[1], flush=True)
while len(sys.argv) > 2:
    print('y' * 4000)
threading.Event().wait()
)";

}  // namespace bexil::testing
