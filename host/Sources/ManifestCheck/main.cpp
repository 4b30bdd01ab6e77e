// ManifestCheck <program folder>: runs the watchdog's check of a program
// folder, with the manifest key built into this build's watchdog,
// and says whether it checks out (status 0) or why not (status 1). The
// package check (scripts/package-check.sh) runs it on the installed package.

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "ManifestKey.h"
#include "Platform/linux/LinuxCodeSignature.h"
#include "common/CommandLine.h"

int main(int argc, char** argv) {
    common::CommandLineSyntax syntax;
    syntax.program = "ManifestCheck";
    syntax.operands = "FOLDER";
    syntax.minOperands = syntax.maxOperands = 1;
    syntax.summary =
        "Checks the program folder FOLDER as Korvel's watchdog does, with the manifest key built into this\n"
        "build: status 0 when it checks out, 1 when not (with the reason's number).";
    syntax.version = TOLVANE_VERSION;
    const common::CommandLine line = common::CommandLine::parse(syntax, argc, argv);
    if (const auto status = line.finish(std::cout, std::cerr)) return *status;
    const std::string folder = line.operands()[0];
    const auto signatures = tolvane::platform::LinuxCodeSignature::withKey(tolvane::manifestPublicKey);
    if (!signatures.hasKey()) std::fprintf(stderr, "ManifestCheck: no manifest key is built in\n");
    if (const auto status = signatures.checkSignature(folder); !status.ok()) {
        const int problem = status.systemError();
        std::printf("%s doesn't check out (%d: %s)\n", folder.c_str(), problem, std::strerror(problem));
        return 1;
    }
    std::printf("%s checks out\n", folder.c_str());
    return 0;
}
