// Shared by the fuzz targets: one input drives several readers. The first
// byte picks what the rest is fed to; pieces() cuts the rest into the
// separate texts a reader takes (a chunked stream, a path and its file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace bexil::fuzz {

// Between two pieces of one input; in each target's dictionary.
inline constexpr std::string_view kPieceSeparator = "|||";

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

    // The first byte, taken away from the rest; 0 when there is none.
    std::uint8_t selector() {
        if (rest_.empty()) return 0;
        auto first = static_cast<std::uint8_t>(rest_.front());
        rest_.remove_prefix(1);
        return first;
    }

    std::string_view rest() const noexcept { return rest_; }

    // The rest cut at every separator; at least one piece.
    std::vector<std::string_view> pieces() const {
        std::vector<std::string_view> out;
        std::string_view text = rest_;
        for (;;) {
            auto at = text.find(kPieceSeparator);
            out.push_back(text.substr(0, at));
            if (at == std::string_view::npos) return out;
            text.remove_prefix(at + kPieceSeparator.size());
        }
    }

private:
    std::string_view rest_;
};

// A fresh folder under the temporary folder, removed at exit; for readers
// that take their input from files.
inline std::filesystem::path scratchFolder(std::string_view name) {
    std::random_device random;
    auto path = std::filesystem::temp_directory_path() /
                ("bexil-fuzz-" + std::string(name) + "-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(path);
    return path;
}

// Replaces the file with `content`, or removes it when not `present`.
void putFile(const std::filesystem::path& path, std::string_view content, bool present = true);

// A property every reader promises; a broken one is a finding like a crash.
// The i-th piece of an input, empty past the last.
inline std::string_view piece(const std::vector<std::string_view>& pieces, std::size_t i) {
    return i < pieces.size() ? pieces[i] : std::string_view();
}

inline void require(bool condition) {
    if (!condition) std::abort();
}

inline void putFile(const std::filesystem::path& path, std::string_view content, bool present) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (!present) return;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) std::abort();
    std::fwrite(content.data(), 1, content.size(), file);
    std::fclose(file);
}

}  // namespace bexil::fuzz
