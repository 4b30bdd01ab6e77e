#include "HostCore/System/OneTimeUnlock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "HostCore/System/AdministratorHelper.h"
#include "HostCore/System/DiskUnlock.h"
#include "common/Files.h"
#include "common/Process.h"
#include "common/Strings.h"
#include "common/testing/TempDir.h"

namespace tolvane {
namespace {
// Its own namespace: in a unity build this file shares a unit with other
// tests that have helpers of the same names.
namespace unlock_arm_tests {

namespace fs = std::filesystem;
using common::testing::TempDir;
using namespace std::chrono_literals;

// The programs the one-time unlock runs, as Debian installs them.
constexpr const char* kPrograms[] = {"swtpm",      "cryptsetup", "clevis",        "clevis-luks-bind",
                                     "clevis-encrypt-tpm2", "tpm2_getrandom", "tpm2_pcrextend", "lsinitramfs",
                                     "cpio"};

std::string missingProgram() {
    for (const char* p : kPrograms)
        if (!common::findProgram(p)) return p;
    return {};
}

common::ProcessResult run(std::vector<std::string> argv, std::string_view input = {},
                          std::vector<std::string> environment = {}) {
    common::ProcessOptions o;
    o.argv = std::move(argv);
    o.stdinMode = common::ProcessOptions::Input::pipe;
    if (!environment.empty()) o.environment = common::environmentWith(environment);
    return common::runProcess(o, common::view(input), 120s);
}

// A software TPM 2.0 (swtpm) of the test's own, on a socket in its folder;
// tpm2-tools and clevis reach it through `tcti()`.
class SoftwareTpm {
public:
    explicit SoftwareTpm(const fs::path& folder) : socket_(folder / "tpm.sock") {
        const fs::path state = folder / "tpm-state";
        fs::create_directories(state);
        common::ProcessOptions o;
        o.argv = {"swtpm", "socket", "--tpm2", "--server", "type=unixio,path=" + socket_.string(), "--ctrl",
                  "type=unixio,path=" + socket_.string() + ".ctrl", "--tpmstate", "dir=" + state.string(),
                  "--flags", "startup-clear,not-need-init"};
        o.stdoutMode = common::ProcessOptions::Output::null;
        o.stderrMode = common::ProcessOptions::Output::null;
        process_ = common::Subprocess::spawn(o);
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (process_ && std::chrono::steady_clock::now() < end) {
            if (fs::exists(socket_) && fs::exists(socket_.string() + ".ctrl") &&
                tool({"tpm2_getrandom", "--hex", "8"}).succeeded())
                return;
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "swtpm did not start";
    }
    ~SoftwareTpm() {
        if (!process_) return;
        process_->kill(SIGTERM);
        process_->wait();
    }
    std::string tcti() const { return "swtpm:path=" + socket_.string(); }
    common::ProcessResult tool(std::vector<std::string> argv, std::string_view input = {}) const {
        return run(std::move(argv), input, {"TPM2TOOLS_TCTI=" + tcti()});
    }
    // swtpm has no resource manager: a session that a program leaves loaded
    // stays (the TPM holds three), where the kernel's (/dev/tpmrm0) flushes
    // it when the program ends. The tests flush after each step, as it would.
    void flushSessions() const { tool({"tpm2_flushcontext", "--loaded-session"}); }

private:
    fs::path socket_;
    std::unique_ptr<common::Subprocess> process_;
};

// A LUKS2 header in a file (fast key derivation), and what it holds.
struct Disk {
    fs::path path;

