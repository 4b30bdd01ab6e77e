// roamwise-agent: the remote-access agent's program.
#include <iostream>
#include <string>
#include <vector>

#include "common/Process.h"
#include "roamwise/internal/agent/cli.h"

int main(int argc, char** argv) {
    common::ignoreSigpipe();
    std::vector<std::string> args(argv + 1, argv + argc);
    const int status = roamwise::agent::Main(argc > 0 ? argv[0] : "roamwise-agent", args,
                                             {std::cin, std::cout, std::cerr});
    std::cout.flush();
    std::_Exit(status);  // threads of finished work may still be parked; don't wait for them
}
