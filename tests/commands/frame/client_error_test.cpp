// A failed command's answer names no path of the server: each absolute path is cut to its
// file's name, and the rest of the text, the failure's tags among it, stays as it was. Each
// failure is read as whose fault it is, with a text the client can read.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "client_error.h"
#include "commit_refused.h"
#include "commit_unknown.h"
#include "engine_access.h"
#include "exceptions.h"
#include "fair_pool.h"
#include "instance_rule.h"
#include "promise_errors.h"
#include "reply_room.h"
#include "request_refused.h"

// Checks how a failure turns into the text and kind a client gets, with tables of inputs and exact
// expected answers. The first test feeds plain texts to the path cutter, the second passes
// exceptions through text_of, and the last runs one exception after another through answer_to and
// text_of and demands the same text from both. Failures reach these functions as
// std::exception_ptr, made directly or through a clone and raise as when they cross threads. The
// expected texts are compared whole, so a reworded message needs its row changed too.
TEST(ClientError, EveryServerPathIsCutToItsFilesNameAndNothingElseChanges)
{
    // A slash starts a path only in some places: at the beginning, or after a quote, a bracket or
    // the end of a tag. The slash in "</query>", in "x/y" and in "3/4" is ordinary text and stays,
    // as does one standing between spaces. A path ends before the colon, quote, bracket or space
    // that follows it, so that character is kept: "(/d/e.db3)" becomes "(e.db3)".
    const struct {
        const char* name;
        const char* text;
        const char* answered;
    } cases[] = {
        {"a missing main file", "/srv/tarvex/data/tarvex.db3: unable to open database file (a database file missing "
                                "while the server runs is not created afresh)",
         "tarvex.db3: unable to open database file (a database file missing while the server runs is not created "
         "afresh)"},
        {"a file emptied", "/var/lib/t/messages.db3 holds no messages table: the file was emptied",
         "messages.db3 holds no messages table: the file was emptied"},
        {"a path in the engine's text", "<query>ATTACH DATABASE ? AS messages_db</query><drivertext>/tmp/ab/x.db3: "
                                        "disk I/O error</drivertext>",
         "<query>ATTACH DATABASE ? AS messages_db</query><drivertext>x.db3: disk I/O error</drivertext>"},
        {"two paths, quoted and bracketed", "cannot copy '/a/b/c.db3' to (/d/e.db3)", "cannot copy 'c.db3' to (e.db3)"},
        {"a file at the root", "/tarvex.db3: locked", "tarvex.db3: locked"},
        {"no path", "<query>DL_APP message id not exists: x/y</query><drivertext></drivertext>",
         "<query>DL_APP message id not exists: x/y</query><drivertext></drivertext>"},
        {"a slash alone and a ratio", "1 / 2 and 3/4", "1 / 2 and 3/4"},
        {"empty", "", ""},
    };
    // The row's name is printed with a mismatch, since the texts alone do not say which case
    // failed.
    for (const auto& c : cases)
        EXPECT_EQ(client_error::without_server_paths(QString::fromUtf8(c.text)), QString::fromUtf8(c.answered))
            << c.name;
}

TEST(ClientError, TheAnswerToAnErrorIsItsTextWithoutPaths)
{
    // This file name is followed by a colon, so "/srv/t/tarvex.db3: gone" loses just its "/srv/t/"
    // and the reason after the colon survives.
    const std::exception_ptr error = std::make_exception_ptr(std::runtime_error("/srv/t/tarvex.db3: gone"));
    EXPECT_EQ(client_error::text_of(error), "tarvex.db3: gone");
    // A text without a path comes through unchanged.
    EXPECT_EQ(client_error::text_of(std::make_exception_ptr(std::runtime_error("plain"))), "plain");
}