    static Disk make(const fs::path& path, const std::string& passphrase, bool fullKeyslotArea = false) {
        std::ofstream(path).close();
        fs::resize_file(path, 32u << 20);
        std::vector<std::string> argv{"cryptsetup", "luksFormat", "--batch-mode", "--type", "luks2", "--pbkdf",
                                      "pbkdf2", "--pbkdf-force-iterations", "1000", "--key-file", "-"};
        // Room for one key slot only.
        if (fullKeyslotArea) argv.insert(argv.end(), {"--luks2-keyslots-size", "258048", "--luks2-metadata-size", "16384"});
        argv.push_back(path.string());
        const auto made = run(argv, passphrase);
        EXPECT_TRUE(made.succeeded()) << made.err;
        return Disk{path};
    }
    DiskUnlock::LuksHeader header() const {
        const auto dump = run({"cryptsetup", "luksDump", "--dump-json-metadata", path.string()});
        auto header = DiskUnlock::parseLuksHeader(dump.out);
        EXPECT_TRUE(header) << dump.err;
        return header.value_or(DiskUnlock::LuksHeader{});
    }
    // The key slots with their salts and the tokens as "type:slots".
    std::string shape() const {
        const auto h = header();
        std::string out;
        for (const auto& [slot, salt] : h.keyslots) out += std::to_string(slot) + "=" + salt + " ";
        for (const auto& t : h.tokens) {
            out += t.type + ":";
            for (const int s : t.keyslots) out += std::to_string(s) + ",";
            out += " ";
        }
        return out;
    }
    bool opens(std::string_view key, std::optional<int> slot = std::nullopt) const {
        std::vector<std::string> argv{"cryptsetup", "open", "--test-passphrase", "--key-file", "-"};
        if (slot) argv.insert(argv.end(), {"--key-slot", std::to_string(*slot)});
        argv.push_back(path.string());
        return run(argv, key).succeeded();
    }
};

// A scratch system for the helper: a root whose initramfs hook and startup
// image hold clevis, the programs (the system's, through links; lsblk a
// stand-in that lists the test's disks; clevis a wrapper that runs the
// test's "on-bind-N" script before its N-th binding), and the helper run as
// pkexec would run it, the passphrase on its standard input.
struct Scratch {
    TempDir dir;
    fs::path root = dir / "root";
    fs::path home = dir / "home";
    fs::path tools = dir / "tools";

