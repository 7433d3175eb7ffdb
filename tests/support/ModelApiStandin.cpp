#include "support/ModelApiStandin.hpp"
#include "support/Eventually.hpp"

#include <fstream>
#include <stdexcept>

#include <boost/json/parse.hpp>

namespace bexil::testing {

using namespace std::chrono_literals;

ModelApiStandin::ModelApiStandin() {
    auto script = std::filesystem::path(BEXIL_SOURCE_DIR) / "tests/support/model-api/model_api_standin.py";
    server_ = std::make_unique<RunningProgram>(
        "/usr/bin/python3",
        std::vector<std::string>{script.string(), "--record", (folder_ / "requests.jsonl").string()},
        RunningProgram::inheritedVariables());
    // Python starts slowly on a busy machine.
    auto port = server_->waitForLine("PORT ", scaled(30s));
    if (!port) throw std::runtime_error("the model-API stand-in did not start: " + server_->errorText());
    port_ = static_cast<std::uint16_t>(std::stoi(*port));
}

std::vector<boost::json::object> ModelApiStandin::requests() const {
    std::vector<boost::json::object> out;
    std::ifstream in(folder_ / "requests.jsonl");
    std::string line;
    while (std::getline(in, line)) {
        boost::system::error_code ec;
        auto value = boost::json::parse(line, ec);
        if (!ec && value.is_object()) out.push_back(value.as_object());
    }
    return out;
}

}  // namespace bexil::testing
