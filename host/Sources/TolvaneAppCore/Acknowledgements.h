#pragma once
// The open-source notices file ("THIRD_PARTY.md" in the program folder): an
// introduction, then one part per "## " heading with its prose
// lines and the last fenced block as its licence text.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

struct Acknowledgements {
    struct Part {
        std::string title;
        std::vector<std::string> prose;
        std::string license;
        bool operator==(const Part&) const = default;
    };
    std::string intro;
    std::vector<Part> parts;

    static Acknowledgements parse(std::string_view text);
    // Joins the hard-wrapped lines of a licence text into one line per paragraph.
    static std::string reflow(std::string_view text);
    static bool keepsLine(std::string_view line);
    // The text of the notices file in the program folder; none when absent
    // or not UTF-8.
    static std::optional<std::string> bundled(const std::optional<std::filesystem::path>& programFolder);
    // The notices file the program was built with.
    static std::string_view builtIn();
    // What the app shows: the program folder's notices, else the built-in ones.
    static std::string forApp(const std::optional<std::filesystem::path>& programFolder);
    // The text shown when there are no parts.
    static std::string missingText();
};

}  // namespace tolvane