    Scratch() {
        fs::create_directories(root / "usr/share/initramfs-tools/hooks");
        fs::create_directories(home);
        fs::create_directories(tools);
        std::ofstream(root / "usr/share/initramfs-tools/hooks/clevis") << "#!/bin/sh\n";
        startupImage(true);
        for (const char* p : {"cryptsetup", "clevis-luks-bind", "clevis-encrypt-tpm2", "tpm2_getrandom", "lsinitramfs"})
            fs::create_symlink(*common::findProgram(p), tools / p);
        script("lsblk", "cat '" + (dir / "lsblk.json").string() + "'\n");
        script("clevis", "d='" + tools.string() + "'\n" +
                             "if [ \"$1\" = luks ] && [ \"$2\" = bind ]; then\n"
                             "  n=$(( $(cat \"$d/binds\" 2>/dev/null || echo 0) + 1 )); echo $n > \"$d/binds\"\n"
                             "  if [ -x \"$d/on-bind-$n\" ]; then \"$d/on-bind-$n\" </dev/null; fi\n"
                             "fi\n"
                             "exec '" + *common::findProgram("clevis") + "' \"$@\"\n");
    }
    void script(const std::string& name, const std::string& body) const {
        const fs::path path = tools / name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        ::chmod(path.c_str(), 0755);
    }
    // boot/initrd.img-6.1.0-test, with clevis's TPM2 pin or without.
    void startupImage(bool withClevis) const {
        const fs::path staging = dir / "initramfs";
        fs::remove_all(staging);
        std::vector<std::string> files{"init", "scripts/local-top/cryptroot"};
        if (withClevis) files.insert(files.end(), {"usr/bin/clevis-decrypt-tpm2", "scripts/local-top/clevis"});
        std::string list;
        for (const auto& f : files) {
            fs::create_directories((staging / f).parent_path());
            std::ofstream(staging / f) << "x\n";
            list += f + "\n";
        }
        common::ProcessOptions o;
        o.argv = {"cpio", "-o", "-H", "newc", "--quiet"};
        o.workingDirectory = staging.string();
        o.stdinMode = common::ProcessOptions::Input::pipe;
        const auto archive = common::runProcess(o, common::view(list), 30s);
        ASSERT_TRUE(archive.succeeded()) << archive.err;
        // Compressed, as update-initramfs writes it.
        const auto compressed = run({"gzip", "-c", "-n"}, archive.out);
        ASSERT_TRUE(compressed.succeeded()) << compressed.err;
        fs::create_directories(root / "boot");
        ASSERT_TRUE(common::writeFile(root / "boot/initrd.img-6.1.0-test", common::view(compressed.out)));
    }
    // lsblk's tree: `lvm` under an LVM volume on LUKS, `plain` LUKS holding
    // the file system directly (a btrfs over both), both mounted at /.
    void disks(const std::vector<fs::path>& lvm, const std::vector<fs::path>& plain = {}) const {
        std::string devices;
        auto add = [&](const std::string& text) { devices += (devices.empty() ? "" : ",") + text; };
        int n = 0;
        for (const auto& d : lvm) {
            ++n;
            add(R"({"name":"d)" + std::to_string(n) + R"(","path":")" + d.string() +
                R"(","type":"disk","fstype":"crypto_LUKS","children":[{"name":"c)" + std::to_string(n) +
                R"(","path":"/dev/mapper/c)" + std::to_string(n) +
                R"(","type":"crypt","fstype":"LVM2_member","children":[{"name":"vg-root","path":"/dev/mapper/vg-root","type":"lvm","fstype":"ext4","mountpoints":["/"]}]}]})");
        }
        for (const auto& d : plain) {
            ++n;
            add(R"({"name":"d)" + std::to_string(n) + R"(","path":")" + d.string() +
                R"(","type":"disk","fstype":"crypto_LUKS","children":[{"name":"c)" + std::to_string(n) +
                R"(","path":"/dev/mapper/c)" + std::to_string(n) +
                R"(","type":"crypt","fstype":"btrfs","mountpoints":["/"]}]})");
        }
        std::ofstream(dir / "lsblk.json") << R"({"blockdevices":[)" << devices << "]}\n";
    }
    std::vector<std::string> helper(const std::string& tcti, std::vector<std::string> task,
                                    std::vector<std::string> extra = {}) const {
        std::vector<std::string> argv{TOLVANE_ADMIN_HELPER, "--root", root.string(), "--home", home.string(),
                                      "--tools", tools.string(), "--tcti", tcti};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.insert(argv.end(), task.begin(), task.end());
        return argv;
    }
    common::ProcessResult arm(const SoftwareTpm& tpm, std::string_view passphrase, std::vector<std::string> extra = {},
                              const std::string& pcrs = "7") const {
        auto result = run(helper(tpm.tcti(), {"arm-restart", pcrs}, std::move(extra)), passphrase);
        tpm.flushSessions();
        return result;
    }
    common::ProcessResult disarm(const SoftwareTpm& tpm) const { return run(helper(tpm.tcti(), {"disarm-restart"})); }
    fs::path record() const { return root / OneTimeUnlock::recordFile; }
    std::optional<OneTimeUnlock::Record> recorded() const {
        const auto text = common::readTextFile(record());
        if (!text) return std::nullopt;
        return OneTimeUnlock::Record::parse(*text);
    }
};

// The key clevis recovers for `slot` through the TPM, when it can.
std::optional<std::string> unsealed(const SoftwareTpm& tpm, const Disk& disk, int slot) {
    const auto pass = tpm.tool({"clevis", "luks", "pass", "-d", disk.path.string(), "-s", std::to_string(slot)});
    tpm.flushSessions();
    if (!pass.succeeded() || pass.out.empty()) return std::nullopt;
    return pass.out;
}

std::size_t lines(const std::string& text) {
    std::size_t n = 0;
    for (const auto line : common::splitLines(text))
        if (!common::trim(line).empty()) ++n;
    return n;
}

#define REQUIRE_PROGRAMS()                                                                    \
    if (const auto missing = missingProgram(); !missing.empty())                              \
        GTEST_SKIP() << missing << " is not installed (software TPM, clevis and LUKS tests)"; \
    if (::geteuid() != 0) GTEST_SKIP() << "the administrator helper runs only as root"

