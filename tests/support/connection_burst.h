#pragma once
// Connections opened at once to a listener on 127.0.0.1 while its thread accepts none: the
// kernel takes into the listener's queue as many as its length allows and drops the opening
// packet of the others, whose clients send it again only a second later. Counted right after
// the burst from each client's TCP state, so no time passes for a retry.
#include <QtGlobal>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

class ConnectionBurst {
public:
    ConnectionBurst(quint16 port, int count)
    {
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            fds_.push_back(fd);
        }
    }
    ~ConnectionBurst()
    {
        for (int fd : fds_)
            ::close(fd);
    }
    ConnectionBurst(const ConnectionBurst&) = delete;
    ConnectionBurst& operator=(const ConnectionBurst&) = delete;

    // Those whose opening the listener's queue took.
    int established() const
    {
        int n = 0;
        for (int fd : fds_) {
            tcp_info info{};
            socklen_t length = sizeof info;
            if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state == TCP_ESTABLISHED)
                ++n;
        }
        return n;
    }

private:
    std::vector<int> fds_;
};
