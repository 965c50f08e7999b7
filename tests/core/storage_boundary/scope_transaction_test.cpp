// The scoped transaction over a recording instance.
#include <gtest/gtest.h>

#include "fake_database.h"
#include "scope_transaction.h"

namespace {

using Calls = std::vector<std::string>;

} // namespace

TEST(ScopeTransaction, CommitsOnlyWhatWasCommitted)
{
    using State = CommitOutcome::State;
    struct Case {
        const char* name;
        bool fail_begin;
        bool fail_commit;
        bool call_commit;
        bool throw_after;
        Calls calls;
        // True when an exception reaches the test, whether from a refused begin or from
        // throw_after.
        bool escaped;
        State outcome; // of the commit, when called
    };
    // When begin is refused the constructor throws, so no object exists and no destructor runs:
    // the calls end at begin, without a rollback. In rows that do not call commit, the outcome is
    // a filler that is not read.
    const Case cases[] = {
        {"committed scope", false, false, true, false, {"begin", "commit"}, false, State::durable},
        {"scope without commit is rolled back", false, false, false, false, {"begin", "rollback"}, false, State::durable},
        {"exception after commit keeps it", false, false, true, true, {"begin", "commit"}, true, State::durable},
        {"exception before commit rolls back", false, false, false, true, {"begin", "rollback"}, true, State::durable},
        {"refused begin runs nothing", true, false, true, false, {"begin"}, true, State::durable},
        {"a failed commit says so, and nothing is rolled back after it", false, true, true, false, {"begin", "commit"},
         false, State::not_made},
    };
    for (const Case& c : cases) {
        FakeDatabase db;
        db.fail_begin = c.fail_begin;
        db.fail_commit = c.fail_commit;
        bool escaped = false;
        try {
            ScopeTransaction t(db);
            if (c.call_commit) {
                EXPECT_EQ(t.Commit().state, c.outcome) << c.name;
                // Expected to be true even in the row whose commit ends as not_made: it tells that
                // a commit was attempted, not that the data is durable.
                EXPECT_TRUE(t.committed()) << c.name;
            }
            if (c.throw_after)
                throw std::runtime_error("later failure");
        } catch (const std::exception&) {
            escaped = true;
        }
        // Checked after the try block, when the destructor has already recorded any rollback.
        EXPECT_EQ(db.calls, c.calls) << c.name;
        EXPECT_EQ(escaped, c.escaped) << c.name;
    }
}
