// Every registered model and payload crosses threads through a queued connection declared
// by name, and the containers can be walked inside a QVariant.
#include "bs_model.h"
#include "dlapp_model.h"
#include "meta_types.h"
#include "save_set.h"
#include "signal_payloads.h"
#include "test_env.h"
#include "ultr.h"
#include "ultr_model.h"
#include "vantri_dev_model.h"

#include <QAssociativeIterable>
#include <QMetaType>
#include <QObject>
#include <QSequentialIterable>
#include <QThread>
#include <QVariant>
#include <gtest/gtest.h>

#include <atomic>

// One signal for each of the thirteen registered types. The parameter types are spelled exactly as
// registered, because SIGNAL() turns them into text and the queued call looks them up by that
// text.
class PayloadSender : public QObject {
    Q_OBJECT
signals:
    void send_bs_model(bs_model);
    void send_ultr(ultr);
    void send_ultr_model(ultr_model);
    void send_dlapp_model(dlapp_model);
    void send_vantri_dev_model(vantri_dev_model);
    void send_ultr_models(QList<ultr_model>);
    void send_entry_types(QList<EntryType>);
    void send_dev_params(dev_params_t);
    void send_bs_params(bs_params_t);
    void send_dev_clients(dev_clients_t);
    void send_dev_list(dev_list_t);
    void send_dl_status_update(dl_status_update_t);
    void send_save_set(SaveSet);
};

// Each slot reduces its payload to a short text with a value from inside it, so the test sees that
// the content arrived and not merely that a call was made. Missing entries are read with value(),
// which gives a default instead of failing, so a payload that lost its content shows up as a wrong
// text.
class PayloadReceiver : public QObject {
    Q_OBJECT
public:
    // Atomic because the test thread polls it while the worker thread is still counting.
    std::atomic<int> received{0};
    std::atomic<bool> wrongThread{false};
    QStringList checks;  // what arrived, written in the receiver's thread only

private:
    // The text is appended before the counter goes up, so once the count is complete the list is
    // complete too. After moveToThread(), thread() is the worker, and a slot run directly in the
    // sender's thread would be noticed here.
    void arrived(const QString& what)
    {
        if (QThread::currentThread() != thread())
            wrongThread = true;
        checks << what;
        ++received;
    }

public slots:
    // The test sets only the station number, so the time zone in the expected text is the default
    // of bs_model.
    void take_bs_model(bs_model b) { arrived(QStringLiteral("bs_model %1 %2").arg(b.bs_id).arg(b.timezone)); }
    void take_ultr(ultr u) { arrived(QStringLiteral("ultr %1").arg(u.get_model().modem_id)); }
    void take_ultr_model(ultr_model u) { arrived(QStringLiteral("ultr_model %1").arg(QString(u.payload.toHex()))); }
    void take_dlapp_model(dlapp_model d) { arrived(QStringLiteral("dlapp_model %1").arg(d.tag_id)); }
    void take_vantri_dev_model(vantri_dev_model m)
    {
        arrived(QStringLiteral("vantri_dev_model %1 %2").arg(m.modem_id).arg(m.bs_data.value(3).rating));
    }
    void take_ultr_models(QList<ultr_model> l) { arrived(QStringLiteral("QList<ultr_model> %1").arg(l.size())); }
    // Reads the second element, so the list must arrive with its order intact.
    void take_entry_types(QList<EntryType> l)
    {
        arrived(QStringLiteral("QList<EntryType> %1").arg(static_cast<int>(l.value(1))));
    }
    void take_dev_params(dev_params_t p) { arrived(QStringLiteral("dev_params_t %1").arg(p.value(9).modem_id)); }
    void take_bs_params(bs_params_t p) { arrived(QStringLiteral("bs_params_t %1").arg(p.value(4).bs_id)); }
    // Counts the devices in the second half of the pair stored under the key.
    void take_dev_clients(dev_clients_t c)
    {
        arrived(QStringLiteral("dev_clients_t %1").arg(c.value(QStringLiteral("k")).second.size()));
    }
    void take_dev_list(dev_list_t l) { arrived(QStringLiteral("dev_list_t %1").arg(l.size())); }
    void take_dl_status_update(dl_status_update_t l)
    {
        arrived(QStringLiteral("dl_status_update_t %1").arg(l.value(0).second.modem_id));
    }
    // Three sizes and one value from the map, so that each of the four containers is seen to
    // arrive.
    void take_save_set(SaveSet s)
    {
        arrived(QStringLiteral("SaveSet %1 %2 %3 %4")
                    .arg(s.messages.size())
                    .arg(s.dl_statuses.size())
                    .arg(s.station_statuses.size())
                    .arg(s.devices.value(9).modem_id));
    }
};

