// The placeholder of a downlink request, read once from the text it is carried in: its byte
// offset, whether it names the time or a key, and which device's key.
#include <gtest/gtest.h>

#include <optional>

#include "downlink_placeholder.h"

TEST(DownlinkPlaceholder, ReadFromItsText)
{
    struct Case {
        const char* name;
        const char* text;
        int offset;
        bool time;
        bool key;
        // Kept apart from the key flag, because a text can name a key and still give no readable
        // device, as "0,KEY" does.
        std::optional<quint32> key_device;
    };
    // The device must be plain digits up to the end of the text and fit 32 bits: 4294967295 is
    // read, 4294967296 gives no device, and in both cases the key still counts as named. The
    // offset is more lenient: blanks around it are skipped, a minus sign is kept, and a part that
    // is no number gives 0. TIME and KEY are found independently, so "0,TIMEKEY123" names both.
    const Case cases[] = {
        {"none", "", 0, false, false, std::nullopt},
        {"time", "3,TIME", 3, true, false, std::nullopt},
        {"time with a zone", "12,TIME|3600", 12, true, false, std::nullopt},
        {"key", "2,KEY123", 2, false, true, 123u},
        {"largest key device", "0,KEY4294967295", 0, false, true, 4294967295u},
        {"key device beyond 32 bits", "0,KEY4294967296", 0, false, true, std::nullopt},
        {"key without a device", "0,KEY", 0, false, true, std::nullopt},
        {"blank before the key device", "0,KEY 5", 0, false, true, std::nullopt},
        {"blank after the key device", "0,KEY5 ", 0, false, true, std::nullopt},
        {"signed key device", "0,KEY+5", 0, false, true, std::nullopt},
        {"letters after the key device", "0,KEY12a", 0, false, true, std::nullopt},
        {"time and key: both named", "0,TIMEKEY123", 0, true, true, 123u},
        {"lower case names nothing", "1,key1", 1, false, false, std::nullopt},
        {"other text", "2,ABC", 2, false, false, std::nullopt},
        {"blanks around the offset", " 7 ,TIME", 7, true, false, std::nullopt},
        {"negative offset", "-1,TIME", -1, true, false, std::nullopt},
        {"no number before the comma", "x,TIME", 0, true, false, std::nullopt},
        {"no comma", "TIME", 0, true, false, std::nullopt},
        {"a number alone", "5", 5, false, false, std::nullopt},
    };
    for (const Case& c : cases) {
        const downlink_placeholder p = downlink_placeholder::fromText(QString::fromLatin1(c.text));
        // The text is kept as it came, not rebuilt from the parsed parts: " 7 ,TIME" keeps its
        // blanks although its offset reads as 7.
        EXPECT_EQ(p.text(), QString::fromLatin1(c.text)) << c.name;
        // Emptiness is that of the text, not of its meaning: "5" names neither time nor key but is
        // not empty.
        EXPECT_EQ(p.isEmpty(), QByteArray(c.text).isEmpty()) << c.name;
        EXPECT_EQ(p.offset(), c.offset) << c.name;
        EXPECT_EQ(p.namesTime(), c.time) << c.name;
        EXPECT_EQ(p.namesKey(), c.key) << c.name;
        EXPECT_EQ(p.keyDevice(), c.key_device) << c.name;
    }
}

TEST(DownlinkPlaceholder, MadeFromOffsetAndBracketedText)
{
    // The constructor joins its two arguments with a comma, so 2 and KEY123 become "2,KEY123", and
    // the result equals the one parsed from that text.
    const downlink_placeholder key(2, QStringLiteral("KEY123"));
    EXPECT_EQ(key.text(), QStringLiteral("2,KEY123"));
    EXPECT_EQ(key, downlink_placeholder::fromText(QStringLiteral("2,KEY123")));
    EXPECT_EQ(key.keyDevice(), std::optional<quint32>(123u));
    EXPECT_NE(key, downlink_placeholder());
    EXPECT_TRUE(downlink_placeholder().isEmpty());
}
