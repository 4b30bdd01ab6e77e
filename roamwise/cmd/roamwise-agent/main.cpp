// roamwise-agent: the remote-access agent's program. Its command line is
// roamwise::agent::Main's, plus "-version".
#include <iostream>
#include <string>
#include <vector>

#include "common/Process.h"
#include "roamwise/internal/agent/cli.h"

int main(int argc, char** argv) {
    common::ignoreSigpipe();
    std::vector<std::string> args(argv + 1, argv + argc);
    // "-version" (or "--version") alone: the build's version, as the host's programs say it.
    if (args.size() == 1 && (args[0] == "-version" || args[0] == "--version")) {
        std::cout << "roamwise-agent " TOLVANE_VERSION "\n";
        return 0;
    }
    const int status = roamwise::agent::Main(argc > 0 ? argv[0] : "roamwise-agent", args,
                                             {std::cin, std::cout, std::cerr});
    std::cout.flush();
    std::_Exit(status);  // threads of finished work may still be parked; don't wait for them
}
