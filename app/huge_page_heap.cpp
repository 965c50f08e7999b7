#include "huge_page_heap.h"

#include <cstdlib>
#include <fstream>
#include <sys/auxv.h>
#include <unistd.h>

namespace {

constexpr const char* kTunables = "GLIBC_TUNABLES";
constexpr const char* kHugePageHeap = "glibc.malloc.hugetlb";

// The program's own file by its real name: started through /proc/self/exe it would be
// listed as "exe", and tools that look for it by name would miss it.
std::string own_program()
{
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, size_t(n)) : std::string();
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
    if (getauxval(AT_SECURE))
        return;
    const char* found = std::getenv(kTunables);
    const std::optional<std::string> before = found ? std::optional<std::string>(found) : std::nullopt;
    const std::optional<std::string> wanted = huge_page_heap_tunables(found, kernel_thp_modes());
    const std::string program = own_program();
    if (!wanted || program.empty())
        return;
    ::setenv(kTunables, wanted->c_str(), 1);
    ::execv(program.c_str(), argv);
    if (before)
        ::setenv(kTunables, before->c_str(), 1);
    else
        ::unsetenv(kTunables);
}
