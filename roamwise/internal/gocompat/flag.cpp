/*
 * Turns command-line arguments into typed values. Each typed definition method builds a Value,
 * keeps the address of its inner field for the caller, and passes the object to define, which
 * files it by name in formal_. Parse then calls parseOne repeatedly; that takes arguments from the
 * front of args_, sets the matching Value and notes the flag in actual_. Most failures go through
 * failf, which prints the message and the usage before returning the message as an Error. Flags
 * have to be defined before Parse, because names are looked up as they are met.
 */
#include "roamwise/internal/gocompat/flag.h"

#include <iostream>
#include <stdexcept>

#include "roamwise/internal/gocompat/strconv.h"

namespace roamwise::gocompat::flag {

// Errors compare by identity, so callers must test against this object; another Error with the
// same text does not match.
const Error ErrHelp = Error::New("flag: help requested");

namespace {

const Error errParse = Error::New("parse error");
const Error errRange = Error::New("value out of range");

// Swaps the number parser's error for a short text that fits the end of a failf message. Is() also
// looks through wrapped causes; an error of neither kind passes unchanged.
Error numError(const Error& err) {
    if (err.Is(strconv::ErrSyntax)) return errParse;
    if (err.Is(strconv::ErrRange)) return errRange;
    return err;
}

// v_ is public, here and in the classes below, so that FlagSet can hand out its address.
// ZeroString stays the inherited empty text, which keeps an empty default out of the usage list.
class StringValue final : public Value {
public:
    explicit StringValue(std::string v) : v_(std::move(v)) {}
    std::string String() const override { return v_; }
    Error Set(std::string_view s) override {
        v_ = std::string(s);
        return {};
    }
    std::string TypeName() const override { return "string"; }
    bool QuoteDefault() const override { return true; }
    std::string v_;
};

class IntValue final : public Value {
public:
    explicit IntValue(std::int64_t v) : v_(v) {}
    std::string String() const override { return strconv::Itoa(v_); }
    Error Set(std::string_view s) override {
        // Base 0 lets a prefix choose the base, so "0x10" gives 16. For "99999999999999999999" the
        // value left behind is 9223372036854775807, along with the range error.
        auto r = strconv::ParseInt(s, 0, 64);
        v_ = r.value;  // a failed parse leaves what the parser gave
        return r.ok() ? Error() : numError(r.err);
    }
    std::string TypeName() const override { return "int"; }
    std::string ZeroString() const override { return "0"; }
    std::int64_t v_;
};

class UintValue final : public Value {
public:
    explicit UintValue(std::uint64_t v) : v_(v) {}
    std::string String() const override { return strconv::FormatUint(v_); }
    Error Set(std::string_view s) override {
        auto r = strconv::ParseUint(s, 0, 64);
        v_ = r.value;  // a failed parse leaves what the parser gave
        return r.ok() ? Error() : numError(r.err);
    }
    std::string TypeName() const override { return "uint"; }
    std::string ZeroString() const override { return "0"; }
    std::uint64_t v_;
};

class FloatValue final : public Value {
public:
    explicit FloatValue(double v) : v_(v) {}
    // Zero has to print as "0" here, or PrintDefaults would find it different from ZeroString and
    // show it as a default.
    std::string String() const override { return strconv::FormatFloat(v_, 'g', -1); }
    Error Set(std::string_view s) override {
        auto r = strconv::ParseFloat(s);
        v_ = r.value;  // a failed parse leaves what the parser gave
        return r.ok() ? Error() : numError(r.err);
    }
    std::string TypeName() const override { return "float"; }
    std::string ZeroString() const override { return "0"; }
    double v_;
};

// IsBoolFlag keeps parseOne from taking the next argument as the value, and the empty TypeName
// leaves the usage line without a value word.
class BoolValue final : public Value {
public:
    explicit BoolValue(bool v) : v_(v) {}
    std::string String() const override { return strconv::FormatBool(v_); }
    Error Set(std::string_view s) override {
        auto r = strconv::ParseBool(s);
        v_ = r.value;
        return r.ok() ? Error() : errParse;
    }
    bool IsBoolFlag() const override { return true; }
    std::string TypeName() const override { return ""; }
    std::string ZeroString() const override { return "false"; }
    bool v_;
};

class DurationValue final : public Value {
public:
    explicit DurationValue(gocompat::Duration v) : v_(v) {}
    std::string String() const override { return DurationString(v_); }
    Error Set(std::string_view s) override {
        auto r = ParseDuration(s);
        // Stored even on failure: "-max-age 15" lacks a unit and leaves 0s, not the earlier
        // default. The parser's own message is replaced by the plain parse error.
        v_ = r.value;
        return r.ok() ? Error() : errParse;
    }
    std::string TypeName() const override { return "duration"; }
    std::string ZeroString() const override { return "0s"; }
    gocompat::Duration v_;
};

// A back-quoted word in the usage text names the value; otherwise the type.
void unquoteUsage(const Flag& flag, std::string& name, std::string& usage) {
    usage = flag.Usage;
    // "a `count` of things" gives the name "count" and the usage "a count of things". A single
    // back quote without a partner leaves the text as it is and falls through to the type's name.
    const auto open = usage.find('`');
    if (open != std::string::npos) {
        const auto close = usage.find('`', open + 1);
        if (close != std::string::npos) {
            name = usage.substr(open + 1, close - open - 1);
            usage = usage.substr(0, open) + name + usage.substr(close + 1);
            return;
        }
    }
    name = flag.value->TypeName();
}

}  // namespace

FlagSet::FlagSet(std::string name) : FlagSet(std::move(name), std::cerr) {}
// Only the address is kept, so the stream must outlive the set or be replaced through SetOutput.
FlagSet::FlagSet(std::string name, std::ostream& output) : name_(std::move(name)), output_(&output) {}

// All checks run before formal_ is touched, so a refused definition leaves the set unchanged, and
// the value is destroyed as the exception unwinds.
void FlagSet::define(std::unique_ptr<Value> value, const std::string& name, const std::string& usage) {
    // A definition that can never be given on a command line, or one given
    // twice, is a fault of the program: said on the output, then thrown.
    const auto refuse = [this](const std::string& msg) {
        *output_ << msg << "\n";
        throw std::logic_error(msg);
    };
    if (name.starts_with("-")) refuse("flag " + strconv::Quote(name) + " begins with -");
    if (name.find('=') != std::string::npos) refuse("flag " + strconv::Quote(name) + " contains =");
    if (formal_.count(name)) refuse(name_.empty() ? "flag redefined: " + name : name_ + " flag redefined: " + name);
    Flag f;
    f.Name = name;
    f.Usage = usage;
    // Read before the move below empties value. Being a copy, the default shown in the usage does
    // not change when the flag is set later.
    f.DefValue = value->String();
    f.value = std::move(value);
    // Map nodes do not move when others are added, so the Flag pointers kept in actual_ stay
    // valid.
    formal_.emplace(name, std::move(f));
}

std::string* FlagSet::String(const std::string& name, std::string value, const std::string& usage) {
    auto v = std::make_unique<StringValue>(std::move(value));
    // Taken before the move, after which v is null. The object itself stays at its heap address,
    // so the pointer remains good for the life of the set. The other typed definitions work the
    // same way.
    auto* p = &v->v_;
    define(std::move(v), name, usage);
    return p;
}

std::int64_t* FlagSet::Int(const std::string& name, std::int64_t value, const std::string& usage) {
    auto v = std::make_unique<IntValue>(value);
    auto* p = &v->v_;
    define(std::move(v), name, usage);
    return p;
}

std::uint64_t* FlagSet::Uint(const std::string& name, std::uint64_t value, const std::string& usage) {
    auto v = std::make_unique<UintValue>(value);
    auto* p = &v->v_;
    define(std::move(v), name, usage);
    return p;
}

double* FlagSet::Float64(const std::string& name, double value, const std::string& usage) {
    auto v = std::make_unique<FloatValue>(value);
    auto* p = &v->v_;
    define(std::move(v), name, usage);
    return p;
}

bool* FlagSet::Bool(const std::string& name, bool value, const std::string& usage) {
    auto v = std::make_unique<BoolValue>(value);
    auto* p = &v->v_;
    define(std::move(v), name, usage);
    return p;
}

// The type needs its namespace here because inside FlagSet the plain name Duration means this
// method.
gocompat::Duration* FlagSet::Duration(const std::string& name, gocompat::Duration value, const std::string& usage) {
    auto v = std::make_unique<DurationValue>(value);
    auto* p = &v->v_;
    define(std::move(v), name, usage);
    return p;
}

// The value must not be null, since define calls String() on it. No pointer comes back, so a
// caller that wants to read the value directly must keep its own.
void FlagSet::Var(std::unique_ptr<Value> value, const std::string& name, const std::string& usage) {
    define(std::move(value), name, usage);
}

const Flag* FlagSet::Lookup(const std::string& name) const {
    auto it = formal_.find(name);
    return it == formal_.end() ? nullptr : &it->second;
}

Error FlagSet::Set(const std::string& name, std::string_view value) {
    auto it = formal_.find(name);
    if (it == formal_.end()) return Error::New("no such flag -" + name);
    // A failed Set returns before the flag is recorded, so Visit does not report it on that
    // account, though its value may already have changed.
    if (Error e = it->second.value->Set(value)) return e;
    actual_[name] = &it->second;
    return {};
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
    for (const auto& [name, f] : formal_) fn(f);
}

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
    for (const auto& [name, f] : actual_) fn(*f);
}