// Declared first in this binary, before anything calls register_meta_types(): the station
// and uplink records are known by name from start-up on (static initialisation).
TEST(MetaTypes, StationAndUplinkRegisterThemselvesAtStartUp)
{
    // Look the names up before anything here could register them.
    const int ultrByName = QMetaType::type("ultr");
    const int bsModelByName = QMetaType::type("bs_model");
    // QMetaType::type() answers UnknownType for a name nobody has registered.
    EXPECT_NE(ultrByName, QMetaType::UnknownType);
    EXPECT_NE(bsModelByName, QMetaType::UnknownType);
    // qMetaTypeId() registers the type itself if that has not happened yet, so it may come only
    // after the lookups by name; called earlier, it could make them succeed by itself.
    EXPECT_EQ(ultrByName, qMetaTypeId<ultr>());
    EXPECT_EQ(bsModelByName, qMetaTypeId<bs_model>());
}

TEST(MetaTypes, EveryNameIsRegisteredExactly)
{
    tarvex::register_meta_types();
    tarvex::register_meta_types();  // idempotent
    for (const QString& name : tarvex::registered_meta_type_names()) {
        SCOPED_TRACE(name.toStdString());
        // The array returned by toLatin1() is a temporary that lives until the end of this
        // statement, long enough for the lookup.
        EXPECT_NE(QMetaType::type(name.toLatin1().constData()), QMetaType::UnknownType);
    }
    // Being known is not enough: the name must lead to the same id as the C++ type, or a queued
    // call would copy its argument as something else.
    EXPECT_EQ(QMetaType::type("dev_params_t"), qMetaTypeId<dev_params_t>());
    EXPECT_EQ(QMetaType::type("dl_status_update_t"), qMetaTypeId<dl_status_update_t>());
    EXPECT_EQ(QMetaType::type("SaveSet"), qMetaTypeId<SaveSet>());
    // Has to grow together with the signals, slots and connections of this test file when a type
    // is added.
    EXPECT_EQ(tarvex::registered_meta_type_names().size(), 13);
}

