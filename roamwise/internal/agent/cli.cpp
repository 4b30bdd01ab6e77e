/*
 * Turns a command line into one run of the agent and an exit status. Main sends the first word to
 * keygen, to the flag-only mode or to subcommand, which parses one shared flag set and then picks
 * a handler by the word. The handlers read the parsed flags, load or save files, print to the
 * caller's streams and return the status. SignalScope gives run and selftest a context that a
 * signal cancels: the handler writes a byte to a pipe, and a watcher thread reads it and cancels.
 */
#include "roamwise/internal/agent/cli.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "roamwise/internal/agent/account.h"
#include "roamwise/internal/agent/config.h"
#include "roamwise/internal/agent/diag.h"
#include "roamwise/internal/agent/direct.h"
#include "roamwise/internal/agent/paired.h"
#include "roamwise/internal/gocompat/flag.h"
#include "roamwise/internal/gocompat/fmt.h"
#include "roamwise/internal/gocompat/time.h"
#include "roamwise/internal/pairing/pairing.h"

namespace roamwise::agent {

using namespace std::chrono_literals;
namespace flag = gocompat::flag;
namespace fmt = gocompat::fmt;

// ---- signals ----

namespace {
// Write end of the current SignalScope's pipe, or -1 when none is active. It is process-wide
// because a signal handler can't be given a pointer to the scope, so two scopes must not be alive
// at once: the second would replace the first one's descriptor.
std::atomic<int> signalPipe{-1};

// Runs in signal context, where locking and allocating are not allowed, so it does no more than
// load an atomic and write one byte. Cancelling the context is left to the watcher thread.
void onSignal(int) {
    const int fd = signalPipe.load();
    if (fd >= 0) {
        const char b = 's';
        [[maybe_unused]] auto n = ::write(fd, &b, 1);
    }
}
}  // namespace

struct SignalScope::Impl {
    // Both stay -1 when no pipe could be made; the destructor looks at fds[0] to tell whether
    // there is anything to undo.
    int fds[2] = {-1, -1};
    struct sigaction oldInt{}, oldTerm{};
    std::thread watcher;
};

SignalScope::SignalScope() : ctx_(gocompat::Context::WithCancel(gocompat::Context::Background())), impl_(new Impl) {
    // Without a pipe no handler is installed and no thread starts: signals keep their earlier
    // handling, and the scope cancels the context only in its destructor.
    if (::pipe2(impl_->fds, O_CLOEXEC) != 0) return;
    // Stored before the handlers go in, so a signal that arrives right after sigaction already
    // finds the descriptor.
    signalPipe.store(impl_->fds[1]);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    // System calls that a signal interrupts are restarted where the system allows it, instead of
    // failing with EINTR.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, &impl_->oldInt);
    sigaction(SIGTERM, &sa, &impl_->oldTerm);
    // The thread holds its own copies of the descriptor and the context pointer, so it never
    // reaches into the SignalScope object.
    impl_->watcher = std::thread([rd = impl_->fds[0], ctx = ctx_] {
        for (;;) {
            char b;
            const auto n = ::read(rd, &b, 1);
            if (n < 0 && errno == EINTR) continue;
            // End of file, a read error or the destructor's 'q' ends the thread; the handler's 's'
            // falls through to the cancel.
            if (n <= 0 || b == 'q') return;
            ctx->cancel();  // later signals are still caught, and do nothing more
        }
    });
}

SignalScope::~SignalScope() {
    if (impl_->fds[0] >= 0) {
        // The order matters. The old handlers come back and the global descriptor is cleared
        // before 'q' is written, so later signals no longer head for this pipe. The 'q' wakes the
        // blocked read, without which join would wait forever, and the descriptors are closed only
        // once the watcher has stopped using them.
        sigaction(SIGINT, &impl_->oldInt, nullptr);
        sigaction(SIGTERM, &impl_->oldTerm, nullptr);
        signalPipe.store(-1);
        const char q = 'q';
        [[maybe_unused]] auto n = ::write(impl_->fds[1], &q, 1);
        impl_->watcher.join();
        ::close(impl_->fds[0]);
        ::close(impl_->fds[1]);
    }
    // Cancelled even when no signal came, so anything still waiting on this context is released
    // when the scope ends.
    ctx_->cancel();
    delete impl_;
}

std::string hostName() {
    // gethostname may leave a name it had to cut without a terminator; the zeroed buffer and a
    // size one short keep the last byte zero.
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == 0) return "Linux";
    return buf;
}

