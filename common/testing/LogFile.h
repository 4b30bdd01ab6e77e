#pragma once
// Standard output and error sent to a log file as the app sends them
// (Log::sendOutputTo: rotated, each source with its share), for the life of
// the object; afterwards they go where they went before and the file is
// kept no more.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "common/Log.h"

namespace common::testing {

class LogFile {
public:
    // Fails (opened() false) when the file cannot be opened.
    explicit LogFile(const Log::File& file) : file_(file), out_(::dup(STDOUT_FILENO)), err_(::dup(STDERR_FILENO)) {
        failure_ = Log::sendOutputTo(file);
    }
    ~LogFile() {
        Log::stopRotating();
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(out_, STDOUT_FILENO);
        ::dup2(err_, STDERR_FILENO);
        ::close(out_);
        ::close(err_);
    }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    bool opened() const { return !failure_; }
    const std::optional<std::string>& failure() const { return failure_; }

    // The text of the file and of its older copies, oldest first.
    std::string history() const {
        std::fflush(stdout);
        std::string text;
        for (int n = file_.keep; n >= 0; --n) {
            const std::filesystem::path path =
                n == 0 ? file_.path : std::filesystem::path(file_.path.string() + "." + std::to_string(n));
            std::ifstream in(path);
            text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return text;
    }
    // The bytes of the file and of its older copies.
    std::uintmax_t size() const {
        std::fflush(stdout);
        std::uintmax_t total = 0;
        std::error_code ec;
        for (int n = file_.keep; n >= 0; --n) {
            const std::filesystem::path path =
                n == 0 ? file_.path : std::filesystem::path(file_.path.string() + "." + std::to_string(n));
            const auto bytes = std::filesystem::file_size(path, ec);
            if (!ec) total += bytes;
        }
        return total;
    }

private:
    Log::File file_;
    int out_;
    int err_;
    std::optional<std::string> failure_;
};

}  // namespace common::testing