// Every failure a command can end in, read once for both APIs: whose fault it is and the
// client's text, which is never empty and carries no markup, statement or path.
TEST(ClientError, EachFailureIsReadAsItsKindWithAPlainText)
{
    using client_error::kind;
    // Covers both overrides an exception class needs to cross threads. QException's own clone and
    // raise yield a plain QException, so a class that lacks either one would lose its kind and
    // text here, and its row would fail.
    const auto carried = [](const QException& e) {
        // As a pool thread hands a failure on: its clone, raised where it is answered.
        const std::unique_ptr<QException> copy(e.clone());
        // raise throws, so the normal way out is the catch below. The exception_ptr taken there
        // keeps the thrown object alive after the clone is deleted with this scope.
        try {
            copy->raise();
        } catch (...) {
            return std::current_exception();
        }
        // Reached only if raise returns without throwing. The null pointer then marks the row as
        // broken, and the loop below stops on it.
        return std::exception_ptr();
    };
    // Rows that look alike differ in what the client may do next. A refused commit is unavailable,
    // and the same write can be sent again; an unconfirmed one is outcome_unknown, and its text
    // asks to read the data back first. When such a failure names a downlink, the id is added to
    // the text, because sending again under that id is refused if the first attempt was stored.
    const struct {
        const char* name;
        // A storage failure is built from a statement and a reason, and only the reason may reach
        // the client: "database is locked" becomes "Storage failed: database is locked", with the
        // SELECT left out. With an empty reason the text is just "Storage failed", without the
        // statement and without a dangling colon.
        std::exception_ptr error;
        kind expected;
        // For the thrown number 42 there is no what() to read, and the answer falls back to the
        // text of a bare std::exception. That text depends on the standard library, so the row
        // asks the library for it instead of spelling it out.
        QString text;
    } cases[] = {
        {"a refused field", std::make_exception_ptr(request_refused("\"limit\" must be a whole number")),
         kind::bad_request, "\"limit\" must be a whole number"},
        {"a refusal naming its item", std::make_exception_ptr(not_authorized("Not authorized: device 206766372")),
         kind::not_authorized, "Not authorized: device 206766372"},
        {"a refusal naming its item, carried across threads",
         carried(not_authorized("Not authorized: device 206766372")), kind::not_authorized,
         "Not authorized: device 206766372"},
        {"a refusal without a text", std::make_exception_ptr(not_authorized()), kind::not_authorized,
         "Not authorized"},
        {"no key stored", std::make_exception_ptr(no_api_key_in_db("k1, k2")), kind::not_authorized,
         "no api key(s) in db k1, k2"},
        {"no such device", std::make_exception_ptr(no_dev_in_db(12345)), kind::not_found, "no dev in db 12345"},
        {"no such station", carried(no_bs_in_db(7300)), kind::not_found, "no bs in db 7300"},
        {"no such downlink", carried(not_stored(QStringLiteral("DL_APP message id not exists: nope"))),
         kind::not_found, "DL_APP message id not exists: nope"},
        {"an id taken", carried(already_exists(QStringLiteral("DL_APP message id already exists: t1"))),
         kind::already_exists, "DL_APP message id already exists: t1"},
        {"another instance's device, carried across threads",
         carried(served_elsewhere(QStringLiteral("Device 11 is served by instance 1 of 2: send its commands there"))),
         kind::misdirected, "Device 11 is served by instance 1 of 2: send its commands there"},
        {"the time-out", std::make_exception_ptr(tarvex::promise_timeout_error()), kind::timed_out,
         "Task execution timeout"},
        {"no room to wait", std::make_exception_ptr(tarvex::no_room_to_wait("Too many commands waiting")),
         kind::unavailable, "Too many commands waiting"},
        {"no room for the reply", std::make_exception_ptr(reply_room_full("No room now")), kind::unavailable,
         "No room now"},
        {"no engine", carried(engine_unavailable()), kind::unavailable, "radio engine unavailable"},
        {"a write refused before anything of it was done", carried(commit_refused("database is locked")),
         kind::unavailable,
         "The write is not committed: storage refuses writes (database is locked); nothing of it was done or kept: "
         "send it again once storage takes writes"},
        {"a write whose commit storage did not confirm", carried(commit_unknown("disk I/O error")),
         kind::outcome_unknown,
         "The outcome of the write is not known: storage did not confirm its commit (disk I/O error); it may be "
         "stored or not: read it back before sending it again"},
        {"a downlink whose commit storage did not confirm",
         carried(commit_unknown("disk I/O error").naming(QStringLiteral("t-1"))), kind::outcome_unknown,
         "The outcome of the write is not known: storage did not confirm its commit (disk I/O error); it may be "
         "stored or not: read it back before sending it again; the downlink's id is \"t-1\": sent again under it, "
         "it is refused if it was stored"},
        {"a statement failed",
         carried(db_general_error(QStringLiteral("SELECT apikey FROM main.clients WHERE id=5"),
                                  QStringLiteral("database is locked"))),
         kind::server_fault, "Storage failed: database is locked"},
        {"a statement failed on a file",
         std::make_exception_ptr(db_general_error(QStringLiteral("ATTACH DATABASE ? AS messages_db"),
                                                  QStringLiteral("/tmp/ab/x.db3: disk I/O error"))),
         kind::server_fault, "Storage failed: x.db3: disk I/O error"},
        {"a statement failed without a reason",
         std::make_exception_ptr(db_general_error(QStringLiteral("can non initialize db updater"), QString())),
         kind::server_fault, "Storage failed"},
        {"a handler's own failure", std::make_exception_ptr(MessageException("plain failure")), kind::server_fault,
         "plain failure"},
        {"a failure without a text", std::make_exception_ptr(MessageException("")), kind::server_fault,
         "The command failed without a reason"},
        {"a standard error", std::make_exception_ptr(std::runtime_error("/srv/t/tarvex.db3: gone")),
         kind::server_fault, "tarvex.db3: gone"},
        {"no exception class", std::make_exception_ptr(42), kind::server_fault, std::exception().what()},
    };
    for (const auto& c : cases) {
        // A null pointer holds no failure to read. ASSERT leaves the whole test at this point, so
        // answer_to is not called with it and the later rows do not run.
        ASSERT_TRUE(c.error) << c.name;
        const client_error::answer a = client_error::answer_to(c.error);
        // Compared as numbers so that a mismatch prints readable values; they follow the order of
        // the enumerators in kind.
        EXPECT_EQ(int(a.kind), int(c.expected)) << c.name;
        EXPECT_EQ(a.text.toStdString(), c.text.toStdString()) << c.name;
        // Both functions must give one text for one failure. A change made to answer_to alone, or
        // to text_of alone, shows up here.
        EXPECT_EQ(client_error::text_of(c.error).toStdString(), c.text.toStdString())
            << c.name << ": the broker reads the same";
    }
}