TEST(MetaTypes, EveryPayloadCrossesAQueuedConnectionByName)
{
    // Registration comes before the connections, because a queued connection by signature text is
    // refused when an argument type is unknown.
    tarvex::register_meta_types();

    // The worker starts once everything is posted: Qt copies queued arguments under its own
    // lock, which the race checker does not see, and the thread's start orders those copies
    // before the slots read them.
    QThread worker;
    PayloadSender sender;
    PayloadReceiver receiver;
    // From here on queued calls to the receiver wait for the event loop of the worker, while the
    // sender stays in the test's thread.
    receiver.moveToThread(&worker);

    // Connections by signature text: the queued call finds each type by its declared name.
    const char* pairs[][2] = {
        {SIGNAL(send_bs_model(bs_model)), SLOT(take_bs_model(bs_model))},
        {SIGNAL(send_ultr(ultr)), SLOT(take_ultr(ultr))},
        {SIGNAL(send_ultr_model(ultr_model)), SLOT(take_ultr_model(ultr_model))},
        {SIGNAL(send_dlapp_model(dlapp_model)), SLOT(take_dlapp_model(dlapp_model))},
        {SIGNAL(send_vantri_dev_model(vantri_dev_model)), SLOT(take_vantri_dev_model(vantri_dev_model))},
        {SIGNAL(send_ultr_models(QList<ultr_model>)), SLOT(take_ultr_models(QList<ultr_model>))},
        {SIGNAL(send_entry_types(QList<EntryType>)), SLOT(take_entry_types(QList<EntryType>))},
        {SIGNAL(send_dev_params(dev_params_t)), SLOT(take_dev_params(dev_params_t))},
        {SIGNAL(send_bs_params(bs_params_t)), SLOT(take_bs_params(bs_params_t))},
        {SIGNAL(send_dev_clients(dev_clients_t)), SLOT(take_dev_clients(dev_clients_t))},
        {SIGNAL(send_dev_list(dev_list_t)), SLOT(take_dev_list(dev_list_t))},
        {SIGNAL(send_dl_status_update(dl_status_update_t)), SLOT(take_dl_status_update(dl_status_update_t))},
        {SIGNAL(send_save_set(SaveSet)), SLOT(take_save_set(SaveSet))},
    };
    // Text signatures are checked only at run time. Stopping at the first refused connection names
    // the pair at fault instead of leaving the wait below to run out.
    for (const auto& p : pairs)
        ASSERT_TRUE(QObject::connect(&sender, p[0], &receiver, p[1], Qt::QueuedConnection)) << p[0];

    // The records carry different numbers, 4, 11 and 9, so a mix-up between them would show in the
    // texts.
    bs_model station;
    station.bs_id = 4;
    ultr_model record;
    record.modem_id = 11;
    record.payload = QByteArray::fromHex("beef");
    dlapp_model downlink;
    downlink.tag_id = QStringLiteral("tag-1");
    vantri_dev_model dev;
    dev.modem_id = 9;
    // Indexing creates the entry for station 3, which the slot reads back as 250.
    dev.bs_data[3].rating = 250;

    // Queued calls from one thread to one receiver arrive in the order they were posted, so the
    // order of these emits is the order of the expected texts below.
    emit sender.send_bs_model(station);
    emit sender.send_ultr(ultr(record));
    emit sender.send_ultr_model(record);
    emit sender.send_dlapp_model(downlink);
    emit sender.send_vantri_dev_model(dev);
    emit sender.send_ultr_models({record, record});
    // INFO is the second element, the one the slot reports; it arrives as 20.
    emit sender.send_entry_types({EntryType::UL_Uniq, EntryType::INFO});
    emit sender.send_dev_params({{9, dev}});
    emit sender.send_bs_params({{4, station}});
    emit sender.send_dev_clients({{QStringLiteral("k"), {client_model::user, {1, 2, 3}}}});
    emit sender.send_dev_list({1, 2});
    emit sender.send_dl_status_update({qMakePair(downlink, dev)});
    // The three lists get different lengths, 2, 1 and 3, so swapped members would be caught.
    SaveSet set;
    set.messages = {ultr(record), ultr(record)};
    set.dl_statuses = {qMakePair(downlink, dev)};
    set.station_statuses = {station, station, station};
    set.devices = {{9, dev}};
    emit sender.send_save_set(set);
    worker.start();

    const bool all = testenv::waitUntil([&] { return receiver.received.load() == 13; }, 10000);
    // The thread is ended before any assertion can leave the test: a QThread destroyed while
    // running aborts the program. After wait() the list of texts can also be read here, as no slot
    // runs any more.
    worker.quit();
    worker.wait();
    ASSERT_TRUE(all) << receiver.received.load();
    EXPECT_FALSE(receiver.wrongThread.load());
    EXPECT_EQ(receiver.checks,
              (QStringList{QStringLiteral("bs_model 4 Europe/Moscow"), QStringLiteral("ultr 11"),
                           QStringLiteral("ultr_model beef"), QStringLiteral("dlapp_model tag-1"),
                           QStringLiteral("vantri_dev_model 9 250"), QStringLiteral("QList<ultr_model> 2"),
                           QStringLiteral("QList<EntryType> 20"), QStringLiteral("dev_params_t 9"),
                           QStringLiteral("bs_params_t 4"), QStringLiteral("dev_clients_t 3"),
                           QStringLiteral("dev_list_t 2"), QStringLiteral("dl_status_update_t 9"),
                           QStringLiteral("SaveSet 2 1 3 9")}));
}

