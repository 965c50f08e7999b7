#include "http_server.h"

#include <QTcpServer>
#include <QTcpSocket>

namespace tarvex::http {

HttpServer::HttpServer(const http_server_settings& limits, QObject* parent)
    : QObject(parent), tcp_(new QTcpServer(this)), limits_(limits)
{
    connect(tcp_, &QTcpServer::newConnection, this, &HttpServer::acceptPending);
}

HttpServer::~HttpServer() = default;

bool HttpServer::listen(const QHostAddress& address, quint16 port, RequestHandler handler)
{
    handler_ = std::make_shared<const RequestHandler>(std::move(handler));
    return tcp_->listen(address, port);
}

bool HttpServer::isListening() const
{
    return tcp_->isListening();
}

quint16 HttpServer::serverPort() const
{
    return tcp_->serverPort();
}

QString HttpServer::errorString() const
{
    return tcp_->errorString();
}

void HttpServer::close()
{
    tcp_->close();
}

void HttpServer::acceptPending()
{
    while (QTcpSocket* socket = tcp_->nextPendingConnection())
        new HttpConnection(socket, limits_, handler_, this); // owned by the server, deletes itself on disconnect
}

} // namespace tarvex::http
