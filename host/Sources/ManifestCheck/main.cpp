// ManifestCheck <application folder>: runs the watchdog's check of an
// application folder, with the manifest key built into this build's watchdog,
// and says whether it checks out (status 0) or why not (status 1). The
// package check (scripts/package-check.sh) runs it on the installed package.

#include <cstdio>
#include <cstring>
#include <string>

#include "ManifestKey.h"
#include "Platform/linux/LinuxCodeSignature.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: ManifestCheck <application folder>\n");
        return 2;
    }
    const auto signatures = tolvane::platform::LinuxCodeSignature::withKey(tolvane::manifestPublicKey);
    if (!signatures.hasKey()) std::fprintf(stderr, "ManifestCheck: no manifest key is built in\n");
    if (const auto status = signatures.checkSignature(argv[1]); !status.ok()) {
        const int problem = status.systemError();
        std::printf("%s doesn't check out (%d: %s)\n", argv[1], problem, std::strerror(problem));
        return 1;
    }
    std::printf("%s checks out\n", argv[1]);
    return 0;
}
