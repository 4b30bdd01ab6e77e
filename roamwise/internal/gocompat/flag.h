#pragma once
// Command-line flags with the agent's syntax: -name, --name, -name=value,
// -name value (not for true/false flags, which take a value only as
// -name=value); a bare "--" or the first argument that is not a flag ends
// the flags; a repeated flag keeps its last value. Errors are printed with
// the list of flags to the set's output; -h and -help print the list and
// give ErrHelp.

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "roamwise/internal/gocompat/duration.h"
#include "roamwise/internal/gocompat/errors.h"

namespace roamwise::gocompat::flag {

// "flag: help requested"
extern const Error ErrHelp;

// One flag's value: its text form and how to set it from text.
class Value {
public:
    virtual ~Value() = default;
    virtual std::string String() const = 0;
    virtual Error Set(std::string_view text) = 0;
    // True/false flags need no value after them.
    virtual bool IsBoolFlag() const { return false; }
    // The word printed after the flag's name in the usage list ("string",
    // "int", "uint", "float", "duration"; empty for true/false flags).
    virtual std::string TypeName() const { return "value"; }
    // The text form of the type's zero value; a default equal to it is not
    // shown in the usage list.
    virtual std::string ZeroString() const { return ""; }
    // Defaults of text flags are shown quoted.
    virtual bool QuoteDefault() const { return false; }
};

struct Flag {
    std::string Name;
    std::string Usage;
    std::unique_ptr<Value> value;
    std::string DefValue;
};

class FlagSet {
public:
    // Parse errors and usage go to `output` (standard error by default).
    explicit FlagSet(std::string name);
    FlagSet(std::string name, std::ostream& output);
    FlagSet(const FlagSet&) = delete;
    FlagSet& operator=(const FlagSet&) = delete;

    // Each returns the flag's storage, owned by the set and stable for its
    // life. A name that begins with "-" or holds "=", or one defined twice,
    // writes its message to the output and throws it as std::logic_error.
    std::string* String(const std::string& name, std::string value, const std::string& usage);
    std::int64_t* Int(const std::string& name, std::int64_t value, const std::string& usage);
    std::uint64_t* Uint(const std::string& name, std::uint64_t value, const std::string& usage);
    double* Float64(const std::string& name, double value, const std::string& usage);
    bool* Bool(const std::string& name, bool value, const std::string& usage);
    gocompat::Duration* Duration(const std::string& name, gocompat::Duration value, const std::string& usage);
    void Var(std::unique_ptr<Value> value, const std::string& name, const std::string& usage);

    // Parses the arguments (without the program name). Errors: ErrHelp for
    // -h/-help (after printing the usage), else the printed message, such as
    // "flag provided but not defined: -x".
    Error Parse(const std::vector<std::string>& arguments);
    bool Parsed() const { return parsed_; }
    // The arguments after the flags.
    const std::vector<std::string>& Args() const { return args_; }
    std::size_t NArg() const { return args_.size(); }

    // Sets a flag by name as if it had been given.
    Error Set(const std::string& name, std::string_view value);
    // Nullptr when no flag has that name.
    const Flag* Lookup(const std::string& name) const;
    // Flags in name order: all of them, or only those that were set.
    void VisitAll(const std::function<void(const Flag&)>& fn) const;
    void Visit(const std::function<void(const Flag&)>& fn) const;

    // "  -name type\n    \tusage (default x)" for every flag, in name order.
    void PrintDefaults() const;
    // Replaces the usage text printed on errors and for -help; the default
    // prints "Usage of <name>:" and PrintDefaults.
    std::function<void()> Usage;

    const std::string& Name() const { return name_; }
    std::ostream& Output() const { return *output_; }
    void SetOutput(std::ostream& output) { output_ = &output; }

private:
    Error failf(const std::string& message);
    void usage();
    // 1: parsed a flag; 0: no more flags; -1: error in `err`.
    int parseOne(Error& err);
    void define(std::unique_ptr<Value> value, const std::string& name, const std::string& usage);

    std::string name_;
    std::ostream* output_;
    bool parsed_ = false;
    std::map<std::string, Flag> formal_;
    std::map<std::string, const Flag*> actual_;
    std::vector<std::string> args_;
};

// The exit status for a Parse result: 0 for no error or ErrHelp, 2 for any
// other error.
int ExitStatus(const Error& parseError);

}  // namespace roamwise::gocompat::flag