void FlagSet::PrintDefaults() const {
    VisitAll([this](const Flag& flag) {
        std::string b = "  -" + flag.Name;
        std::string name, usage;
        unquoteUsage(flag, name, usage);
        if (!name.empty()) b += " " + name;
        // "  -v" is exactly 4 characters, so a one-letter flag without a value word keeps its
        // usage on the same line; "  -n count" is longer and starts a new one.
        if (b.size() <= 4) b += "\t";
        else b += "\n    \t";
        for (char c : usage) {
            if (c == '\n') b += "\n    \t";
            else b.push_back(c);
        }
        // Compares texts: an int default of "0" is left out, while a float default of "4" is
        // shown.
        if (flag.DefValue != flag.value->ZeroString()) {
            if (flag.value->QuoteDefault()) b += " (default " + strconv::Quote(flag.DefValue) + ")";
            else b += " (default " + flag.DefValue + ")";
        }
        *output_ << b << "\n";
    });
}

void FlagSet::usage() {
    if (Usage) {
        Usage();
        return;
    }
    if (name_.empty()) *output_ << "Usage:\n";
    else *output_ << "Usage of " << name_ << ":\n";
    PrintDefaults();
}

Error FlagSet::failf(const std::string& message) {
    *output_ << message << "\n";
    usage();
    return Error::New(message);
}

