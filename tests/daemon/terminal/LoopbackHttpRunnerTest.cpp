#include "daemon/terminal/LoopbackHttpRunner.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "platform/HostEnvironment.hpp"
#include "platform/linux/PosixProcessLauncher.hpp"
#include "shared/util/Base64.hpp"
#include "support/RunAwaitable.hpp"

namespace bexil::terminal {
namespace {

namespace asio = boost::asio;
using bexil::testing::runAwaitable;
using bexil::testing::runUntil;

// Echoes what it got as JSON, and serves the redirects, binary and large
// answers the cases need. Prints its port first.
const char* kServer = R"(
import http.server, json, sys
class H(http.server.BaseHTTPRequestHandler):
    def answer(self):
        n = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(n).decode('latin-1')
        port = self.server.server_address[1]
        p = self.path
        if p == '/out':
            self.send_response(302); self.send_header('Location', 'http://example.test/'); self.end_headers(); return
        if p == '/hop':
            self.send_response(302); self.send_header('Location', 'http://127.0.0.1:%d/echo' % port)
            self.end_headers(); return
        if p == '/keep':
            self.send_response(307); self.send_header('Location', '/echo'); self.end_headers(); return
        if p == '/binary':
            data = b'\xff\xfe\x00\x01'
        elif p == '/big':
            data = b'x' * (600 * 1024)
        elif p == '/empty':
            data = b''
        else:
            data = json.dumps({'method': self.command, 'body': body, 'host': self.headers.get('Host'),
                               'x': self.headers.get('X-Test')}).encode()
        self.send_response(404 if p == '/missing' else 200)
        self.send_header('Content-Length', str(len(data))); self.send_header('X-Served', 'yes'); self.end_headers()
        self.wfile.write(data)
    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_patch = answer
    def log_message(self, *a): pass
s = http.server.HTTPServer(('127.0.0.1', 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)";

class LoopbackHttpRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto out = std::make_shared<std::string>();
        ProcessCommand command;
        command.executable = "/usr/bin/python3";
        command.arguments = {"-u", "-c", kServer};
        command.environment = HostEnvironment::current().variables;
        command.stdinMode = StdioMode::null;
        ProcessHandlers handlers;
        handlers.onStdout = [out](std::string_view chunk, SendReceipt) { out->append(chunk); };
        server = launcher.launch(command, io.get_executor(), std::move(handlers));
        ASSERT_TRUE(runUntil(io, [&] { return out->find('\n') != std::string::npos; }));
        port = std::stoi(*out);
    }
    void TearDown() override { server->signal(ProcessSignal::kill); }

    std::string url(const std::string& host, const std::string& path) {
        return "http://" + host + ":" + std::to_string(port) + path;
    }

    WSPacket devtools(WSPacket::Payload payload) {
        auto task = [](LoopbackHttpRunner& r, WSPacket request) -> asio::awaitable<std::optional<WSPacket>> {
            auto op = r.devtoolsHttpRequest(std::move(request));
            co_return co_await std::move(op);
        };
        return *runAwaitable(io, task(runner, WSPacket(WSAction::httpRequest, payload, "REQ")));
    }

    static boost::json::object bodyJson(const WSPacket& reply) {
        return boost::json::parse(std::string(*reply.value("body"))).as_object();
    }