TEST(MetaTypes, InvocationByNameCarriesAPayload)
{
    tarvex::register_meta_types();
    QThread worker;
    PayloadReceiver receiver;
    receiver.moveToThread(&worker);
    // Slot and argument type are both found by name at run time, and a mismatch makes the call
    // return false. The parentheses around the braces keep the commas of the list from being taken
    // as further macro arguments.
    ASSERT_TRUE(QMetaObject::invokeMethod(&receiver, "take_dev_list", Qt::QueuedConnection,
                                          Q_ARG(dev_list_t, dev_list_t({5, 6, 7}))));
    worker.start(); // after the post: see EveryPayloadCrossesAQueuedConnectionByName
    const bool done = testenv::waitUntil([&] { return receiver.received.load() == 1; });
    worker.quit();
    worker.wait();
    ASSERT_TRUE(done);
    EXPECT_EQ(receiver.checks, QStringList{QStringLiteral("dev_list_t 3")});
}

TEST(MetaTypes, ContainersCanBeWalkedInsideAVariant)
{
    tarvex::register_meta_types();

    const dev_list_t ids{3, 4};
    const QVariant list = QVariant::fromValue(ids);
    // A variant converts to a list only if its content can be walked, so this holds before the
    // loop relies on it.
    ASSERT_TRUE(list.canConvert<QVariantList>());
    QList<quint32> walked;
    // The iterable refers to the container inside the variant, so the variant has to outlive the
    // loop.
    for (const QVariant& v : list.value<QSequentialIterable>())
        walked << v.value<quint32>();
    EXPECT_EQ(walked, ids);

    vantri_dev_model dev;
    dev.modem_id = 42;
    const QVariant map = QVariant::fromValue(dev_params_t{{42, dev}});
    // Asks for the registered converter directly, by type ids, and stops if there is none, since
    // the walk below depends on it.
    ASSERT_TRUE(QMetaType::hasRegisteredConverterFunction(
        qMetaTypeId<dev_params_t>(), qMetaTypeId<QtMetaTypePrivate::QAssociativeIterableImpl>()));
    const QAssociativeIterable it = map.value<QAssociativeIterable>();
    ASSERT_EQ(it.size(), 1);
    // The key is wrapped as quint32, the key type of the map, and the record comes back inside a
    // variant of its own.
    EXPECT_EQ(it.value(QVariant::fromValue<quint32>(42)).value<vantri_dev_model>().modem_id, 42u);

    const dev_clients_t relations{{QStringLiteral("k"), {client_model::admin, {8}}}};
    const QVariant rel = QVariant::fromValue(relations);
    // Two levels deep: the value found in the map is itself a variant that holds a pair.
    const QVariant pair = rel.value<QAssociativeIterable>().value(QStringLiteral("k"));
    using RolePair = QPair<client_model::Role, QList<quint32>>;
    // The pair needs a converter of its own before generic code can take it apart inside a
    // variant; the one for the map does not cover it.
    EXPECT_TRUE(QMetaType::hasRegisteredConverterFunction(
        qMetaTypeId<RolePair>(), qMetaTypeId<QtMetaTypePrivate::QPairVariantInterfaceImpl>()));
    const RolePair parts = pair.value<RolePair>();
    EXPECT_EQ(parts.first, client_model::admin);
    EXPECT_EQ(parts.second, QList<quint32>{8});
    // For the list of pairs only the registration is checked; it is not walked here.
    EXPECT_TRUE(QMetaType::hasRegisteredConverterFunction(
        qMetaTypeId<dl_status_update_t>(), qMetaTypeId<QtMetaTypePrivate::QSequentialIterableImpl>()));
}

#include "meta_types_test.moc"