TEST(OneTimeUnlock, PcrListsAndTheRecordAsWritten) {
    for (const char* good : {"7", "0", "23", "0,2,7", "7,0", "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23"})
        EXPECT_TRUE(OneTimeUnlock::isPcrList(good)) << good;
    for (const char* bad : {"", "24", "07", "7,7", "7,", ",7", "7 ", "-1", "7;reboot", "sha256:7", "1,,2"})
        EXPECT_FALSE(OneTimeUnlock::isPcrList(bad)) << bad;

    const OneTimeUnlock::Record record{{{"/dev/sda3", "a3f9cee5-515c-4f86-a0f4-5c2e8b0a9cd7", 2, "v+8tAgRm"},
                                        {"/dev/sdb", "0b1c", 31, std::nullopt}}};
    EXPECT_EQ(record.encode(),
              R"({"slots":[{"device":"/dev/sda3","keyslot":2,"salt":"v+8tAgRm","uuid":"a3f9cee5-515c-4f86-a0f4-5c2e8b0a9cd7"},)"
              R"({"device":"/dev/sdb","keyslot":31,"uuid":"0b1c"}]})"
              "\n");
    EXPECT_EQ(OneTimeUnlock::Record::parse(record.encode()), record);
    for (const char* bad : {"", "[]", R"({"slots":{}})", R"({"slots":[{"device":"/dev/sda","uuid":"u","keyslot":32}]})",
                            R"({"slots":[{"device":"","uuid":"u","keyslot":1}]})",
                            R"({"slots":[{"device":"/dev/sda","uuid":"u","keyslot":"1"}]})",
                            R"({"slots":[{"device":"/dev/sda","uuid":"u","keyslot":1,"salt":7}]})"})
        EXPECT_EQ(OneTimeUnlock::Record::parse(bad), std::nullopt) << bad;
}

// What a computer lacks is said with what to install, read below its root.
TEST(OneTimeUnlock, WhatIsMissingSaysWhatToInstall) {
    TempDir dir;
    const fs::path root = dir / "root";
    fs::create_directories(root / "sys/class/tpm/tpm0");
    std::set<std::string> programs;
    const auto has = [&programs](const std::string& p) { return programs.count(p) > 0; };
    const std::string tpmMissing = OneTimeUnlock::whatIsMissing(root, has).value_or("");
    EXPECT_NE(tpmMissing.find("no TPM 2.0"), std::string::npos) << tpmMissing;
    std::ofstream(root / "sys/class/tpm/tpm0/tpm_version_major") << "1\n";
    EXPECT_EQ(OneTimeUnlock::whatIsMissing(root, has), tpmMissing);  // a TPM 1.2 is no TPM 2.0
    std::ofstream(root / "sys/class/tpm/tpm0/tpm_version_major") << "2\n";
    EXPECT_EQ(OneTimeUnlock::whatIsMissing(root, has),
              "The disk can unlock itself once only with clevis-tpm2, clevis-luks and clevis-initramfs installed "
              "(sudo apt install clevis-tpm2 clevis-luks clevis-initramfs).");
    programs = {"clevis-encrypt-tpm2", "clevis-luks-bind"};
    fs::create_directories(root / "usr/bin");
    std::ofstream(root / "usr/bin/dracut") << "";
    EXPECT_EQ(OneTimeUnlock::whatIsMissing(root, has),
              "The disk can unlock itself once only with clevis-dracut installed (sudo apt install clevis-dracut).");
    fs::create_directories(root / "usr/lib/dracut/modules.d/60clevis");
    EXPECT_EQ(OneTimeUnlock::whatIsMissing(root, has), std::nullopt);
    // The TPM is another's (a software TPM): the machine's is not looked for.
    fs::remove_all(root / "sys");
    EXPECT_EQ(OneTimeUnlock::whatIsMissing(root, has, false), std::nullopt);
}