// ---- entry ----

int Main(const std::string& program, const std::vector<std::string>& args, IO io) {
    // An empty first argument counts as a word, so it ends in the "unknown command" error and not
    // in the flag-only mode. No arguments at all, or a first one that starts with '-', go to
    // directMain.
    if (!args.empty() && (args[0].empty() || (args[0][0] != '-' && args[0] != "keygen")))
        return subcommand(args[0], std::vector<std::string>(args.begin() + 1, args.end()), io);
    // Whatever follows keygen is dropped without being parsed.
    if (!args.empty() && args[0] == "keygen") return keygen(io);
    return directMain(program, args, io);
}

namespace {

// The parsed values of the flags that all subcommands share. A word accepts each of them and
// ignores those its handler doesn't read, so "check -rates 5" parses. The pointers hold the
// defaults until FlagSet::Parse has run, so handlers may look at them only after that.
struct flags {
    std::string *config, *servers, *name, *code, *status, *proof, *listen;
    std::int64_t *listenOffset, *targetOffset;
    bool *noSpeedtestTarget, *noDirect, *noVPN, *allowVPN, *keyStdin;
    std::string *keyFile, *state, *rates;
    double* secs;
    std::int64_t* bulkMB;
    std::string* out;
    bool *live, *relay, *force;
    gocompat::Duration* maxAge;
    std::string *log, *speedtests;

