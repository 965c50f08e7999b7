// The benchmarked server: the HTTP server layer on one thread with one route, "/json", that
// answers the fixed JSON reply once the request has ended (as the HTTP API's routes do).
//   http_bench_server PORT [deferred]
// PORT 0 takes any free port; the port is printed on stdout. With "deferred" the reply is
// written one event-loop turn after the request's end, the way a promise continuation answers.
#include "http_request.h"
#include "http_response.h"
#include "http_server.h"

#include "bench_reply.h"

#include <QCoreApplication>
#include <cstdio>

using namespace tarvex::http;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const quint16 port = argc > 1 ? static_cast<quint16>(QByteArray(argv[1]).toUInt()) : 0;
    const bool deferred = argc > 2 && QByteArray(argv[2]) == "deferred";
    const QByteArray body(BENCH_JSON_BODY);

    http_server_settings limits;
    limits.max_connections_per_address = 100000; // every benchmark connection comes from 127.0.0.1
    HttpServer server(limits);
    const bool listening = server.listen(QHostAddress::LocalHost, port, [&](HttpRequest* request, HttpResponse* response) {
        const bool json = request->url().path() == QLatin1String("/json");
        QObject::connect(request, &HttpRequest::end, response, [response, json, deferred, &body] {
            auto reply = [response, json, &body] {
                if (!json) {
                    response->setStatusCode(404);
                    response->end("not found");
                    return;
                }
                response->addHeader("content-type", "application/json");
                response->end(body);
            };
            if (deferred)
                QMetaObject::invokeMethod(response, reply, Qt::QueuedConnection);
            else
                reply();
        });
    });
    if (!listening) {
        std::fprintf(stderr, "cannot listen: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    std::printf("%u\n", server.serverPort());
    std::fflush(stdout);
    return app.exec();
}
