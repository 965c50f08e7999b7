/*
 * Raises the process's soft limit on open descriptors to its hard limit, which needs no privilege,
 * and reports the figures before and after.
 */
#include "open_file_limit.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <sys/resource.h>

namespace {

// Unlimited, or a value above 2147483647, is reported as 2147483647; the raise itself works on the
// raw rlim_t values.
qint64 asNumber(rlim_t value)
{
    constexpr qint64 kUnlimited = std::numeric_limits<qint32>::max();
    return value == RLIM_INFINITY || value > rlim_t(kUnlimited) ? kUnlimited : qint64(value);
}

} // namespace

open_file_limit_raise raiseOpenFileLimit()
{
    open_file_limit_raise r;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        r.error = QString::fromLocal8Bit(std::strerror(errno));
        return r;
    }
    // Both start equal, so after stays right when nothing needs raising or setrlimit fails.
    r.before = r.after = asNumber(limit.rlim_cur);
    if (limit.rlim_cur == limit.rlim_max)
        return r;
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        r.error = QString::fromLocal8Bit(std::strerror(errno));
        return r;
    }
    r.after = asNumber(raised.rlim_cur);
    return r;
}

qint64 openFileLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024; // the usual default; getrlimit does not fail for this resource
    return asNumber(limit.rlim_cur);
}
