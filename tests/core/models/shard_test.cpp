// Which ids an instance owns, in each integer type the server reads ids in: unsigned ids by
// their plain remainder, signed ids by C++'s remainder (with the sign of the id), and a
// single instance owning everything.
#include <gtest/gtest.h>

#include <limits>

#include "shard.h"

namespace {

struct Case {
    const char* name;
    Shard shard;
    qint64 id;       // read in the row's type
    bool owned;
};

template <class Id>
void expectCases(const char* type, std::initializer_list<Case> cases)
{
    for (const Case& c : cases)
        EXPECT_EQ(c.shard.owns(static_cast<Id>(c.id)), c.owned) << type << ": " << c.name;
}

} // namespace

TEST(Shard, OneInstanceOwnsEveryId)
{
    for (const Shard s : {Shard{}, Shard{1, 0}, Shard{0, 0}, Shard{-3, 2}, Shard{1, 5}}) {
        EXPECT_TRUE(s.owns(quint32(7)));
        EXPECT_TRUE(s.owns(qint32(-7)));
        EXPECT_TRUE(s.owns(std::numeric_limits<qint64>::min()));
        EXPECT_TRUE(s.owns(std::numeric_limits<quint64>::max()));
    }
}

TEST(Shard, UnsignedIdsByTheirRemainder)
{
    const std::initializer_list<Case> cases = {
        {"0 on instance 0 of 3", {3, 0}, 0, true},
        {"7 on instance 1 of 3", {3, 1}, 7, true},
        {"7 not on instance 0 of 3", {3, 0}, 7, false},
        {"8 on instance 2 of 3", {3, 2}, 8, true},
        {"largest 32-bit id on instance 0 of 3", {3, 0}, 4294967295LL, true},
    };
    expectCases<quint32>("quint32", cases);
    expectCases<quint64>("quint64", cases);
    // A negative 32-bit value read unsigned is a large id: 2^32 - 1 leaves 0 modulo 3, 1 modulo 2.
    EXPECT_TRUE((Shard{3, 0}.owns(static_cast<quint32>(-1))));
    EXPECT_TRUE((Shard{2, 1}.owns(static_cast<quint32>(-1))));
    EXPECT_TRUE((Shard{2, 1}.owns(std::numeric_limits<quint64>::max())));
}

TEST(Shard, SignedIdsKeepTheSignOfTheId)
{
    const std::initializer_list<Case> cases = {
        {"7 on instance 1 of 3", {3, 1}, 7, true},
        {"7 not on instance 0 of 3", {3, 0}, 7, false},
        {"-7 leaves -1: no instance", {3, 2}, -7, false},
        {"-7 leaves -1: not instance 1 either", {3, 1}, -7, false},
        {"-6 leaves 0: instance 0", {3, 0}, -6, true},
        {"-6 not on instance 1", {3, 1}, -6, false},
        {"-1 of 2 leaves -1: no instance", {2, 1}, -1, false},
        {"0 on instance 0 of 2", {2, 0}, 0, true},
    };
    expectCases<qint32>("qint32", cases);
    expectCases<qint64>("qint64", cases);
    EXPECT_TRUE((Shard{2, 0}.owns(std::numeric_limits<qint32>::min())));
    EXPECT_FALSE((Shard{3, 1}.owns(std::numeric_limits<qint32>::min()))) << "-2147483648 leaves -2";
}

TEST(Shard, TheFirstInstanceKeepsTheStationRecords)
{
    EXPECT_TRUE((Shard{1, 0}.first()));
    EXPECT_TRUE((Shard{3, 0}.first()));
    EXPECT_FALSE((Shard{3, 2}.first()));
    EXPECT_TRUE((Shard{1, 4}.first())) << "the only instance, whatever its number";
}