    asio::io_context io;
    SystemClock clock;
    PosixProcessLauncher launcher;
    LoopbackHttpRunner runner{io.get_executor(), clock};
    std::shared_ptr<ChildProcess> server;
    int port = 0;
};

TEST_F(LoopbackHttpRunnerTest, RequestsLoopbackServersAndRefusesEverythingElse) {
    auto ok = devtools({{"url", url("localhost", "/echo")}, {"headers", R"({"X-Test":"one"})"}});
    EXPECT_EQ(ok.id(), "REQ");
    EXPECT_EQ(ok.action(), WSAction::httpResponse);
    EXPECT_EQ(ok.value("status_code"), "200");
    EXPECT_EQ(bodyJson(ok).at("x"), "one");
    EXPECT_EQ(boost::json::parse(std::string(*ok.value("headers"))).as_object().at("X-Served"), "yes");
    EXPECT_TRUE(ok.value("duration"));

    // 0.0.0.0 reaches this machine and keeps its Host.
    auto any = devtools({{"url", url("0.0.0.0", "/echo")}});
    EXPECT_EQ(bodyJson(any).at("host"), ("0.0.0.0:" + std::to_string(port)).c_str());

    struct Case {
        WSPacket::Payload payload;
        std::string error;
    };
    const std::vector<Case> refused = {
        {{}, "Invalid URL"},
        {{{"url", "not a url"}}, "Invalid URL"},
        {{{"url", "http://192.0.2.1:" + std::to_string(port) + "/"}}, "Only localhost requests are allowed"},
        {{{"url", "http://localhost.example.test/"}}, "Only localhost requests are allowed"},
        {{{"url", "file:///etc/passwd"}}, "Only localhost requests are allowed"},
        {{{"url", url("localhost", "/echo")}, {"method", "GE T"}}, "The request method is not valid."},
        {{{"url", url("localhost", "/echo")}, {"headers", R"({"X-Test":"a\r\nX-Evil: b"})"}},
         "A header value contains a line break."},
    };
    for (const auto& c : refused) {
        auto reply = devtools(c.payload);
        EXPECT_EQ(reply.value("error"), c.error);
        EXPECT_FALSE(reply.value("status_code"));
    }
}

TEST_F(LoopbackHttpRunnerTest, UpperCasesTheMethodAndSendsABodyOnlyWithPost) {
    struct Case {
        std::string method, sentMethod, sentBody;
    };
    for (const Case& c : std::vector<Case>{{"post", "POST", "hello"}, {"Put", "PUT", ""}, {"patch", "PATCH", ""}}) {
        auto reply = devtools({{"url", url("127.0.0.1", "/echo")}, {"method", c.method}, {"body", "hello"}});
        EXPECT_EQ(bodyJson(reply).at("method"), c.sentMethod.c_str());
        EXPECT_EQ(bodyJson(reply).at("body"), c.sentBody.c_str()) << c.method;
    }
    // Headers that are not an object of texts add nothing.
    for (const char* headers : {"[1,2]", R"({"X-Test":5})", "{not json"}) {
        auto reply = devtools({{"url", url("127.0.0.1", "/echo")}, {"headers", headers}});
        EXPECT_TRUE(bodyJson(reply).at("x").is_null()) << headers;
    }
}

TEST_F(LoopbackHttpRunnerTest, FollowsRedirectsOnlyWithinLoopback) {
    auto out = devtools({{"url", url("localhost", "/out")}});
    EXPECT_EQ(out.value("status_code"), "302");
    EXPECT_NE(out.value("headers")->find("example.test"), std::string_view::npos);

    auto hop = devtools({{"url", url("localhost", "/hop")}});
    EXPECT_EQ(hop.value("status_code"), "200");
    EXPECT_EQ(bodyJson(hop).at("method"), "GET");

    auto keep = devtools({{"url", url("localhost", "/keep")}, {"method", "POST"}, {"body", "kept"}});
    EXPECT_EQ(bodyJson(keep).at("method"), "POST");
    EXPECT_EQ(bodyJson(keep).at("body"), "kept");
}

TEST_F(LoopbackHttpRunnerTest, ReportsBodiesErrorsAndTooLargeAnswers) {
    EXPECT_EQ(devtools({{"url", url("localhost", "/binary")}}).value("body"), "(binary data, 4 bytes)");
    auto empty = devtools({{"url", url("localhost", "/empty")}});
    EXPECT_EQ(empty.value("body"), "");
    EXPECT_EQ(devtools({{"url", url("localhost", "/missing")}}).value("status_code"), "404");
    EXPECT_EQ(devtools({{"url", url("localhost", "/big")}}).value("error"), "The server's answer is too large.");

    server->signal(ProcessSignal::kill);
    ASSERT_TRUE(runUntil(io, [&] { return !server->isRunning(); }));
    auto refused = devtools({{"url", url("127.0.0.1", "/echo")}});
    EXPECT_NE(refused.value("error")->find("Could not connect"), std::string_view::npos);
    EXPECT_FALSE(refused.value("status_code"));
}

TEST_F(LoopbackHttpRunnerTest, ProxiesWithBase64BodiesAndTheMethodUnchanged) {
    std::vector<std::string> logs;
    auto proxy = [&](WSPacket::Payload payload) {
        return runAwaitable(io, runner.proxyRequest(WSPacket(WSAction::proxyRequest, payload, "P"),
                                                    [&](std::string line) { logs.push_back(line); }));
    };
    EXPECT_FALSE(proxy({{"url", url("localhost", "/echo")}, {"method", "GET"}}));
    EXPECT_EQ(logs, std::vector<std::string>{"proxyRequest: missing fields"});

    auto reply = proxy({{"url", url("localhost", "/echo")},
                        {"method", "PUT"},
                        {"requestId", "r-1"},
                        {"body", base64Encode(std::string_view("payload"))}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->id(), "P");
    EXPECT_EQ(reply->action(), WSAction::proxyResponse);
    EXPECT_EQ(reply->value("requestId"), "r-1");
    EXPECT_EQ(reply->value("status"), "200");
    auto bytes = base64Decode(*reply->value("body"));
    ASSERT_TRUE(bytes);
    auto echoed = boost::json::parse(std::string(bytes->begin(), bytes->end())).as_object();
    EXPECT_EQ(echoed.at("method"), "PUT");
    EXPECT_EQ(echoed.at("body"), "payload");
    EXPECT_EQ(logs.back(), "proxyRequest: response 200, body 0KB");

    auto lower = proxy({{"url", url("localhost", "/echo")}, {"method", "patch"}, {"requestId", "r-2"}});
    auto lowerBytes = base64Decode(*lower->value("body"));
    EXPECT_EQ(boost::json::parse(std::string(lowerBytes->begin(), lowerBytes->end())).at("method"), "patch");

    auto blocked = proxy({{"url", "http://192.0.2.1/"}, {"method", "GET"}, {"requestId", "r-3"}});
    EXPECT_EQ(blocked->value("status"), "0");
    EXPECT_EQ(blocked->value("error"), "Proxy only allows localhost requests");
    EXPECT_EQ(logs.back(), "proxyRequest: blocked non-loopback host '192.0.2.1'");
    EXPECT_EQ(proxy({{"url", "::"}, {"method", "GET"}, {"requestId", "r-4"}})->value("error"), "Invalid URL");
}

TEST_F(LoopbackHttpRunnerTest, LogsProxiedUrlsWithoutTheirQueries) {
    std::vector<std::string> logs;
    auto reply = runAwaitable(
        io, runner.proxyRequest(WSPacket(WSAction::proxyRequest,
                                         WSPacket::Payload{{"url", url("localhost", "/echo?token=s3cret&x=1#frag")},
                                                           {"method", "GET"},
                                                           {"requestId", "r-1"}},
                                         "P"),
                                [&](std::string line) { logs.push_back(line); }));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("status"), "200");
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.front(), "proxyRequest: GET " + url("localhost", "/echo"));
    for (const auto& line : logs) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

}  // namespace
}  // namespace bexil::terminal
