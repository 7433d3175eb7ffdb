#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "daemon/orchestration/ContextStoreProxy.hpp"
#include "shared/account/AccountFixture.hpp"

namespace bexil::orchestration::testing {

// The real backend client and HTTP client against the stand-in backend,
// signed in, with the context proxy over them.
class ContextSyncFixture : public bexil::testing::AccountFixture {
protected:
    void SetUp() override {
        AccountFixture::SetUp();
        proxy = std::make_unique<ContextStoreProxy>(*client, *http);
    }

    // The bodies the context proxy received, in order.
    std::vector<boost::json::object> proxyBodies() const {
        std::vector<boost::json::object> out;
        for (auto& r : requestsTo("/functions/v1/ultracontext-proxy"))
            out.push_back(boost::json::parse(r.body).as_object());
        return out;
    }
    std::vector<boost::json::object> proxyBodies(std::string_view action) const {
        std::vector<boost::json::object> out;
        for (auto& b : proxyBodies())
            if (b.at("action").as_string() == action) out.push_back(b);
        return out;
    }
    // The contents of the message requests, in order.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (auto& b : proxyBodies("message"))
            out.push_back(std::string(b.at("role").as_string()) + ":" + std::string(b.at("content").as_string()));
        return out;
    }

    std::unique_ptr<ContextStoreProxy> proxy;
};

}  // namespace bexil::orchestration::testing
