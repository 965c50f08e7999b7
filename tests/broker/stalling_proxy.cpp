#include "stalling_proxy.h"

#include <QTcpSocket>

namespace {
// Small enough that a stalled client blocks after a few megabytes (its own send buffer), not
// after the tens of megabytes a self-tuning receive buffer would take in.
constexpr int kReceiveBufferBytes = 64 * 1024;
constexpr int kLoginBytesKept = 4096;
} // namespace

struct StallingProxy::Pipe {
    QTcpSocket* in = nullptr;  // from the client; owned by the proxy
    QTcpSocket* out = nullptr; // to the broker; a child of `in`
    QByteArray login;          // the first bytes the client sent
    bool stalled = false;
    bool cut = false;
};

StallingProxy::StallingProxy(const QString& brokerUrl) : target_(brokerUrl)
{
    server_.listen(QHostAddress::LocalHost);
    connect(&server_, &QTcpServer::newConnection, this, &StallingProxy::accept);
}

StallingProxy::~StallingProxy()
{
    for (auto& p : pipes_)
        delete p->in;
}

QString StallingProxy::url() const
{
    QUrl u(target_);
    u.setPort(server_.serverPort());
    return u.toString();
}

void StallingProxy::accept()
{
    while (QTcpSocket* in = server_.nextPendingConnection()) {
        in->setParent(nullptr);
        in->setReadBufferSize(kReceiveBufferBytes);
        in->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, kReceiveBufferBytes);
        auto pipe = std::make_unique<Pipe>();
        pipe->in = in;
        pipe->out = new QTcpSocket(in);
        pipe->out->connectToHost(target_.host(), quint16(target_.port()));
        Pipe* p = pipe.get();
        pipes_.push_back(std::move(pipe));
        connect(in, &QTcpSocket::readyRead, this, [this, p] { forward(*p); });
        connect(p->out, &QTcpSocket::readyRead, in, [p] { p->in->write(p->out->readAll()); });
        connect(p->out, &QTcpSocket::connected, in, [this, p] { forward(*p); });
        connect(in, &QTcpSocket::disconnected, p->out, &QTcpSocket::disconnectFromHost);
        connect(p->out, &QTcpSocket::disconnected, in, &QTcpSocket::disconnectFromHost);
    }
}

void StallingProxy::forward(Pipe& p)
{
    if (p.stalled || p.cut || p.out->state() != QAbstractSocket::ConnectedState)
        return;
    const QByteArray data = p.in->readAll();
    if (p.login.size() < kLoginBytesKept)
        p.login += data.left(kLoginBytesKept - p.login.size());
    p.out->write(data);
}

std::vector<StallingProxy::Pipe*> StallingProxy::matching(const QByteArray& namePart)
{
    std::vector<Pipe*> found;
    for (auto& p : pipes_)
        if (!p->cut && p->login.contains(namePart))
            found.push_back(p.get());
    return found;
}

int StallingProxy::stall(const QByteArray& namePart)
{
    const std::vector<Pipe*> pipes = matching(namePart);
    for (Pipe* p : pipes)
        p->stalled = true;
    return int(pipes.size());
}

int StallingProxy::resume(const QByteArray& namePart)
{
    const std::vector<Pipe*> pipes = matching(namePart);
    for (Pipe* p : pipes) {
        p->stalled = false;
        forward(*p);
    }
    return int(pipes.size());
}

int StallingProxy::cut(const QByteArray& namePart)
{
    const std::vector<Pipe*> pipes = matching(namePart);
    for (Pipe* p : pipes) {
        p->cut = true;
        p->out->abort();
        p->in->abort();
    }
    return int(pipes.size());
}
