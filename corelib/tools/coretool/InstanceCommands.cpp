// coretool instance <name>: takes the first free instance number of <name>,
// prints it and holds it until standard input ends (or the process is
// killed), so that tests can run several holders side by side.

#include "Commands.h"
#include "corelib/CInstanceMutex.h"

#include <cstdio>

int RunInstance(int argc, char** argv)
{
    if (argc != 1) {
        std::fputs("usage: coretool instance <name>\n", stderr);
        return 2;
    }
    CInstanceMutex mutex(argv[0], true);
    std::printf("%u\n", mutex.GetNumber());
    std::fflush(stdout);
    if (mutex.GetNumber() == 0)
        return 1;
    while (std::getchar() != EOF) { }
    return 0;
}
