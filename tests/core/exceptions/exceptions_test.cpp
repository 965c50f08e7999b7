// Every member of the exception family must reach a waiting thread with the type and text
// that the callers catch on: the API layers store clone() in a pool thread and raise() it
// in the waiting one, exactly as Qt's futures do.
#include "exceptions.h"

#include <QFuture>
#include <QFutureInterface>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <typeindex>

namespace {

// A subclass that does not override clone()/raise().
class plain_subclass : public MessageException {
public:
    using MessageException::MessageException;
};

struct transport_case {
    const char* name;
    std::function<void()> thrower;
    std::string text_thrown;          // what() of the object as thrown
    std::type_index type_arriving;    // dynamic type after clone() + raise()
    std::string text_arriving;        // what() after clone() + raise()
};

// Throws in a worker thread, stores the exception in a future like Qt's concurrent runs do,
// and rethrows it here. Returns the arriving exception as a heap copy for inspection.
std::unique_ptr<QException> transport(const std::function<void()>& thrower)
{
    QFutureInterface<void> job;
    job.reportStarted();
    std::thread worker([&] {
        try {
            thrower();
        } catch (const QException& e) {
            job.reportException(e); // keeps e.clone()
        }
        job.reportFinished();
    });
    worker.join();
    try {
        QFuture<void> future = job.future();
        future.waitForFinished(); // raise() of the stored clone
    } catch (const QException& arriving) {
        return std::unique_ptr<QException>(arriving.clone());
    }
    return nullptr;
}

const std::vector<transport_case>& cases()
{
    static const std::vector<transport_case> table = {
        {"message_keeps_text", [] { throw MessageException(std::string("bad request")); },
         "bad request", typeid(MessageException), "bad request"},
        {"message_empty", [] { throw MessageException(); }, "", typeid(MessageException), ""},
        {"not_authorized_keeps_text",
         [] { throw not_authorized(std::string("Not authorized: device 206766372")); },
         "Not authorized: device 206766372", typeid(not_authorized), "Not authorized: device 206766372"},
        {"not_authorized_empty", [] { throw not_authorized(); }, "", typeid(not_authorized), ""},
        {"not_stored_keeps_text", [] { throw not_stored(QStringLiteral("DL_APP message id not exists: t")); },
         "DL_APP message id not exists: t", typeid(not_stored), "DL_APP message id not exists: t"},
        {"already_exists_keeps_text",
         [] { throw already_exists(QStringLiteral("DL_APP message id already exists: t")); },
         "DL_APP message id already exists: t", typeid(already_exists), "DL_APP message id already exists: t"},
        {"stop_application", [] { throw stop_application(); }, "", typeid(stop_application), ""},
        {"no_api_key_two_keys", [] { throw no_api_key_in_db(QStringLiteral("k1, k2")); },
         "no api key(s) in db k1, k2", typeid(no_api_key_in_db), "no api key(s) in db k1, k2"},
        {"no_dev_5", [] { throw no_dev_in_db(5); }, "no dev in db 5", typeid(no_dev_in_db),
         "no dev in db 5"},
        {"no_dev_negative", [] { throw no_dev_in_db(-7); }, "no dev in db -7",
         typeid(no_dev_in_db), "no dev in db -7"},
        {"no_bs_12", [] { throw no_bs_in_db(12); }, "no bs in db 12", typeid(no_bs_in_db),
         "no bs in db 12"},
        {"db_create_error_loses_text", [] { throw db_create_error(std::string("disk I/O error")); },
         "disk I/O error", typeid(db_create_error), ""},
        {"db_general_empty", [] { throw db_general_error(QString(), QString()); },
         "<query></query><drivertext></drivertext>", typeid(db_general_error),
         "<query></query><drivertext></drivertext>"},
        {"db_general_texts",
         [] { throw db_general_error(QStringLiteral("SELECT * FROM x"), QStringLiteral("no such table: x")); },
         "<query>SELECT * FROM x</query><drivertext>no such table: x</drivertext>",
         typeid(db_general_error),
         "<query>SELECT * FROM x</query><drivertext>no such table: x</drivertext>"},
        {"subclass_without_own_clone_arrives_as_base",
         [] { throw plain_subclass(std::string("method not found")); }, "method not found",
         typeid(MessageException), "method not found"},
    };
    return table;
}

} // namespace

TEST(ExceptionFamily, TextAsThrownAndAfterTransportAcrossThreads)
{
    for (const transport_case& c : cases()) {
        SCOPED_TRACE(c.name);
        try {
            c.thrower();
            ADD_FAILURE() << "nothing thrown";
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), c.text_thrown);
        }
        std::unique_ptr<QException> arrived = transport(c.thrower);
        ASSERT_TRUE(arrived);
        EXPECT_EQ(std::type_index(typeid(*arrived)), c.type_arriving);
        EXPECT_EQ(arrived->what(), c.text_arriving);
    }
}

TEST(ExceptionFamily, DataSurvivesTransport)
{
    auto dev = transport([] { throw no_dev_in_db(5); });
    ASSERT_TRUE(dynamic_cast<no_dev_in_db*>(dev.get()));
    EXPECT_EQ(dynamic_cast<no_dev_in_db&>(*dev).id(), 5);

    auto bs = transport([] { throw no_bs_in_db(-1); });
    ASSERT_TRUE(dynamic_cast<no_bs_in_db*>(bs.get()));
    EXPECT_EQ(dynamic_cast<no_bs_in_db&>(*bs).id(), -1);

    auto keys = transport([] { throw no_api_key_in_db(QStringLiteral("a, b")); });
    ASSERT_TRUE(dynamic_cast<no_api_key_in_db*>(keys.get()));
    EXPECT_EQ(dynamic_cast<no_api_key_in_db&>(*keys).keys(), QStringLiteral("a, b"));

    // The kind of the failure the storage plugin gave it tells storage's own conditions from
    // refused rows on the waiting side too.
    auto sql = transport(
        [] { throw db_general_error(QStringLiteral("Q"), QStringLiteral("D"), storage_failure::refused_rows); });
    auto* general = dynamic_cast<db_general_error*>(sql.get());
    ASSERT_TRUE(general);
    EXPECT_EQ(general->statement(), QStringLiteral("Q"));
    EXPECT_EQ(general->driver_text(), QStringLiteral("D"));
    EXPECT_EQ(general->kind(), storage_failure::refused_rows);
    EXPECT_EQ(general->what(), std::string("<query>Q</query><drivertext>D</drivertext>"));

    auto without = transport([] { throw db_general_error(QStringLiteral("Q"), QStringLiteral("D")); });
    ASSERT_TRUE(dynamic_cast<db_general_error*>(without.get()));
    EXPECT_EQ(dynamic_cast<db_general_error&>(*without).kind(), storage_failure::condition)
        << "no kind given: a condition of storage's own";
}

TEST(ExceptionFamily, CaughtByTheBaseTheCallersUse)
{
    // The APIs catch the refusals by type, everything else through std::exception;
    // db_general_error must not be mistaken for a MessageException.
    EXPECT_THROW(throw not_authorized(), MessageException);
    EXPECT_THROW(throw no_dev_in_db(1), MessageException);
    EXPECT_THROW(throw stop_application(), std::exception);
    try {
        throw db_general_error(QStringLiteral("Q"), QStringLiteral("D"));
    } catch (const MessageException&) {
        ADD_FAILURE() << "db_general_error caught as MessageException";
    } catch (const QException&) {
        SUCCEED();
    }
}
