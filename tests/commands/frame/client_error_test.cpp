// A failed command's answer names no path of the server: each absolute path is cut to its
// file's name, and the rest of the text, the failure's tags among it, stays as it was.
#include <gtest/gtest.h>

#include <stdexcept>

#include "client_error.h"

TEST(ClientError, EveryServerPathIsCutToItsFilesNameAndNothingElseChanges)
{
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
    for (const auto& c : cases)
        EXPECT_EQ(client_error::without_server_paths(QString::fromUtf8(c.text)), QString::fromUtf8(c.answered))
            << c.name;
}

TEST(ClientError, TheAnswerToAnErrorIsItsTextWithoutPaths)
{
    const std::exception_ptr error = std::make_exception_ptr(std::runtime_error("/srv/t/tarvex.db3: gone"));
    EXPECT_EQ(client_error::text_of(error), "tarvex.db3: gone");
    EXPECT_EQ(client_error::text_of(std::make_exception_ptr(std::runtime_error("plain"))), "plain");
}
