// The command threads' recent use of a client: light until it ran a good share of a thread
// lately, heavy until that use has faded, and forgotten once light again.
#include <gtest/gtest.h>

#include "recent_use.h"

using tarvex::recent_use;

TEST(RecentUse, AClientIsLightUntilItsUseOutweighsAQuarterOfAThread)
{
    struct Case {
        const char* name;
        qint64 ran_ms;
        qint64 looked_ms_later;
        bool light;
    };
    const Case cases[] = {
        {"never ran", 0, 0, true},
        {"a short command", 20, 0, true},
        {"just under the bound", 360, 0, true},
        {"a list of three seconds, just ended", 3000, 0, false},
        {"the same, four half-lives later", 3000, 4 * recent_use::kHalfLifeMs, true},
        {"the same, two half-lives later", 3000, 2 * recent_use::kHalfLifeMs, false},
    };
    for (const Case& c : cases) {
        recent_use use;
        use.ran("c", c.ran_ms, 1000);
        EXPECT_EQ(use.light("c", 1000 + c.looked_ms_later), c.light) << c.name;
        EXPECT_TRUE(use.light("other", 1000)) << c.name;
    }
}

TEST(RecentUse, UseAddsUpAsItFades)
{
    recent_use use;
    // A tenth of a thread for ten seconds stays light; all of it is heavy within a second.
    for (qint64 t = 0; t < 10000; t += 100)
        use.ran("tenth", 10, t);
    EXPECT_TRUE(use.light("tenth", 10000));
    for (qint64 t = 0; t < 1000; t += 100)
        use.ran("whole", 100, t);
    EXPECT_FALSE(use.light("whole", 1000));
}

TEST(RecentUse, OnlyHeavyClientsAreKept)
{
    recent_use use;
    for (int i = 0; i < 1000; ++i)
        use.ran(QString::number(i), 5, 0);
    use.ran("heavy", 5000, 0);
    use.ran("late", 0, recent_use::kHalfLifeMs);
    EXPECT_EQ(use.kept(), 1) << "light clients are looked over and forgotten";
}
