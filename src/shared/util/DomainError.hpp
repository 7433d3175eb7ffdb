#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace bexil {

// An error identified by a domain and a code, with a readable description:
// the shape platform services and a few services report failures in, so
// callers can recognise particular cases (a closed sign-in sheet, an HTTP
// status) without parsing text.
class DomainError : public std::runtime_error {
public:
    DomainError(std::string domain, int code, const std::string& description)
        : std::runtime_error(description), domain_(std::move(domain)), code_(code) {}

    const std::string& domain() const noexcept { return domain_; }
    int code() const noexcept { return code_; }
    bool is(std::string_view domain, int code) const noexcept { return domain_ == domain && code_ == code; }

private:
    std::string domain_;
    int code_;
};

}  // namespace bexil
