// How long a new client waits for its reply while N other connections sit on the server with
// an unfinished request head (one byte each): the server layer on its own thread, the fixed
// JSON route, raw sockets on 127.0.0.1. N = 0 is the baseline; each iteration is one whole
// exchange on a fresh connection (connect, request, reply, close).
//   http_slow_clients_bench [--benchmark_filter=...]
#include "http_request.h"
#include "http_response.h"
#include "http_server.h"

#include "bench_reply.h"

#include <QThread>
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace tarvex::http;

namespace {

sockaddr_in loopback(quint16 port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return to;
}

// The server layer with the benchmark's route, on a thread of its own.
class ServerOnItsThread {
public:
    ServerOnItsThread()
    {
        http_server_settings limits;
        limits.max_connections_per_address = 1000000; // every connection comes from 127.0.0.1
        server_ = new HttpServer(limits);
        server_->listen(QHostAddress::LocalHost, 0, [](HttpRequest* request, HttpResponse* response) {
            QObject::connect(request, &HttpRequest::end, response, [response] {
                response->addHeader("content-type", "application/json");
                response->end(QByteArray(BENCH_JSON_BODY));
            });
        });
        port_ = server_->serverPort();
        server_->moveToThread(&thread_);
        QObject::connect(&thread_, &QThread::finished, server_, &QObject::deleteLater);
        thread_.start();
    }
    ~ServerOnItsThread()
    {
        thread_.quit();
        thread_.wait();
    }
    quint16 port() const { return port_; }

private:
    QThread thread_;
    HttpServer* server_;
    quint16 port_ = 0;
};

// One exchange on a fresh connection; false when it brought no whole reply.
bool oneRequest(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in to = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return false;
    }
    static const char request[] = "GET /json HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
    ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
    char buffer[4096];
    ssize_t total = 0;
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        total += n;
    ::close(fd);
    return total > 0;
}

void BM_NewClientWhileSlowClientsWait(benchmark::State& state)
{
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);

    ServerOnItsThread server;
    const int slowCount = int(state.range(0));
    std::vector<int> slow;
    const sockaddr_in to = loopback(server.port());
    for (int i = 0; i < slowCount; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            state.SkipWithError("cannot open the slow connections (open-file limit?)");
            return;
        }
        ::send(fd, "G", 1, MSG_NOSIGNAL);
        slow.push_back(fd);
    }
    for (auto _ : state) {
        if (!oneRequest(server.port())) {
            state.SkipWithError("no reply");
            break;
        }
    }
    for (int fd : slow)
        ::close(fd);
    state.counters["slow_connections"] = slowCount;
}
BENCHMARK(BM_NewClientWhileSlowClientsWait)->Arg(0)->Arg(100)->Arg(1100)->Arg(5000)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
