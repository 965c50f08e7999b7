/* Reference for the HTTP server benchmark: a minimal single-threaded HTTP/1.1 server in plain
 * C over the same parser (http-parser), one epoll loop, non-blocking sockets, keep-alive and
 * pipelining, answering every request with the same fixed JSON reply as the benchmarked route
 * (same headers, Date computed once a second). It does nothing else: no limits, no URL or
 * header handling, so it marks what the parser and the kernel allow on one thread.
 *   reference_server PORT   (0: any free port; the port is printed on stdout) */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <http_parser.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "bench_reply.h"

struct conn {
    int fd;
    http_parser parser;
    char* out;
    /* Bytes from out_sent up to out_len still wait to be sent; out_sent <= out_len <= out_cap
       holds throughout. */
    size_t out_len, out_cap, out_sent;
};

static char date_text[64];
/* No current time equals -1, so the first call always fills date_text. */
static time_t date_second = -1;

static void refresh_date(void)
{
    time_t now = time(NULL);
    if (now == date_second)
        return;
    date_second = now;
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(date_text, sizeof date_text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
}

static void append(struct conn* c, const char* data, size_t len)
{
    /* Grows to twice what is needed: a first 100 bytes allocate 200. A new connection has out NULL
       and out_cap 0, and realloc of NULL allocates. */
    if (c->out_len + len > c->out_cap) {
        c->out_cap = (c->out_len + len) * 2;
        c->out = realloc(c->out, c->out_cap);
    }
    memcpy(c->out + c->out_len, data, len);
    c->out_len += len;
}

/* The parser calls this once for each complete request inside http_parser_execute, so pipelined
   requests queue their replies in order and one flush_out sends them together. */
static int on_message_complete(http_parser* p)
{
    struct conn* c = p->data;
    char head[256];
    refresh_date();
    int n = snprintf(head, sizeof head,
                     "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nContent-Length: %zu\r\nDate: %s\r\n\r\n",
                     strlen(BENCH_JSON_BODY), date_text);
    /* append copies the bytes, so head may live on the stack. */
    append(c, head, (size_t)n);
    append(c, BENCH_JSON_BODY, strlen(BENCH_JSON_BODY));
    return 0;
}

/* Shared by all connections: filled in main before the loop, only read after that. */
static http_parser_settings settings;

/* Frees c, so the caller must not touch it afterwards. A descriptor is registered once and thus
   appears at most once in a batch of events, so no later event of that batch points to the freed
   memory. */
static void close_conn(int ep, struct conn* c)
{
    epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
    close(c->fd);
    free(c->out);
    free(c);
}

/* Returns 0 when the connection is to be closed. */
static int flush_out(struct conn* c)
{
    while (c->out_sent < c->out_len) {
        ssize_t n = send(c->fd, c->out + c->out_sent, c->out_len - c->out_sent, MSG_NOSIGNAL);
        /* A full socket buffer is no failure: the rest stays queued, and the next EPOLLOUT resumes
           at out_sent. */
        if (n < 0)
            return errno == EAGAIN ? 1 : 0;
        c->out_sent += (size_t)n;
    }
    /* Reset only when everything is out; the buffer itself is kept for the next replies. */
    c->out_len = c->out_sent = 0;
    return 1;
}

static int serve_input(struct conn* c)
{
    char buf[65536];
    /* Reads until EAGAIN, because an edge-triggered socket is not reported again for data that was
       left unread. */
    for (;;) {
        ssize_t n = recv(c->fd, buf, sizeof buf, 0);
        if (n == 0)
            return 0;
        if (n < 0)
            return errno == EAGAIN ? 1 : 0;
        size_t used = http_parser_execute(&c->parser, &settings, buf, (size_t)n);
        /* The parser also stops short of n without an error when a request asks for an upgrade;
           that closes the connection too. */
        if (c->parser.http_errno != HPE_OK || used != (size_t)n)
            return 0;
        if (!flush_out(c))
            return 0;
    }
}

int main(int argc, char** argv)
{
    int port = argc > 1 ? atoi(argv[1]) : 0;
    http_parser_settings_init(&settings);
    settings.on_message_complete = on_message_complete;

    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr = {0};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons((unsigned short)port);
    if (bind(lfd, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(lfd, 1024) != 0) {
        perror("listen");
        return 1;
    }
    /* With port 0 the kernel chose the port, so it is read back from the socket. */
    socklen_t len = sizeof addr;
    getsockname(lfd, (struct sockaddr*)&addr, &len);
    printf("%d\n", ntohs(addr.sin_port));
    /* Into a pipe stdout is block-buffered; without the flush the reader would wait for the port,
       as the loop below never ends. */
    fflush(stdout);

    int ep = epoll_create1(0);
    /* The NULL pointer marks the listener; every other registration carries its struct conn. */
    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = NULL};
    epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
    struct epoll_event events[256];
    for (;;) {
        /* On -1, as after a signal, the for loop runs zero times and the wait starts again. */
        int n = epoll_wait(ep, events, 256, -1);
        for (int i = 0; i < n; ++i) {
            struct conn* c = events[i].data.ptr;
            if (c == NULL) {
                int fd;
                while ((fd = accept4(lfd, NULL, NULL, SOCK_NONBLOCK)) >= 0) {
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    /* Zeroed memory gives the empty output buffer that append and flush_out rely
                       on. */
                    struct conn* nc = calloc(1, sizeof *nc);
                    nc->fd = fd;
                    http_parser_init(&nc->parser, HTTP_REQUEST);
                    nc->parser.data = nc;
                    /* Both directions are registered once and edge-triggered, so no later
                       epoll_ctl is needed to ask for writability. Input that arrived before this
                       call is still reported. */
                    struct epoll_event cev = {.events = EPOLLIN | EPOLLOUT | EPOLLET, .data.ptr = nc};
                    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &cev);
                }
                continue;
            }
            int alive = 1;
            if (events[i].events & (EPOLLERR | EPOLLHUP))
                alive = 0;
            /* Older replies go out before new input queues more. */
            if (alive && (events[i].events & EPOLLOUT))
                alive = flush_out(c);
            if (alive && (events[i].events & EPOLLIN))
                alive = serve_input(c);
            if (!alive)
                close_conn(ep, c);
        }
    }
}
