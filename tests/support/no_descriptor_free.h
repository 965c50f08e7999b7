#pragma once
// For its lifetime, this process may open no further descriptor: every number below a lowered
// soft open-file limit is taken (by /dev/null), so the next open, socket or accept fails with
// EMFILE, on any thread. What was open before stays usable.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace testenv {

class NoDescriptorFree {
public:
    NoDescriptorFree()
    {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = kLimit;
        for (;;) { // the numbers still free below the lowered limit
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                break;
            if (rlim_t(fd) >= kLimit) {
                ::close(fd);
                break;
            }
            taken_.push_back(fd);
        }
        ::setrlimit(RLIMIT_NOFILE, &low);
    }
    ~NoDescriptorFree()
    {
        for (int fd : taken_)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    NoDescriptorFree(const NoDescriptorFree&) = delete;
    NoDescriptorFree& operator=(const NoDescriptorFree&) = delete;

private:
    static constexpr rlim_t kLimit = 64;
    rlimit saved_{};
    std::vector<int> taken_;
};

} // namespace testenv
