// The host program's entry point.

#include <cstdio>

int main() {
    std::printf("Tolvane: nothing is served yet\n");
    std::fflush(stdout);
    return 0;
}
