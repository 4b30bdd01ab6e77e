/*
 * Turns a program's arguments into one of four outcomes, judged against a syntax the program
 * supplies. The parser renders the usage text first, then walks the arguments once, collecting
 * options and operands until the list ends or an argument settles the outcome. A refusal is
 * recorded only while the outcome is still run, so the first answer or problem stands. Afterwards
 * finish prints the stored text and gives the exit status, and the lookups search the collected
 * options.
 */
#include "common/CommandLine.h"

#include <algorithm>
#include <ostream>

#include "common/Strings.h"

namespace common {

namespace {

// An argument as it may be printed.
std::string shown(std::string_view argument) { return sanitizeUtf8(argument); }

// `text` with every line indented by `indent`.
std::string indented(std::string_view text, std::string_view indent) {
    // The loop also runs when start equals the size, so empty text still gives one line with just
    // the indent. For "the name\nsecond line", 20 characters, the ends are 8 and 20; start then
    // becomes 21 and the loop stops.
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        out += indent;
        out += text.substr(start, end - start);
        out += '\n';
        start = end + 1;
    }
    return out;
}

// The pointer leads into syntax.options, so it holds only while that vector lives unchanged.
const CommandLineOption* find(const CommandLineSyntax& syntax, std::string_view name) {
    for (const CommandLineOption& o : syntax.options)
        if (o.name == name) return &o;
    return nullptr;
}

}  // namespace

std::string CommandLine::usage(const CommandLineSyntax& syntax) {
    std::string out = "Usage: " + syntax.program + " [OPTION]...";
    if (!syntax.operands.empty()) out += " " + syntax.operands;
    // The blank line before "Options:" is also a marker: parse looks for the first double newline
    // to put the summary in its place for --help.
    out += "\n\nOptions:\n";
    for (const CommandLineOption& o : syntax.options) {
        out += "  --" + o.name + (o.valueName.empty() ? "" : " " + o.valueName) + "\n";
        out += indented(o.help, "        ");
    }
    out += "  -h, --help\n        show this help and exit\n";
    out += "  --version\n        show the version and exit\n";
    return out;
}

CommandLine CommandLine::parse(const CommandLineSyntax& syntax, int argc, const char* const* argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i] ? argv[i] : "");
    return parse(syntax, arguments);
}

CommandLine CommandLine::parse(const CommandLineSyntax& syntax, const std::vector<std::string>& arguments) {
    CommandLine line;
    line.program_ = syntax.program;
    line.usage_ = usage(syntax);
    bool optionsEnd = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        // An empty argument and a lone "-" are shorter than two characters, so both count as
        // operands.
        if (optionsEnd || a.size() < 2 || a[0] != '-') {
            line.operands_.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsEnd = true;
            continue;
        }
        if (a == "-h" || a == "--help") {
            line.outcome_ = Outcome::help;
            // Adding 1 to the position of the double newline drops the first newline and keeps the
            // second, which becomes the blank line after the summary.
            line.text_ = "Usage: " + syntax.program + " [OPTION]..." + (syntax.operands.empty() ? "" : " " + syntax.operands) +
                         "\n" + syntax.summary + (syntax.summary.ends_with('\n') ? "" : "\n") +
                         line.usage_.substr(line.usage_.find("\n\n") + 1);
            return line;
        }
        if (a == "--version") {
            line.outcome_ = Outcome::version;
            line.text_ = syntax.program + " " + syntax.version + "\n";
            return line;
        }
        if (!a.starts_with("--")) {
            line.refuse("unknown option " + shown(a));
            return line;
        }
        const std::size_t equals = a.find('=');
        // In "--name=a=b" the first = is at 6, so the name is the 4 characters from index 2 and
        // the value, from index 7, is "a=b".
        const std::string name = a.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        const CommandLineOption* option = find(syntax, name);
        if (!option) {
            line.refuse("unknown option --" + shown(name));
            return line;
        }
        if (option->valueName.empty()) {
            if (equals != std::string::npos) {
                line.refuse("option --" + name + " takes no value");
                return line;
            }
            line.given_.emplace_back(name, "");
        } else if (equals != std::string::npos) {
            line.given_.emplace_back(name, a.substr(equals + 1));
        } else if (i + 1 < arguments.size()) {
            // The next argument is consumed as the value whatever it looks like, even "--quiet" or
            // "--".
            line.given_.emplace_back(name, arguments[++i]);
        } else {
            line.refuse("option --" + name + " needs a value (" + option->valueName + ")");
            return line;
        }
    }
    // Counted after the loop, so help and version answer whatever the number of operands. With
    // maxOperands 1 and operands a and b, index 1 names b, the first one too many.
    if (line.operands_.size() > syntax.maxOperands) {
        line.refuse("unexpected argument " + shown(line.operands_[syntax.maxOperands]));
    } else if (line.operands_.size() < syntax.minOperands) {
        line.refuse("missing " + syntax.operands);
    }
    return line;
}

void CommandLine::refuse(const std::string& problem) {
    if (outcome_ != Outcome::run) return;
    outcome_ = Outcome::usageError;
    text_ = program_ + ": " + problem + "\n" + usage_;
}

std::optional<int> CommandLine::finish(std::ostream& out, std::ostream& err) const {
    switch (outcome_) {
        case Outcome::run:
            return std::nullopt;
        case Outcome::help:
        case Outcome::version:
            out << text_;
            out.flush();
            return 0;
        case Outcome::usageError:
            err << text_;
            err.flush();
            return 2;
    }
    return std::nullopt;
}

bool CommandLine::has(std::string_view name) const {
    return std::any_of(given_.begin(), given_.end(), [&](const auto& g) { return g.first == name; });
}

std::optional<std::string> CommandLine::value(std::string_view name) const {
    // Searched from the back so that a repeated option yields its last value.
    for (auto it = given_.rbegin(); it != given_.rend(); ++it)
        if (it->first == name) return it->second;
    return std::nullopt;
}

}  // namespace common