int FlagSet::parseOne(Error& err) {
    if (args_.empty()) return 0;
    // A copy, because erasing the front of args_ below would invalidate a reference.
    const std::string s = args_.front();
    // An empty argument, a lone "-" and a plain word all end the flags and stay in args_.
    if (s.size() < 2 || s[0] != '-') return 0;
    std::size_t numMinuses = 1;
    if (s[1] == '-') {
        ++numMinuses;
        if (s.size() == 2) {  // "--" ends the flags
            args_.erase(args_.begin());
            return 0;
        }
    }
    std::string name = s.substr(numMinuses);
    // "---v" leaves "-v" here and "-=v" leaves "=v". Returning before the erase keeps the bad
    // argument at the front of Args().
    if (name.empty() || name[0] == '-' || name[0] == '=') {
        err = failf("bad flag syntax: " + s);
        return -1;
    }
    args_.erase(args_.begin());
    bool hasValue = false;
    std::string value;
    // Starts at 1 because a leading '=' was refused above. Only the first '=' splits, so "a=b=c"
    // gives name "a" and value "b=c".
    for (std::size_t i = 1; i < name.size(); ++i) {
        if (name[i] == '=') {
            value = name.substr(i + 1);
            hasValue = true;
            name.resize(i);
            break;
        }
    }
    auto it = formal_.find(name);
    if (it == formal_.end()) {
        // Checked only after the lookup fails, so a program may define its own h or help flag.
        if (name == "help" || name == "h") {
            usage();
            err = ErrHelp;
            return -1;
        }
        err = failf("flag provided but not defined: -" + name);
        return -1;
    }
    Flag& flag = it->second;
    if (flag.value->IsBoolFlag()) {
        if (hasValue) {
            if (Error e = flag.value->Set(value)) {
                err = failf("invalid boolean value " + strconv::Quote(value) + " for -" + name + ": " + e.text());
                return -1;
            }
        } else if (Error e = flag.value->Set("true")) {
            err = failf("invalid boolean flag " + name + ": " + e.text());
            return -1;
        }
    } else {
        // The next argument is taken whatever it looks like: in "-n -3" the value is "-3".
        // hasValue, not an empty value, decides what is missing, so "-config=" validly sets an
        // empty text.
        if (!hasValue && !args_.empty()) {
            hasValue = true;
            value = args_.front();
            args_.erase(args_.begin());
        }
        if (!hasValue) {
            err = failf("flag needs an argument: -" + name);
            return -1;
        }
        if (Error e = flag.value->Set(value)) {
            err = failf("invalid value " + strconv::Quote(value) + " for flag -" + name + ": " + e.text());
            return -1;
        }
    }
    actual_[name] = &flag;
    return 1;
}

// Parsed() turns true even if parsing then fails. A second call replaces args_ but keeps the
// values and the record of set flags from the first.
Error FlagSet::Parse(const std::vector<std::string>& arguments) {
    parsed_ = true;
    args_ = arguments;
    // Ends because each pass that returns 1 has removed at least one argument.
    while (true) {
        Error err;
        const int r = parseOne(err);
        if (r > 0) continue;
        if (r == 0) return {};
        return err;
    }
}

int ExitStatus(const Error& parseError) {
    // An identity test: an error that merely wraps ErrHelp would give 2.
    if (!parseError || parseError == ErrHelp) return 0;
    return 2;
}

}  // namespace roamwise::gocompat::flag
