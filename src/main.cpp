#include <malloc.h>

#include <cstdlib>

#include "app.h"

int main() {
    // One malloc arena for every thread. The packet path allocates nothing, so the lock is
    // rarely contended; with an arena per thread, what the restore and the responder free
    // stays scattered over several arenas that trimming cannot give back (a daemon with
    // 100,000 restored blocks: 68 MiB resident with the default arenas, 60 MiB with one).
    // MALLOC_ARENA_MAX, when set, still decides.
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, 1);
    return tarvo::run_daemon();
}