// The package's boot unit runs the helper's disarm-restart once the disks
// are open and before anyone can log in, when there is a record.
TEST(OneTimeUnlock, TheBootUnitDisarmsBeforeAnyoneLogsIn) {
    const auto unit = common::readTextFile(common::testing::sourceDir() / "packaging" / OneTimeUnlock::disarmUnit);
    ASSERT_TRUE(unit);
    std::set<std::string> written;
    for (const auto line : common::splitLines(*unit)) written.emplace(line);
    for (const std::string& expected : std::vector<std::string>{
             "After=cryptsetup.target local-fs.target", "Before=systemd-user-sessions.service",
             "ConditionPathExists=/" + std::string(OneTimeUnlock::recordFile), "Type=oneshot",
             "ExecStart=/usr/lib/korvel/TolvaneAdmin disarm-restart"})
        EXPECT_TRUE(written.count(expected)) << expected;
}

// Arming binds one slot, sealed to the TPM, that opens the header and is on
// record; disarming removes it and nothing else: the person's own
// passphrases and clevis binding stay. The passphrase is in no child's
// command line or environment (every exec is traced, with its environment),
// nor in anything the helper says.
TEST(OneTimeUnlock, ArmsOneSlotThatOpensTheDiskAndDisarmsOnlyThat) {
    REQUIRE_PROGRAMS();
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    Scratch s;
    SoftwareTpm tpm(s.dir.path());
    const std::string passphrase = "Disk-Passphrase-71c3e9-only-on-pipes";
    const Disk disk = Disk::make(s.dir / "disk.img", passphrase);
    // The person's own: a second passphrase and an earlier clevis binding.
    std::ofstream(s.dir / "old") << passphrase;
    std::ofstream(s.dir / "second") << "their second passphrase";
    ASSERT_TRUE(run({"cryptsetup", "luksAddKey", "--batch-mode", "--pbkdf", "pbkdf2", "--pbkdf-force-iterations", "1000",
                     "--key-file", (s.dir / "old").string(), disk.path.string(), (s.dir / "second").string()})
                    .succeeded());
    const auto theirs = tpm.tool({"clevis", "luks", "bind", "-y", "-d", disk.path.string(), "-k", "-", "tpm2",
                                  R"({"pcr_bank":"sha256","pcr_ids":"7"})"},
                                 passphrase);
    ASSERT_TRUE(theirs.succeeded()) << theirs.err;
    s.disks({disk.path});
    const std::string before = disk.shape();
    ASSERT_EQ(disk.header().keyslots.size(), 3u);

    const fs::path trace = s.dir / "trace";
    auto argv = s.helper(tpm.tcti(), {"arm-restart", "7"});
    argv.insert(argv.begin(), {"strace", "-f", "-qq", "-v", "-s", "65536", "-e", "trace=execve", "-e", "signal=none",
                               "-o", trace.string()});
    // A sanitizer's leak check cannot run under a tracer.
    const auto armed = run(argv, passphrase, {"ASAN_OPTIONS=detect_leaks=0"});
    tpm.flushSessions();
    ASSERT_EQ(armed.exitStatus, AdministratorHelper::ok) << armed.err;
    EXPECT_EQ(armed.err, "the one-time unlock is armed: " + disk.path.string() + " key slot 3\n");

    const auto traced = common::readTextFile(trace).value_or("");
    EXPECT_NE(traced.find("clevis-encrypt-tpm2"), std::string::npos);  // the children were traced
    EXPECT_NE(traced.find("TPM2TOOLS_TCTI="), std::string::npos);       // with their environment
    EXPECT_EQ(traced.find(passphrase), std::string::npos) << "the passphrase is on a command line or in an environment";
    EXPECT_EQ(armed.out.find(passphrase), std::string::npos);
    EXPECT_EQ(armed.err.find(passphrase), std::string::npos);

    const auto header = disk.header();
    ASSERT_EQ(header.keyslots.size(), 4u);
    const auto record = s.recorded();
    ASSERT_TRUE(record);
    ASSERT_EQ(record->slots.size(), 1u);
    EXPECT_EQ(record->slots[0].device, disk.path.string());
    EXPECT_EQ(record->slots[0].keyslot, 3);
    EXPECT_EQ(record->slots[0].salt, header.keyslots.at(3));
    EXPECT_EQ(record->slots[0].uuid, common::trim(run({"cryptsetup", "luksUUID", disk.path.string()}).out));
    struct stat st {};
    ASSERT_EQ(::stat(s.record().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto key = unsealed(tpm, disk, 3);
    ASSERT_TRUE(key);
    EXPECT_TRUE(disk.opens(*key, 3));

    // Armed again (the restart did not happen): the earlier slot goes first.
    const auto again = s.arm(tpm, passphrase);
    ASSERT_EQ(again.exitStatus, AdministratorHelper::ok) << again.err;
    const auto rearmed = disk.header();
    EXPECT_EQ(rearmed.keyslots.size(), 4u);
    EXPECT_NE(rearmed.keyslots.at(3), header.keyslots.at(3));
    ASSERT_TRUE(s.recorded());
    EXPECT_EQ(s.recorded()->slots.size(), 1u);
    EXPECT_EQ(s.recorded()->slots[0].salt, rearmed.keyslots.at(3));

    const auto disarmed = s.disarm(tpm);
    EXPECT_EQ(disarmed.exitStatus, AdministratorHelper::ok) << disarmed.err;
    EXPECT_EQ(disarmed.err, "the one-time unlock is removed: " + disk.path.string() + " key slot 3\n");
    EXPECT_EQ(disk.shape(), before);
    EXPECT_FALSE(fs::exists(s.record()));
    EXPECT_TRUE(disk.opens(passphrase));
    EXPECT_TRUE(unsealed(tpm, disk, 2).has_value());  // their binding still opens
    // Nothing on record: nothing to do.
    const auto nothing = s.disarm(tpm);
    EXPECT_EQ(nothing.exitStatus, AdministratorHelper::ok);
    EXPECT_EQ(nothing.err, "no one-time unlock was armed\n");
}

// Both devices under the root file system are armed and disarmed together,
// and a slot opens only in the boot state it was sealed to.
TEST(OneTimeUnlock, TwoDevicesArmTogetherForTheBootStateTheyWereMadeIn) {
    REQUIRE_PROGRAMS();
    Scratch s;
    SoftwareTpm tpm(s.dir.path());
    const std::string passphrase = "same passphrase on both, \"quoted\" 'and' \\ ünïcode";
    const Disk lvm = Disk::make(s.dir / "lvm.img", passphrase);
    const Disk plain = Disk::make(s.dir / "plain.img", passphrase);
    s.disks({lvm.path}, {plain.path});
    const std::string lvmBefore = lvm.shape(), plainBefore = plain.shape();

    const auto armed = s.arm(tpm, passphrase, {}, "0,7");
    ASSERT_EQ(armed.exitStatus, AdministratorHelper::ok) << armed.err;
    const auto record = s.recorded();
    ASSERT_TRUE(record);
    ASSERT_EQ(record->slots.size(), 2u);
    EXPECT_EQ(record->slots[0].device, lvm.path.string());
    EXPECT_EQ(record->slots[1].device, plain.path.string());
    for (const Disk* d : {&lvm, &plain}) {
        const auto key = unsealed(tpm, *d, 1);
        ASSERT_TRUE(key) << d->path;
        EXPECT_TRUE(d->opens(*key, 1));
    }

    // The boot state changes (as another start would have it): the slots no
    // longer open.
    ASSERT_TRUE(tpm.tool({"tpm2_pcrextend", "7:sha256=" + std::string(64, 'a')}).succeeded());
    EXPECT_EQ(unsealed(tpm, lvm, 1), std::nullopt);
    EXPECT_EQ(unsealed(tpm, plain, 1), std::nullopt);

    const auto disarmed = s.disarm(tpm);
    EXPECT_EQ(disarmed.exitStatus, AdministratorHelper::ok) << disarmed.err;
    EXPECT_EQ(lvm.shape(), lvmBefore);
    EXPECT_EQ(plain.shape(), plainBefore);
    EXPECT_FALSE(fs::exists(s.record()));
}

// What stops an arming before anything changes: the disks stay as they
// were, nothing is on record, and the helper says why in one line.
TEST(OneTimeUnlock, RefusalsChangeNothingAndSayWhy) {
    REQUIRE_PROGRAMS();
    Scratch s;
    SoftwareTpm tpm(s.dir.path());
    const std::string passphrase = "right passphrase";
    const Disk disk = Disk::make(s.dir / "disk.img", passphrase);
    const std::string before = disk.shape();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string passphrase;
        int status;
        std::string said;  // a part of it
        std::function<void()> restore;
    };
    const std::string hook = (s.root / "usr/share/initramfs-tools/hooks/clevis").string();
    const Case cases[] = {
        {"a wrong passphrase", [] {}, "wrong passphrase", AdministratorHelper::wrongPassphrase,
         "the passphrase doesn't open " + disk.path.string(), [] {}},
        {"clevis-initramfs missing", [&] { fs::rename(hook, hook + ".away"); }, passphrase, AdministratorHelper::notArmed,
         "only with clevis-initramfs installed (sudo apt install clevis-initramfs)", [&] { fs::rename(hook + ".away", hook); }},
        {"clevis's TPM2 pin missing", [&] { fs::remove(s.tools / "clevis-encrypt-tpm2"); }, passphrase,
         AdministratorHelper::notArmed, "(sudo apt install clevis-tpm2)",
         [&] { fs::create_symlink(*common::findProgram("clevis-encrypt-tpm2"), s.tools / "clevis-encrypt-tpm2"); }},
        {"a startup image without clevis", [&] { s.startupImage(false); }, passphrase, AdministratorHelper::notArmed,
         "initrd.img-6.1.0-test doesn't hold clevis's TPM2 unlock yet: run sudo update-initramfs -u -k all",
         [&] { s.startupImage(true); }},
        {"a disk gone since it was listed", [&] { s.disks({s.dir / "gone.img"}); }, passphrase,
         AdministratorHelper::notArmed, (s.dir / "gone.img").string() + " isn't there any more", [] {}},
        {"a root file system that isn't encrypted", [&] { s.disks({}); }, passphrase, AdministratorHelper::notArmed,
         "isn't on an encrypted disk", [] {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s.disks({disk.path});
        c.arrange();
        const auto result = s.arm(tpm, c.passphrase);
        EXPECT_EQ(result.exitStatus, c.status) << result.err;
        EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
        EXPECT_EQ(lines(result.err), 1u) << result.err;
        EXPECT_EQ(disk.shape(), before);
        EXPECT_FALSE(fs::exists(s.record()));
        c.restore();
    }
    // No TPM answers (swtpm is not there).
    const auto noTpm = run(s.helper("swtpm:path=" + (s.dir / "no-tpm.sock").string(), {"arm-restart", "7"}), passphrase);
    EXPECT_EQ(noTpm.exitStatus, AdministratorHelper::notArmed);
    EXPECT_EQ(noTpm.err,
              "This computer has no TPM 2.0 (or it is switched off in the firmware's settings), so its disk can't "
              "unlock itself once.\n");
    EXPECT_EQ(disk.shape(), before);
}

// A fault on the way: within its limit, one line, and the slot already
// armed on the first device removed again, nothing on record.
TEST(OneTimeUnlock, AFaultOnTheWayLeavesNoSlotBehind) {
    REQUIRE_PROGRAMS();
    const std::string passphrase = "passphrase of both";
    struct Case {
        const char* name;
        bool fullSecond;
        int atBind;                // the binding a script runs before
        std::string beforeBind;    // that script
        const char* clevisLimit;  // seconds
        std::string said;
    };
    const Case cases[] = {
        {"a full key-slot area", true, 0, "", "60", "clevis luks bind on "},
        {"a TPM that refuses", false, 2, "tpm2_changeauth -c o not-empty-any-more\n", "60", "clevis luks bind on "},
        // Before the first binding: the test waits for the limit only once.
        {"clevis hanging", false, 1, "exec sleep 600\n", "3", "gave no answer within 3 s"},
        // What the second device holds can't be read: it stays on record, and
        // the next start removes it if it comes back with a binding of this.
        {"the device gone", false, 2, "rm -f \"$SECOND\"\n", "60", "is removed at the next start"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch s;
        SoftwareTpm tpm(s.dir.path());
        const Disk first = Disk::make(s.dir / "first.img", passphrase);
        const Disk second = Disk::make(s.dir / "second.img", passphrase, c.fullSecond);
        s.disks({first.path, second.path});
        const std::string firstBefore = first.shape(), secondBefore = second.shape();
        if (c.atBind)
            s.script("on-bind-" + std::to_string(c.atBind), "SECOND='" + second.path.string() + "'\n" + c.beforeBind);
        const auto started = std::chrono::steady_clock::now();
        const auto result = s.arm(tpm, passphrase, {"--clevis-limit", c.clevisLimit});
        EXPECT_LT(std::chrono::steady_clock::now() - started, 90s);
        EXPECT_EQ(result.exitStatus, AdministratorHelper::notArmed) << result.err;
        EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
        EXPECT_EQ(lines(result.err), 1u) << result.err;
        EXPECT_EQ(first.shape(), firstBefore);
        if (fs::exists(second.path)) {
            EXPECT_NE(result.err.find("nothing was left on the disk"), std::string::npos) << result.err;
            EXPECT_EQ(second.shape(), secondBefore);
            EXPECT_FALSE(fs::exists(s.record()));
        } else {
            const auto record = s.recorded();
            ASSERT_TRUE(record);
            ASSERT_EQ(record->slots.size(), 1u);
            EXPECT_EQ(record->slots[0].device, second.path.string());
            EXPECT_EQ(record->slots[0].salt, std::nullopt);
        }
    }
}

// A slot on record whose device is not there stays on record (the next
// start tries again); a slot that has since gone, or whose number now holds
// another's key, is dropped without touching that key.
TEST(OneTimeUnlock, DisarmingRemovesOnlyWhatIsStillTheirs) {
    REQUIRE_PROGRAMS();
    Scratch s;
    SoftwareTpm tpm(s.dir.path());
    const Disk disk = Disk::make(s.dir / "disk.img", "passphrase");
    std::ofstream(s.dir / "old") << "passphrase";
    std::ofstream(s.dir / "new") << "someone's new passphrase";
    // Key slot 1 holds a key someone added since; slot 5 is gone.
    ASSERT_TRUE(run({"cryptsetup", "luksAddKey", "--batch-mode", "--pbkdf", "pbkdf2", "--pbkdf-force-iterations", "1000",
                     "--key-file", (s.dir / "old").string(), disk.path.string(), (s.dir / "new").string()})
                    .succeeded());
    const std::string before = disk.shape();
    const std::string uuid(common::trim(run({"cryptsetup", "luksUUID", disk.path.string()}).out));
    const OneTimeUnlock::Record record{{{disk.path.string(), uuid, 1, "the salt of a slot removed since"},
                                        {disk.path.string(), uuid, 5, "another salt"},
                                        {(s.dir / "unplugged.img").string(), "0b1c-unplugged", 2, "salt"}}};
    fs::create_directories(s.record().parent_path());
    ASSERT_TRUE(common::writeFile(s.record(), common::view(record.encode()), 0600));

    const auto result = s.disarm(tpm);
    EXPECT_EQ(result.exitStatus, AdministratorHelper::failed);
    EXPECT_NE(result.err.find("unplugged.img key slot 2: the device isn't there"), std::string::npos) << result.err;
    EXPECT_EQ(lines(result.err), 1u);
    EXPECT_EQ(disk.shape(), before);
    EXPECT_TRUE(disk.opens("someone's new passphrase"));
    EXPECT_EQ(s.recorded(), (OneTimeUnlock::Record{{record.slots[2]}}));
}

}  // namespace unlock_arm_tests
}  // namespace
}  // namespace tolvane
