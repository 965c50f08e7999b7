#pragma once
// The spectrum benchmarks' fake base station: rabbitmq-c in a thread of its own, it takes the
// relay's "station_cmd.<station>" requests off a queue of its own and answers each at once with
// one frame of `samples` samples, counting the requests as the broker delivers them.
#include <QByteArray>
#include <QUrl>
#include <atomic>
#include <thread>

class FakeStation {
public:
    FakeStation(const QUrl& url, QByteArray exchange, QByteArray station, int samples);
    ~FakeStation();
    FakeStation(const FakeStation&) = delete;
    FakeStation& operator=(const FakeStation&) = delete;

    bool ready() const { return ready_; }
    std::atomic<qint64> requests{0};

private:
    void run();

    QUrl url_;
    QByteArray exchange_;
    QByteArray station_;
    int samples_;
    std::atomic<bool> stop_{false}, ready_{false};
    std::thread thread_;
};
