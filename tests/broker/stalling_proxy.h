#pragma once
// A TCP proxy in front of the test broker that can make one broker connection slow the way a
// busy broker or network does: `stall` stops reading what the client sends, so the client's
// socket fills and its writes block, while the broker's side keeps flowing; `resume` forwards
// it all; `cut` breaks the connection the way a failing network does. Connections are told
// apart by the name their client gives the broker (our clients put it in their login).
// Lives in the test's thread; it works while that thread processes events.
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QUrl>
#include <memory>
#include <vector>

class QTcpSocket;

class StallingProxy : public QObject {
public:
    explicit StallingProxy(const QString& brokerUrl);
    ~StallingProxy() override;

    // The broker URL with this proxy's port.
    QString url() const;

    // Stalls, resumes or cuts every open connection whose client login mentions `namePart`;
    // returns how many it touched.
    int stall(const QByteArray& namePart);
    int resume(const QByteArray& namePart);
    int cut(const QByteArray& namePart);

private:
    struct Pipe;
    void accept();
    void forward(Pipe& pipe);
    std::vector<Pipe*> matching(const QByteArray& namePart);

    QUrl target_;
    QTcpServer server_;
    std::vector<std::unique_ptr<Pipe>> pipes_;
};
