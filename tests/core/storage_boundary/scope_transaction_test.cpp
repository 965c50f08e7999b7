// The scoped transaction over a recording instance.
#include <gtest/gtest.h>

#include "fake_database.h"
#include "scope_transaction.h"

namespace {

using Calls = std::vector<std::string>;

} // namespace

TEST(ScopeTransaction, CommitsOnlyWhatWasCommitted)
{
    struct Case {
        const char* name;
        bool fail_begin;
        bool fail_commit;
        bool call_commit;
        bool throw_after;
        Calls calls;
        bool escaped;
    };
    const Case cases[] = {
        {"committed scope", false, false, true, false, {"begin", "commit"}, false},
        {"scope without commit is rolled back", false, false, false, false, {"begin", "rollback"}, false},
        {"exception after commit keeps it", false, false, true, true, {"begin", "commit"}, true},
        {"exception before commit rolls back", false, false, false, true, {"begin", "rollback"}, true},
        {"refused begin runs nothing", true, false, true, false, {"begin"}, true},
        {"failed commit is reported, never committed", false, true, true, false, {"begin", "commit", "rollback"}, true},
    };
    for (const Case& c : cases) {
        FakeDatabase db;
        db.fail_begin = c.fail_begin;
        db.fail_commit = c.fail_commit;
        bool escaped = false;
        try {
            ScopeTransaction t(db);
            if (c.call_commit) {
                t.Commit();
                EXPECT_TRUE(t.committed()) << c.name;
            }
            if (c.throw_after)
                throw std::runtime_error("later failure");
        } catch (const std::exception&) {
            escaped = true;
        }
        EXPECT_EQ(db.calls, c.calls) << c.name;
        EXPECT_EQ(escaped, c.escaped) << c.name;
    }
}
