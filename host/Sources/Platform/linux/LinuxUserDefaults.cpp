/*
 * Keeps user settings in a map in memory and mirrors them to a JSON file. The constructor fills
 * the map through fromJson; set and remove change it and call save, which writes the whole map
 * back through toJson. One mutex covers both the change and the write, so the file on disk follows
 * the order of the changes.
 */
#include "Platform/linux/LinuxUserDefaults.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/Log.h"
#include "common/Files.h"
#include "common/Uuid.h"

namespace tolvane::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxFileBytes = 4u << 20;


// Gives nullopt for kinds a setting can't hold: null, arrays, objects and integers above the int64
// range.
std::optional<UserDefaults::Value> fromJson(const nlohmann::json& j) {
    if (j.is_boolean()) return UserDefaults::Value(j.get<bool>());
    // nlohmann counts unsigned numbers as integers too, and its parser stores 5 as unsigned but -7
    // as signed, so the two are told apart here.
    if (j.is_number_integer() && !j.is_number_unsigned()) return UserDefaults::Value(j.get<std::int64_t>());
    if (j.is_number_unsigned()) {
        const auto u = j.get<std::uint64_t>();
        // 18446744073709551615, for one, would turn negative in the cast below, so it reads as
        // absent.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return UserDefaults::Value(static_cast<std::int64_t>(u));
    }
    if (j.is_number_float()) return UserDefaults::Value(j.get<double>());
    if (j.is_string()) return UserDefaults::Value(j.get<std::string>());
    return std::nullopt;
}

nlohmann::json toJson(const UserDefaults::Value& v) {
    return std::visit([](const auto& x) { return nlohmann::json(x); }, v);
}

}  // namespace

fs::path LinuxUserDefaults::defaultFile() {
    return common::xdgFolder("XDG_CONFIG_HOME", ".config") / "Korvel" / "defaults.json";
}

LinuxUserDefaults::LinuxUserDefaults(fs::path file) : file_(std::move(file)) {
    const auto text = common::readTextFile(file_, kMaxFileBytes);
    if (!text) return;
    // With these arguments a syntax error gives a discarded value and throws nothing.
    const auto json = nlohmann::json::parse(*text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        // An empty file is taken as no settings, without a warning.
        if (!text->empty()) Log::warn("defaults", "ignoring unreadable settings file " + file_.string());
        return;
    }
    for (const auto& [key, value] : json.items()) {
        if (auto v = fromJson(value)) values_.emplace(key, std::move(*v));
    }
}

std::optional<UserDefaults::Value> LinuxUserDefaults::value(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void LinuxUserDefaults::set(std::string_view key, Value value) {
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(std::string(key), std::move(value));
    save();
}

void LinuxUserDefaults::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    // An absent key changes nothing, so the file is not rewritten.
    if (it == values_.end()) return;
    values_.erase(it);
    save();
}

void LinuxUserDefaults::save() {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : values_) object[key] = toJson(value);
    // Bytes of a string that are not UTF-8 are written as U+FFFD.
    const std::string text = object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";

    const fs::path folder = file_.parent_path();
    std::error_code ec;
    // Only a folder made here gets its mode set; one that exists keeps its own.
    if (!fs::is_directory(folder, ec)) {
        fs::create_directories(folder, ec);
        ::chmod(folder.c_str(), 0700);
    }
    // In the same folder, so the rename stays within one file system and replaces the old file in
    // one step. The UUID keeps two writers off each other's temporary file.
    const fs::path tmp = folder / ("." + file_.filename().string() + "." + common::uuidUpper() + ".tmp");
    int error = 0;
    if (!common::writeFile(tmp, common::view(text), 0600)) {
        // Taken at once, before the unlink below can change errno.
        error = errno;
    } else if (::rename(tmp.c_str(), file_.c_str()) != 0) {
        error = errno;
    }
    if (error == 0) {
        // A run of failures is logged once; a success in between lets the next failure be logged
        // again.
        reportedSaveFailure_ = false;
        return;
    }
    ::unlink(tmp.c_str());
    if (!reportedSaveFailure_) {
        reportedSaveFailure_ = true;
        Log::warn("defaults",
                  "could not save settings to " + file_.string() + ": " + std::generic_category().message(error));
    }
}

}  // namespace tolvane::platform
