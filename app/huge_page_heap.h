#pragma once
// The process heap in transparent huge pages. A busy server keeps growing its heap with device
// state and uplink batches, and in 4 KiB pages each first touch of a page is a fault of its own
// (on a virtual machine a costly one); a 2 MiB page takes one fault for 512 of them. glibc
// marks its heaps for huge pages only when a tunable asks for it, and tunables are read from
// the environment at start-up alone: so the program starts itself once more, in the same
// process, with the tunable added.
#include <optional>
#include <string>

// The GLIBC_TUNABLES value to start with (the current one plus the huge-page heap), or nothing
// when a restart gains nothing: the value already says how the heap should be backed (the
// operator's choice stays), or the kernel backs every heap in huge pages or none
// (`thp_modes` is the kernel's list, the chosen mode in brackets: "always [madvise] never").
std::optional<std::string> huge_page_heap_tunables(const char* current, const std::string& thp_modes);

// Restarts the program with the huge-page heap when that gains something; returns when it does
// not, or when the restart fails (the program then runs on as it was started). The restart keeps
// the process, its command line and the name it was started by (a symbolic link's included); a
// program started by naming the dynamic loader is not restarted. Call it first in main, before
// any thread or any library state exists.
void restart_with_huge_page_heap(char* argv[]);
