#pragma once
// The command line of roamwise-agent: the entry (a subcommand word,
// "keygen", or the flag-only mode), the subcommands' shared flag set and
// the small subcommands (setup-host, setup-client, set-servers, code,
// check).
#include <iosfwd>
#include <string>
#include <vector>
#include "roamwise/internal/gocompat/context.h"

namespace roamwise::agent {

// Where a command reads and prints.
struct IO {
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
};

// The whole program: `args` without the program's name; gives the exit
// status. `program` names the flag-only mode's flag set in its usage.
int Main(const std::string& program, const std::vector<std::string>& args, IO io);

// One subcommand word with its arguments.
int subcommand(const std::string& word, const std::vector<std::string>& args, IO io);

// A context that ends at the first SIGINT or SIGTERM while the scope
// lives; the previous handling of both comes back when it ends.
class SignalScope {
public:
    SignalScope();
    ~SignalScope();
    SignalScope(const SignalScope&) = delete;
    SignalScope& operator=(const SignalScope&) = delete;
    const gocompat::ContextPtr& ctx() const { return ctx_; }

private:
    gocompat::ContextPtr ctx_;
    struct Impl;
    Impl* impl_;
};

// The computer's host name, or "Linux" when it has none.
std::string hostName();

}  // namespace roamwise::agent
