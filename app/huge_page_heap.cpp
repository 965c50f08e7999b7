#include "huge_page_heap.h"

#include <cstdlib>
#include <fstream>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kTunables = "GLIBC_TUNABLES";
constexpr const char* kHugePageHeap = "glibc.malloc.hugetlb";

// The kernel loads a program's interpreter (the dynamic loader) and says where; it loads none
// when the loader itself was named as the program ("ld.so tarvex …"), nor for a static program,
// which this one, loading plugins, never is. Then /proc/self/exe is the loader, which started
// again would take the server's arguments for its own.
bool started_through_the_loader()
{
    return getauxval(AT_BASE) == 0;
}

bool same_file(const char* a, const char* b)
{
    struct stat x {};
    struct stat y {};
    return ::stat(a, &x) == 0 && ::stat(b, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// The program's own file by its real name: started through /proc/self/exe it would be
// listed as "exe", and tools that look for it by name would miss it.
std::string own_program()
{
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, size_t(n)) : std::string();
}

// The path to start the program again by: the one the kernel was given, as whoever started it
// resolved it (a symbolic link such as "tarvex-prod", a bare name found in the search path),
// since the kernel names the process after it; the program's own file when that path no longer
// leads to it (a start from a closed descriptor, a file replaced since). argv[0] is no path to
// start by: a bare name would be looked up in the working directory.
std::string program_to_restart()
{
    const char* started_as = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (started_as && same_file(started_as, "/proc/self/exe"))
        return started_as;
    return own_program();
}

std::string kernel_thp_modes()
{
    std::ifstream file("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string line;
    std::getline(file, line);
    return line;
}

} // namespace

std::optional<std::string> huge_page_heap_tunables(const char* current, const std::string& thp_modes)
{
    if (thp_modes.find("[madvise]") == std::string::npos)
        return std::nullopt;
    const std::string tunables = current ? current : "";
    if (tunables.find(kHugePageHeap) != std::string::npos)
        return std::nullopt;
    return (tunables.empty() ? std::string() : tunables + ':') + kHugePageHeap + "=1";
}

void restart_with_huge_page_heap(char* argv[])
{
    // A privileged start has its tunables dropped by glibc: the restart would come back here
    // without them, again and again.
    if (getauxval(AT_SECURE) || started_through_the_loader())
        return;
    const char* found = std::getenv(kTunables);
    const std::optional<std::string> before = found ? std::optional<std::string>(found) : std::nullopt;
    const std::optional<std::string> wanted = huge_page_heap_tunables(found, kernel_thp_modes());
    const std::string program = program_to_restart();
    if (!wanted || program.empty())
        return;
    ::setenv(kTunables, wanted->c_str(), 1);
    ::execv(program.c_str(), argv);
    if (before)
        ::setenv(kTunables, before->c_str(), 1);
    else
        ::unsetenv(kTunables);
}
