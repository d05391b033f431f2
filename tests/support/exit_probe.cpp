// Preloaded into a daemon under test. When the process runs its exit-time destructors it
// reports on standard error how many threads are still alive: destructors of statics that
// run beside live threads can crash or hang, so a clean exit has only the main thread left.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// The number of threads, and the names of all but the calling one after `names`.
int live_threads(char* names, std::size_t size) {
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    int n = 0;
    std::size_t used = 0;
    char self[32];
    std::snprintf(self, sizeof self, "%d", static_cast<int>(::gettid()));
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        ++n;
        if (std::strcmp(e->d_name, self) == 0) continue;
        char path[320];
        std::snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
        if (FILE* f = std::fopen(path, "r")) {
            char comm[32] = {};
            if (std::fgets(comm, sizeof comm, f) != nullptr) comm[std::strcspn(comm, "\n")] = 0;
            std::fclose(f);
            const int w = std::snprintf(names + used, size - used, " %s", comm);
            if (w > 0) used = std::min(size - 1, used + static_cast<std::size_t>(w));
        }
    }
    ::closedir(dir);
    return n;
}

[[gnu::destructor]] void report_threads_at_exit() {
    char names[512] = {};
    const int n = live_threads(names, sizeof names);
    if (n == 1) return;
    char line[640];
    const int len = std::snprintf(line, sizeof line, "exit-probe: %d threads alive at exit:%s\n", n, names);
    if (len > 0) (void)::write(STDERR_FILENO, line, std::min(sizeof line - 1, static_cast<std::size_t>(len)));
}

}  // namespace
