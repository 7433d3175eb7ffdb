#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "support/RunningProgram.hpp"
#include "support/TempFolder.hpp"

namespace bexil::testing {

// The model-API stand-in (tests/support/model-api) as a real server on
// 127.0.0.1: Anthropic Messages, OpenAI Responses and Gemini, streaming and
// not. Words in a prompt choose the answer: "BEXIL-TOOL: <command>" asks for
// one shell tool call, "BEXIL-FAIL" for HTTP 500, "BEXIL-REFUSE" for HTTP 400
// (not retried), "BEXIL-HANG" for no answer
// and "BEXIL-DROP" for a dropped connection; anything else gets a text.
class ModelApiStandin {
public:
    static constexpr const char* kTextAnswer = "Hello from the model stand-in.";
    static constexpr const char* kAfterToolAnswer = "The command ran.";
    // The reason of the HTTP 400 that "BEXIL-REFUSE" asks for.
    static constexpr const char* kRefusal = "The stand-in refuses this request";

    // Throws std::runtime_error when the server does not come up.
    ModelApiStandin();

    std::uint16_t port() const { return port_; }
    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Every request so far: "method", "path" and the parsed "body".
    std::vector<boost::json::object> requests() const;
    std::string errorText() const { return server_->errorText(); }

private:
    TempFolder folder_{"bexil-model-api"};
    std::unique_ptr<RunningProgram> server_;
    std::uint16_t port_ = 0;
};

}  // namespace bexil::testing