    // Names, defaults and help texts show up word for word in the usage output, which the CLI test
    // compares in full; a change here needs the same change there.
    explicit flags(flag::FlagSet& fs) {
        config = fs.String("config", "", "this device's Roamwise config file");
        servers = fs.String("servers", "", "comma-separated server host:port list");
        name = fs.String("name", "", "a name for this device");
        code = fs.String("code", "", "the pairing code the host shows");
        status = fs.String("status", "", "status file (JSON, rewritten every second)");
        proof = fs.String("proof", "", "proof log (one JSON line every 5 s)");
        listen = fs.String("listen", "127.0.0.1", "laptop: where to listen for the stream");
        listenOffset = fs.Int("listen-offset", 0, "laptop: add this to every listening port");
        targetOffset = fs.Int("target-offset", 0,
                              "run, account mode, host: add this to every host port (a test host started with "
                              "VDHOST_PORT_OFFSET)");
        noSpeedtestTarget = fs.Bool("no-speedtest-target", false, "host: don't start the built-in speed test target");
        noDirect = fs.Bool("no-direct", false, "laptop: always use the relay (testing)");
        noVPN = fs.Bool("no-vpn", true,
                        "leave Tailscale and other VPN addresses out of the direct path (the default now; see "
                        "-allow-vpn)");
        allowVPN = fs.Bool("allow-vpn", false, "let the direct path use Tailscale and other VPN addresses");
        keyStdin = fs.Bool("key-stdin", false, "run, account mode: read the private key (hex) from the first line of stdin");
        keyFile = fs.String("key-file", "", "run, account mode: read the private key (hex) from this file");
        state = fs.String("state", "",
                          "run, account mode: the agent's own token file (default: the config path + .state)");
        rates = fs.String("rates", "5,10,20", "speedtest: video rates to try, Mbps");
        secs = fs.Float64("secs", 4, "speedtest: seconds per video rate");
        bulkMB = fs.Int("bulk-mb", 8, "speedtest: TCP download size, MB");
        out = fs.String("out", "", "speedtest, selftest: also append the result to this file (JSON lines)");
        live = fs.Bool("live", false, "selftest: go through the real server to the installed host agent");
        relay = fs.Bool("relay", false, "selftest -live: force the relay path");
        force = fs.Bool("force", false, "selftest -live: run even if a laptop is connected");
        maxAge = fs.Duration("max-age", 15s, "check: status older than this counts as not running");
        log = fs.String("log", "", "append log lines to this file instead of stderr");
        speedtests = fs.String("speedtests", "", "summarize: speed test results (JSON lines) to include");
    }
};

// A failure: printed with the program's prefix, status 1.
int fail(IO io, const std::string& message) {
    io.err << "roamwise-agent: " << message << "\n";
    io.err.flush();
    return 1;
}

// The map sorts its keys, which makes the printed order config, name, pairing_code, servers.
json::Value setupObject(const Config& c) {
    std::map<std::string, json::Value> m;
    m["config"] = json::Value::String(c.path);
    m["name"] = json::Value::String(c.Name);
    m["pairing_code"] = json::Value::String(c.code());
    m["servers"] = json::Value::Strings(c.Servers);
    return json::Value::Map(m);
}

// Creates the host's config or updates it in place. Running it again keeps the keys and the
// pairing code, and changes only what -servers and -name give.
int setupHost(const flags& f, IO io) {
    if (f.config->empty()) return fail(io, "setup-host needs -config");
    auto loaded = loadConfig(*f.config);
    Config c;
    if (loaded.ok()) {
        c = loaded.value;
    } else if (loaded.err.Is(ErrNotExist)) {
        // Only a missing file leads to a new config. One that exists but can't be loaded is an
        // error below, so its keys are not overwritten.
        auto made = newConfig(*f.config, "host", f.name->empty() ? hostName() : *f.name);
        if (!made.ok()) return fail(io, made.err.text());
        c = made.value;
    } else {
        return fail(io, loaded.err.text());
    }
    // Checked before save, so a laptop's config at this path stays as it was.
    if (c.Role != "host") return fail(io, c.path + " is a " + c.Role + " config");
    // An empty -servers means "leave the list alone"; emptying the list is what set-servers is
    // for.
    if (!f.servers->empty()) c.Servers = splitList(*f.servers);
    if (!f.name->empty()) c.Name = *f.name;
    if (auto err = c.save()) return fail(io, err.text());
    printJSON(io.out, setupObject(c));
    return 0;
}

int setupClient(const flags& f, IO io) {
    if (f.config->empty() || f.code->empty()) return fail(io, "setup-client needs -config and -code");
    auto secret = pairing::Parse(*f.code);
    if (!secret.ok()) return fail(io, secret.err.text());
    // Parsing the code and writing it out again gives one spelling, so the same code typed in
    // lower case still matches the stored one below.
    const std::string canonical = pairing::Code(secret.value);
    auto loaded = loadConfig(*f.config);
    Config c;
    // The config is kept only if it loads, is a client's and has this very code. In every other
    // case a new one with a new key replaces the file, as a laptop's config belongs to one
    // pairing.
    if (loaded.ok() && loaded.value.Role == "client" && loaded.value.code() == canonical) {
        c = loaded.value;
    } else {
        // -name counts only here; a config that was kept also keeps its name.
        auto made = newConfig(*f.config, "client", f.name->empty() ? hostName() : *f.name, secret.value);
        if (!made.ok()) return fail(io, made.err.text());
        c = made.value;
    }
    if (!f.servers->empty()) c.Servers = splitList(*f.servers);
    if (auto err = c.save()) return fail(io, err.text());
    printJSON(io.out, setupObject(c));
    return 0;
}

int setServers(const flags& f, IO io) {
    if (f.config->empty()) return fail(io, "set-servers needs -config");
    auto loaded = loadConfig(*f.config);
    if (!loaded.ok()) return fail(io, loaded.err.text());
    auto c = loaded.value;
    // Replaces the whole list, so a missing or blank -servers clears it.
    c.Servers = splitList(*f.servers);
    if (auto err = c.save()) return fail(io, err.text());
    std::map<std::string, json::Value> m;
    m["servers"] = json::Value::Strings(c.Servers);
    printJSON(io.out, json::Value::Map(m));
    return 0;
}

int showCode(const flags& f, IO io) {
    if (f.config->empty()) return fail(io, "code needs -config");
    auto loaded = loadConfig(*f.config);
    if (!loaded.ok()) return fail(io, loaded.err.text());
    io.out << loaded.value.code() << "\n";
    io.out.flush();
    return 0;
}

// The config's Mode, not a flag, chooses between account mode and paired mode. The key, -state and
// -target-offset reach only account mode; -proof, -no-speedtest-target and -allow-vpn reach only
// paired mode.
int runCmd(const flags& f, const gocompat::ContextPtr& ctx, IO io) {
    if (f.config->empty()) return fail(io, "run needs -config");
    auto loaded = loadConfig(*f.config);
    if (!loaded.ok()) return fail(io, loaded.err.text());
    auto logf = prefixedLog(loaded.value.Role);
    if (loaded.value.Mode == "account") {
        accountOpts o;
        // -key-stdin wins over -key-file. With neither, o.key stays empty and runAccount decides
        // what that means. A key that can't be read ends the command here, before runAccount
        // starts.
        if (*f.keyStdin) {
            auto k = readKey(io.in);
            if (!k.ok()) return fail(io, "-key-stdin: " + k.err.text());
            o.key = k.value;
        } else if (!f.keyFile->empty()) {
            std::ifstream file(*f.keyFile);
            if (!file) return fail(io, gocompat::net::osError("open " + *f.keyFile, errno).text());
            auto k = readKey(file);
            if (!k.ok()) return fail(io, "-key-file: " + k.err.text());
            o.key = k.value;
        }
        o.config = *f.config;
        o.status = *f.status;
        o.state = *f.state;
        o.listen = *f.listen;
        o.offset = int(*f.listenOffset);
        o.noDirect = *f.noDirect;
        o.targetOffset = int(*f.targetOffset);
        o.logf = logf;
        return runAccount(ctx, std::move(o));
    }
    runOpts o;
    o.config = *f.config;
    o.status = *f.status;
    o.proof = *f.proof;
    o.listen = *f.listen;
    o.offset = int(*f.listenOffset);
    o.bench = !*f.noSpeedtestTarget;
    o.noDirect = *f.noDirect;
    // Inverted: without -allow-vpn the option is true and VPN addresses stay out of the direct
    // path.
    o.noVPN = !*f.allowVPN;
    o.logf = logf;
    if (auto err = runPaired(ctx, std::move(o))) return fail(io, err.text());
    return 0;
}

// Tells scripts the agent's health by exit status: 0 for a fresh status in a good state, 2 for a
// fresh one in another state, 1 for a missing, unreadable or stale file.
int checkCmd(const flags& f, IO io) {
    if (f.status->empty()) return fail(io, "check needs -status");
    const json::Value st = readStatus(*f.status);
    if (!st.isObject()) {
        io.out << "NOT RUNNING: no status file at " << *f.status << "\n";
        return 1;
    }
    auto str = [&](const json::Value* v) { return v ? fmt::V(*v) : std::string("<nil>"); };
    // Stands in for a missing or unparsable time. Half of the minimum is far enough back to be
    // stale, yet leaves room for the subtraction from now without overflow.
    gocompat::UnixTime updated{std::numeric_limits<std::int64_t>::min() / 2, 0};
    if (const auto* u = st.find("updated"); u && u->isString())
        if (auto t = gocompat::ParseRFC3339(u->text()); t.ok()) updated = t.value;
    const auto now = gocompat::UnixTime::from(std::chrono::system_clock::now());
    // Whole seconds, halves away from zero; an unreadable time is very old.
    const double diff = double(now.seconds - updated.seconds) + double(now.nanos - updated.nanos) / 1e9;
    // The cap keeps the seconds convertible to 64-bit nanoseconds: 9.2e9 s is 9.2e18 ns, just
    // below the limit of about 9.22e18.
    const auto ageSecs = std::int64_t(std::min(std::round(diff), 9.2e9));
    const gocompat::Duration age = std::chrono::seconds(ageSecs);
    std::string text = "state=" + str(st.find("state")) + " server=" + str(st.find("server_in_use")) +
                       " public=" + str(st.find("public_address")) + " updated=" +
                       gocompat::DurationString(age) + " ago";
    if (const auto* s = st.find("session"); s && s->isObject()) {
        if (const auto* p = s->find("path"); p && p->isObject()) text += " path=" + str(p->find("kind"));
        if (const auto* r = s->find("rtt"); r && r->isObject()) text += " rtt_p50=" + str(r->find("p50_ms")) + "ms";
    }
    // The rounded age is compared, so with the default of 15s an age of 15.4 s still passes, while
    // 15.5 s becomes 16 and is stale.
    if (age <= *f.maxAge) {
        const std::string state = st.find("state") && st.find("state")->isString() ? st.find("state")->text() : "";
        // The only two states that count as healthy; a missing state or one that isn't a string
        // becomes "" and is reported as a problem.
        if (state == "waiting_for_laptop" || state == "connected") {
            io.out << "OK: " << text << "\n";
            return 0;
        }
        io.out << "PROBLEM: " << text << " detail=" << str(st.find("detail")) << "\n";
        return 2;
    }
    io.out << "NOT RUNNING (status is stale): " << text << "\n";
    return 1;
}

// The exit status follows the test's own result, while the report goes to the output and to -out
// either way.
int selftestCmd(const flags& f, const gocompat::ContextPtr& ctx, IO io) {
    selftestOpts o;
    o.config = *f.config;
    o.status = *f.status;
    o.live = *f.live;
    o.relay = *f.relay;
    o.force = *f.force;
    const auto r = selftest(ctx, o);
    const auto v = r.toJSON();
    printJSON(io.out, v);
    appendJSONL(*f.out, v);
    return r.ok ? 0 : 1;
}

int speedtestCmd(const flags& f, IO io) {
    const auto v = speedtest(*f.listen, int(*f.listenOffset), *f.rates, int(*f.bulkMB), *f.status, *f.secs);
    printJSON(io.out, v);
    appendJSONL(*f.out, v);
    return speedFailed(v) ? 1 : 0;
}

int summarizeCmd(const flags& f, IO io) {
    if (f.proof->empty()) return fail(io, "summarize needs -proof");
    auto s = summarize(*f.proof, *f.speedtests);
    if (!s.ok()) return fail(io, s.err.text());
    printJSON(io.out, s.value);
    return 0;
}

int probeCmd(const flags& f, IO io) {
    // -servers wins, and the config is opened only when that list is empty. A config that fails to
    // load leaves the list empty, so it ends in the same message as no servers at all.
    auto servers = splitList(*f.servers);
    if (servers.empty() && !f.config->empty())
        if (auto c = loadConfig(*f.config); c.ok()) servers = c.value.Servers;
    if (servers.empty()) return fail(io, "probe needs -servers or a -config with servers");
    const auto results = probe(servers);
    auto list = json::Value::Array();
    bool any = false;
    for (const auto& r : results) {
        list.push(ToJSON(r));
        // One answer is enough: with two servers of which one answers, the status is 0.
        any = any || r.answered;
    }
    printJSON(io.out, list);
    return any ? 0 : 1;
}

// Sends the log to -log for the life of a subcommand.
struct logScope {
    bool set = false;
    explicit logScope(const std::string& path) {
        // A log file that can't be opened is no reason to stop; set stays false and the destructor
        // then leaves the log's target alone.
        if (!path.empty()) set = setLogFile(path);
    }
    ~logScope() {
        if (set) setLogFile("");
    }
};

}  // namespace

