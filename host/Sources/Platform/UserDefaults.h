#pragma once
// The user's saved settings: typed values under text keys, kept across runs.
// Thread-safe. A stored value of another type than the one asked for reads
// as absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tolvane::platform {

class UserDefaults {
public:
    using Value = std::variant<bool, std::int64_t, double, std::string>;

    virtual ~UserDefaults() = default;
    virtual std::optional<Value> value(std::string_view key) const = 0;
    virtual void set(std::string_view key, Value value) = 0;
    virtual void remove(std::string_view key) = 0;

    std::optional<bool> boolean(std::string_view key) const { return typed<bool>(key); }
    std::optional<std::int64_t> integer(std::string_view key) const { return typed<std::int64_t>(key); }
    std::optional<double> number(std::string_view key) const { return typed<double>(key); }
    std::optional<std::string> string(std::string_view key) const { return typed<std::string>(key); }

private:
    template <typename T>
    std::optional<T> typed(std::string_view key) const {
        auto v = value(key);
        if (!v || !std::holds_alternative<T>(*v)) return std::nullopt;
        return std::get<T>(std::move(*v));
    }
};

}  // namespace tolvane::platform
