#pragma once
// How the instances of one network keep what they all hold in their engines as the shared file
// holds it: the stations' fields clients set (and which stations there are) and the client
// relations with the administrators' keys. The instance that committed such a write tells the
// others once it has answered it (shared_writes.h): it publishes a notice naming what changed on
// the main command API's exchange, under a routing key of the network's own, and every other
// instance, on a queue of its own bound to that key, reads what the notice names again from the
// file and takes it into its engine; nothing of it is stored again. Why a notice that names and
// not the change itself: the file is the one truth, committed before the notice leaves; and
// whoever may publish on the exchange can make an instance read a record again, and no more.
// A notice an instance misses (it was down, or the broker away) is made up at its next start,
// which reads everything.
//
// The notice: {"msg_type": "instance_changes", "instance_id": <its sender's number>,
// "stations": [ids], "relations": true}; a notice above kMaxNoticeBytes, or naming more than
// params::kMaxIdsPerList stations, is dropped with a Warning (its stations are re-read on the
// sender's next write of them, or at a start). Lives in the main thread; the commands tell it
// through its teller(), from any thread and for as long as they hold it.
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <memory>
#include <vector>

#include "settings_records.h"
#include "shard.h"
#include "shared_writes.h"

class EngineApi;
class rabbit_man_dl;
class rabbit_man_ul;

class instance_changes : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kMaxNoticeBytes = 1 << 20;

    // `api`: the main command API connection's settings (its URL, virtual host, exchange and
    // queue name); `door`: this instance's engine.
    instance_changes(const ampq_api_settings& api, Shard shard, std::shared_ptr<EngineApi> door,
                     QObject* parent = nullptr);
    ~instance_changes() override;

    // What the commands hold (command_services::other_instances): it hands this object the
    // notice of a committed write while this object lives, and nothing once it is gone.
    std::shared_ptr<shared_writes> teller() const;

    // The routing key of the notices of the network whose main API queue is `queue_name`.
    static QString routingKey(const QString& queue_name);
    const rabbit_man_ul& consumer() const { return *consumer_; }
    const rabbit_man_dl& publisher() const { return *publisher_; }

private:
    class notice_teller;

    void publish(const QByteArray& notice);
    void received(const QJsonObject& notice);
    // The stations read again from the file, on the pool, then taken by the engine.
    void readStationsAgain(std::vector<quint32> ids);

    const Shard shard_;
    const std::shared_ptr<EngineApi> door_;
    const QString key_;
    std::unique_ptr<rabbit_man_dl> publisher_;
    std::unique_ptr<rabbit_man_ul> consumer_;
    std::shared_ptr<notice_teller> teller_;
};
