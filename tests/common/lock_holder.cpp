// Another run's process for the lock tests: takes the destination's lock under the given
// program name, says "held" (or why not) on standard output and keeps the lock until killed.
// Usage: lock_holder DESTINATION PROGRAM
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "common/destination_lock.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    try {
        kestrabel::DestinationLock lock(argv[1], argv[2]);
        std::puts("held");
        std::fflush(stdout);
        for (;;)
            ::pause();
    } catch (const std::exception& error) {
        std::printf("refused: %s\n", error.what());
        return 1;
    }
}
