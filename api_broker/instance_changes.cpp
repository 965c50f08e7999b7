#include "instance_changes.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <mutex>
#include <utility>

#include "command_params.h"
#include "engine_api.h"
#include "exceptions.h"
#include "ibs_repository.h"
#include "idatabase.h"
#include "instance_rule.h"
#include "logger.h"
#include "pooled_connection.h"
#include "promise_errors.h"
#include "promise_pool.h"
#include "queued_call.h"
#include "rabbit_man_dl.h"
#include "rabbit_man_ul.h"

namespace {

const QString kMsgType = QStringLiteral("instance_changes");

// The notices' queue: the main API connection's broker, a queue of this instance's own (the
// consumer adds its suffix) bound to the notices' key alone, gone with the instance.
ampq_api_settings noticeQueue(const ampq_api_settings& api, const QString& key)
{
    ampq_api_settings s = api;
    s.queue_name = key;
    s.binds = {qMakePair(api.exchange, key)};
    s.durable = false;
    return s;
}

QList<client_model> everything()
{
    return {client_model{QStringLiteral("admin"), 1, client_model::admin}};
}

struct stations_read {
    QList<bs_model> stored;
    dev_list_t gone;
};

} // namespace

// The notice is made where the write was answered; the publisher is used in its own thread
// only, reached while it lives.
class instance_changes::notice_teller final : public shared_writes {
public:
    notice_teller(instance_changes* owner, Shard shard) : owner_(owner), shard_(shard) {}

    void committed(const model::command& cmd) override
    {
        const instance_rule::shared_change change = instance_rule::change_of(cmd.msg_type, cmd.data);
        if (change.empty())
            return;
        QJsonArray stations;
        for (quint32 id : change.stations)
            stations.append(qint64(id));
        QJsonObject notice{{QStringLiteral("msg_type"), kMsgType}, {QStringLiteral("instance_id"), shard_.index}};
        if (!stations.isEmpty())
            notice.insert(QStringLiteral("stations"), stations);
        if (change.relations)
            notice.insert(QStringLiteral("relations"), true);
        const QByteArray body = QJsonDocument(notice).toJson(QJsonDocument::Compact);
        std::lock_guard<std::mutex> lock(mutex_);
        // Dropped unrun should the owner go before it runs.
        if (instance_changes* owner = owner_)
            tarvex::post_queued(owner, [owner, body] { owner->publish(body); });
    }

    void forget()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        owner_ = nullptr;
    }

private:
    std::mutex mutex_;
    instance_changes* owner_; // under mutex_
    const Shard shard_;
};

instance_changes::instance_changes(const ampq_api_settings& api, Shard shard, std::shared_ptr<EngineApi> door,
                                   QObject* parent)
    : QObject(parent), shard_(shard), door_(std::move(door)), key_(routingKey(api.queue_name)),
      publisher_(std::make_unique<rabbit_man_dl>(api.login, api.exchange, api.vhost, nullptr, false,
                                                 QStringLiteral("instance changes"))),
      consumer_(std::make_unique<rabbit_man_ul>(noticeQueue(api, key_), shard.count, shard.index)),
      teller_(std::make_shared<notice_teller>(this, shard))
{
    consumer_->setMaxJsonBytes(kMaxNoticeBytes);
    connect(consumer_.get(), &rabbit_man_ul::msg_received, this, &instance_changes::received);
}

instance_changes::~instance_changes()
{
    teller_->forget();
}

std::shared_ptr<shared_writes> instance_changes::teller() const
{
    return teller_;
}

QString instance_changes::routingKey(const QString& queue_name)
{
    return queue_name + QStringLiteral(".instance_changes");
}

void instance_changes::publish(const QByteArray& notice)
{
    publisher_->publish_string(notice, key_.toUtf8());
}

void instance_changes::received(const QJsonObject& notice)
{
    if (notice.value(QStringLiteral("msg_type")).toString() != kMsgType)
        return;
    // Its own, read back through its queue: the engine holds it already.
    if (notice.value(QStringLiteral("instance_id")).toInt(-1) == shard_.index)
        return;
    const QJsonValue named = notice.value(QStringLiteral("stations"));
    if (named.isArray() && params::more_different_ids_than(named.toArray(), params::kMaxIdsPerList)) {
        log_operator(_logger(), WARNING) << "Instance changes: a notice naming more than " << params::kMaxIdsPerList
                                         << " stations dropped";
        return;
    }
    std::vector<quint32> stations;
    for (int id : params::id_list(notice, QStringLiteral("stations")))
        stations.push_back(quint32(id));
    if (!stations.empty())
        readStationsAgain(std::move(stations));
    if (notice.value(QStringLiteral("relations")).toBool()) {
        log_operator(_logger(), INFORM) << "Instance changes: client relations changed by another instance, read again";
        door_->reloadClientRelations();
    }
}

void instance_changes::readStationsAgain(std::vector<quint32> ids)
{
    const std::shared_ptr<EngineApi> door = door_;
    const int count = int(ids.size());
    tarvex::run_on_pool([ids = std::move(ids)] {
        const pooled_connection lease;
        const auto repository = lease.database()->CreateBSRepository(everything());
        stations_read read;
        for (quint32 id : ids) {
            try {
                read.stored.append(repository->GetStation(int(id)));
            } catch (const no_bs_in_db&) {
                read.gone.append(id);
            }
        }
        return read;
    })
        .then([door, count](const stations_read& read) {
            log_operator(_logger(), INFORM) << "Instance changes: " << count
                                            << " station(s) changed by another instance, read again";
            door->takeStoredStations(read.stored, read.gone);
        })
        .fail_any([count](const std::exception_ptr& e) {
            // The stations stay as this engine holds them until the next change of them or a start.
            log_operator(_logger(), WARNING) << "Instance changes: " << count
                                             << " station(s) another instance changed not read again: "
                                             << QString::fromStdString(tarvex::exception_text(e));
        });
}