int subcommand(const std::string& word, const std::vector<std::string>& args, IO io) {
    flag::FlagSet fs(word, io.err);
    flags f(fs);
    // The flag set has io.err for its messages, so only the status is left to give: 0 for -h, 2
    // for a bad flag. Parsing comes before the word is checked, so an unknown word with a bad flag
    // gets the flag error.
    if (auto err = fs.Parse(args)) return flag::ExitStatus(err);
    logScope logs(*f.log);
    SignalScope signals;
    const auto& ctx = signals.ctx();

    if (word == "setup-host") return setupHost(f, io);
    if (word == "setup-client") return setupClient(f, io);
    if (word == "set-servers") return setServers(f, io);
    if (word == "code") return showCode(f, io);
    if (word == "run") return runCmd(f, ctx, io);
    if (word == "speedtest") return speedtestCmd(f, io);
    if (word == "selftest") return selftestCmd(f, ctx, io);
    if (word == "check") return checkCmd(f, io);
    if (word == "summarize") return summarizeCmd(f, io);
    if (word == "probe") return probeCmd(f, io);
    return fail(io, "unknown command " + fmt::Q(word) +
                        " (setup-host, setup-client, set-servers, code, run, speedtest, selftest, check, summarize, "
                        "probe, keygen)");
}

}  // namespace roamwise::agent
