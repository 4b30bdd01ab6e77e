#pragma once
// The command line of a program in the usual Linux form: long options
// ("--name", "--name VALUE", "--name=VALUE"), "-h" for "--help", "--version",
// operands after the options or after "--". Every program that uses it
// answers "--help" and "--version" alike (printed to standard output, status
// 0) and refuses an unknown option, an option without its value, a value
// given to a switch or a wrong number of operands alike: one line naming the
// problem, then the usage, on standard error, status 2. Parsing only reads;
// the program decides what to do after it, so nothing has started when a
// command line is refused. Arguments need not be UTF-8: what is printed of
// them has ill-formed bytes replaced.

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

struct CommandLineOption {
    std::string name;       // without the dashes: "x-display"
    std::string valueName;  // empty for a switch; else how the help names its value: "NAME"
    std::string help;       // one line or more; wrapped lines start with no indentation
};

struct CommandLineSyntax {
    std::string program;      // "Tolvane"
    std::string operands;     // how the usage line names the operands: "FOLDER"; empty for none
    std::size_t minOperands = 0;
    std::size_t maxOperands = 0;
    std::string summary;      // what the program does, a few lines, for --help
    std::vector<CommandLineOption> options;  // besides --help and --version
    std::string version;      // printed by --version after the program's name
};

class CommandLine {
public:
    enum class Outcome {
        run,         // the options were read; the program goes on
        help,        // --help or -h: print text() to standard output, status 0
        version,     // --version: print text() to standard output, status 0
        usageError,  // print text() to standard error, status 2
    };

    static CommandLine parse(const CommandLineSyntax& syntax, int argc, const char* const* argv);
    static CommandLine parse(const CommandLineSyntax& syntax, const std::vector<std::string>& arguments);

    Outcome outcome() const { return outcome_; }
    // What to print for help, version or a refusal ("" for run).
    const std::string& text() const { return text_; }
    // Prints text() where it belongs and gives the status to exit with, or
    // none when the program goes on.
    std::optional<int> finish(std::ostream& out, std::ostream& err) const;
    // Refuses the command line after parsing (options that exclude each
    // other, a value out of range): the problem's line and the usage. A
    // command line that already answers or is refused stays as it is.
    void refuse(const std::string& problem);

    // Whether the option was given (any number of times).
    bool has(std::string_view name) const;
    // The option's last value, or none when it was not given.
    std::optional<std::string> value(std::string_view name) const;
    const std::vector<std::string>& operands() const { return operands_; }

    // "Usage: PROGRAM [OPTION]... OPERANDS" and the options, as --help shows them.
    static std::string usage(const CommandLineSyntax& syntax);

private:
    std::string program_;
    std::string usage_;
    Outcome outcome_ = Outcome::run;
    std::string text_;
    std::vector<std::pair<std::string, std::string>> given_;  // in order; switches with ""
    std::vector<std::string> operands_;
};

}  // namespace common
