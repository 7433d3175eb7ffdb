#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "shared/util/UserDefaults.hpp"
#include "platform/UserDefaultsValues.hpp"

namespace bexil {

// User defaults kept in one JSON file, read once at construction and written
// whole, atomically, on every change. Text, booleans and integers are stored
// as JSON values of their kind; bytes as {"data": "<base64>"} so that the
// kinds stay apart. A file that does not parse reads as empty and is left as
// it is until the next change.
class FileUserDefaults final : public UserDefaults {
public:
    explicit FileUserDefaults(std::filesystem::path file);

    const std::filesystem::path& file() const noexcept { return file_; }

    std::optional<Bytes> data(std::string_view key) const override;
    void setData(std::string_view key, ByteView value) override;
    std::optional<std::string> string(std::string_view key) const override;
    void setString(std::string_view key, std::string_view value) override;
    std::optional<bool> boolean(std::string_view key) const override;
    void setBoolean(std::string_view key, bool value) override;
    std::optional<std::int64_t> integer(std::string_view key) const override;
    void setInteger(std::string_view key, std::int64_t value) override;
    void remove(std::string_view key) override;
    bool contains(std::string_view key) const override;

    // True when the last write reached the disk. A failed write keeps the
    // value in memory; the next change writes the whole store again.
    bool lastWriteSucceeded() const;

private:
    void set(std::string_view key, UserDefaultsValues::Value value);
    void persistLocked();

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    UserDefaultsValues values_;
    bool lastWriteOk_ = true;
};

// "$XDG_CONFIG_HOME/Bexil/defaults.json"; an unset, empty or relative
// XDG_CONFIG_HOME means "$HOME/.config". With no HOME either, the user's home
// folder from the password database.
std::filesystem::path userDefaultsPath(std::optional<std::string_view> xdgConfigHome,
                                       std::optional<std::string_view> home);

}  // namespace bexil
