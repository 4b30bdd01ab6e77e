/*
 * Checks the command line parser through tables of argument lists that share one small syntax. The
 * first table covers lines that are accepted and what was read from them, the second covers
 * answers and refusals with their first line, stream and exit status. The last test pins the whole
 * help text and shows that a refusal made after parsing carries the usage without the summary.
 */
#include "common/CommandLine.h"

#include <gtest/gtest.h>

#include <sstream>

namespace common {
namespace {

// One switch and one option with a value cover both kinds, and the two-line help exercises the
// indenting. minOperands stays 0, so an empty command line is accepted.
CommandLineSyntax syntax() {
    CommandLineSyntax s;
    s.program = "prog";
    s.operands = "FILE";
    s.maxOperands = 1;
    s.summary = "Does a thing.";
    s.options = {{"quiet", "", "say less"}, {"name", "NAME", "the name\nsecond line"}};
    s.version = "1.2.3";
    return s;
}

TEST(CommandLine, ReadsOptionsAndOperands) {
    // An absent value and an empty one are different results: "--name=" must give "", while a line
    // without the option gives nullopt.
    const struct Case {
        const char* name;
        std::vector<std::string> arguments;
        bool quiet;
        std::optional<std::string> value;
        std::vector<std::string> operands;
    } cases[] = {
        {"nothing", {}, false, std::nullopt, {}},
        {"a switch", {"--quiet"}, true, std::nullopt, {}},
        {"a value after the option", {"--name", "a"}, false, "a", {}},
        {"a value after =", {"--name=a=b"}, false, "a=b", {}},
        {"an empty value", {"--name="}, false, "", {}},
        {"a value that starts with a dash", {"--name", "--quiet"}, false, "--quiet", {}},
        {"the last value counts", {"--name", "a", "--name=b"}, false, "b", {}},
        {"an operand between options", {"--quiet", "f", "--name", "x"}, true, "x", {"f"}},
        {"a dash alone is an operand", {"-"}, false, std::nullopt, {"-"}},
        {"after --, options are operands", {"--", "--quiet"}, false, std::nullopt, {"--quiet"}},
    };
    for (const Case& c : cases) {
        // The temporary syntax is gone after this statement; line can still be used because it
        // holds its own copies of the program name and usage.
        const CommandLine line = CommandLine::parse(syntax(), c.arguments);
        EXPECT_EQ(line.outcome(), CommandLine::Outcome::run) << c.name << ": " << line.text();
        EXPECT_EQ(line.has("quiet"), c.quiet) << c.name;
        EXPECT_EQ(line.value("name"), c.value) << c.name;
        EXPECT_EQ(line.operands(), c.operands) << c.name;
    }
}

TEST(CommandLine, AnswersOrRefuses) {
    // In the ill-formed case, C3 opens a two-byte sequence that 28 cannot continue. Only C3 is
    // replaced, by EF BF BD, and 28 stays as "(".
    const struct Case {
        const char* name;
        std::vector<std::string> arguments;
        CommandLine::Outcome outcome;
        std::string firstLine;
        std::optional<int> status;
    } cases[] = {
        {"--help", {"--help"}, CommandLine::Outcome::help, "Usage: prog [OPTION]... FILE", 0},
        {"-h after a mistake's place", {"-h", "--bogus"}, CommandLine::Outcome::help, "Usage: prog [OPTION]... FILE", 0},
        {"--version", {"--version"}, CommandLine::Outcome::version, "prog 1.2.3", 0},
        {"a mistake before --help", {"--bogus", "--help"}, CommandLine::Outcome::usageError,
         "prog: unknown option --bogus", 2},
        {"a short option", {"-q"}, CommandLine::Outcome::usageError, "prog: unknown option -q", 2},
        {"a missing value", {"--name"}, CommandLine::Outcome::usageError, "prog: option --name needs a value (NAME)", 2},
        {"a switch's value", {"--quiet=1"}, CommandLine::Outcome::usageError, "prog: option --quiet takes no value", 2},
        {"too many operands", {"a", "b"}, CommandLine::Outcome::usageError, "prog: unexpected argument b", 2},
        {"ill-formed UTF-8", {"--n\xC3\x28"}, CommandLine::Outcome::usageError,
         "prog: unknown option --n\xEF\xBF\xBD(", 2},
        {"a read command line", {"f"}, CommandLine::Outcome::run, "", std::nullopt},
    };
    for (const Case& c : cases) {
        const CommandLine line = CommandLine::parse(syntax(), c.arguments);
        EXPECT_EQ(line.outcome(), c.outcome) << c.name;
        // For an accepted line the text is empty and find gives npos, so substr returns the empty
        // string the table expects.
        EXPECT_EQ(line.text().substr(0, line.text().find('\n')), c.firstLine) << c.name;
        std::ostringstream out, err;
        EXPECT_EQ(line.finish(out, err), c.status) << c.name;
        // An empty status equals neither 0 nor 2, so an accepted line must leave both streams
        // empty.
        EXPECT_EQ(out.str(), c.status == 0 ? line.text() : "") << c.name;
        EXPECT_EQ(err.str(), c.status == 2 ? line.text() : "") << c.name;
    }
}

TEST(CommandLine, HelpShowsTheSummaryAndEveryOption) {
    // The text is copied here because text() returns a reference into a CommandLine that lasts
    // only for this statement.
    const std::string help = CommandLine::parse(syntax(), {"--help"}).text();
    EXPECT_EQ(help,
              "Usage: prog [OPTION]... FILE\n"
              "Does a thing.\n"
              "\n"
              "Options:\n"
              "  --quiet\n"
              "        say less\n"
              "  --name NAME\n"
              "        the name\n"
              "        second line\n"
              "  -h, --help\n"
              "        show this help and exit\n"
              "  --version\n"
              "        show the version and exit\n");
    // A refusal: its line, then the usage without the summary.
    CommandLine line = CommandLine::parse(syntax(), {});
    // The empty command line parsed as run, which is the one outcome that refuse may still change.
    line.refuse("--quiet and FILE exclude each other");
    EXPECT_EQ(line.outcome(), CommandLine::Outcome::usageError);
    EXPECT_EQ(line.text(), "prog: --quiet and FILE exclude each other\n" + CommandLine::usage(syntax()));
    EXPECT_TRUE(line.text().find("Does a thing") == std::string::npos);
}

}  // namespace
}  // namespace common
