// The payload text of the downlink commands and the guest-queue names and bindings.
#include <gtest/gtest.h>

#include "downlink_payload.h"
#include "guest_queue_request.h"

// The bytes come from the hex digits left once a closed "[...]" is cut out, and the placeholder
// reads as its byte offset and its name. In "0102[KEY123]0A" the bracket stands at character 4, so
// the offset is 2. In "01[TIME" nothing is cut and the digits 0, 1 and E remain; paired from the
// end they give 00 1e.
TEST(DownlinkPayload, TextsToBytesAndPlaceholders)
{
    struct Case {
        const char* text;
        const char* bytes_hex;
        const char* placeholder;
        // 0 when the name is not KEY followed by a whole decimal number that fits in 32 bits.
        quint32 key_device;
    };
    const Case cases[] = {
        {"0102[KEY123]0A", "01020a", "2,KEY123", 123},
        {"01[TIME", "001e", "1,TIME", 0},          // no "]": nothing cut, the E of TIME is a digit
        {"[TIME]", "", "0,TIME", 0},               // only a placeholder: no bytes
        {"a1b2c3", "a1b2c3", "", 0},
        {"", "", "", 0},
        {"abc", "0abc", "", 0},                    // digits paired from the end
        {"01 02-03", "010203", "", 0},             // other characters skipped
        {"]01[KEY5", "01e5", "1,KEY5", 5},         // the "]" before the "[" cuts nothing
        {"0102[KEY12a]", "0102", "2,KEY12a", 0},   // not wholly a number
        {"0102[KEY 12]", "0102", "2,KEY 12", 0},
        {"0102[KEY]", "0102", "2,KEY", 0},
        {"0102[KEY99999999999]", "0102", "2,KEY99999999999", 0}, // beyond 32 bits
        {"010203[TIME]04", "01020304", "3,TIME", 0},
        {"0[TIME]1", "01", "0,TIME", 0},           // odd offset: half, rounded down
    };
    for (const Case& c : cases) {
        const downlink_payload p{QString::fromLatin1(c.text)};
        EXPECT_EQ(p.bytes().toHex(), QByteArray(c.bytes_hex)) << c.text;
        EXPECT_EQ(p.placeholder().text(), QString::fromLatin1(c.placeholder)) << c.text;
        EXPECT_EQ(p.key_device(), c.key_device) << c.text;
    }
}

TEST(DownlinkPayload, KeyWrittenInPlaceOfThePlaceholder)
{
    EXPECT_EQ(downlink_payload(QStringLiteral("0102[KEY123]0A")).text_with("AABB"), QByteArray("0102AABB0A"));
    // With no closing bracket there is nothing to replace, so the key goes in where the "[" stands
    // and the rest of the text follows unchanged.
    EXPECT_EQ(downlink_payload(QStringLiteral("01[KEY5")).text_with("AABB"), QByteArray("01AABB[KEY5"));
    EXPECT_EQ(downlink_payload(QStringLiteral("0102")).text_with("AABB"), QByteArray("0102"));
    EXPECT_TRUE(downlink_payload(QStringLiteral("[KEY1]")).names_key());
    // The name is matched with its case.
    EXPECT_FALSE(downlink_payload(QStringLiteral("[key1]")).names_key());
}

// The queue is named after the first key alone, with the suffix appended as given, its dot
// included. Each key gives one routing key, key.bind. With the wildcard a single "*." binding
// replaces them all; in a topic binding "*" stands for exactly one word and "#" for any number,
// none included.
TEST(GuestQueueRequest, NamesAndBindings)
{
    struct Case {
        const char* name;
        QStringList keys;
        bool wildcard;
        const char* suffix;
        const char* bind;
        const char* queue;
        QStringList routing_keys;
    };
    const Case cases[] = {
        {"one key", {"k1"}, false, "", "#", "guest.k1", {"k1.#"}},
        {"two keys and a name", {"k1", "k2"}, false, ".inbox", "ul.#", "guest.k1.inbox", {"k1.ul.#", "k2.ul.#"}},
        {"an administrator among them", {"k1", "adm"}, true, "", "#", "guest.k1", {"*.#"}},
        {"an empty bind", {"k1"}, false, "", "", "guest.k1", {"k1."}},
    };
    for (const Case& c : cases) {
        guest_queue_request r;
        r.keys = c.keys;
        r.wildcard = c.wildcard;
        r.suffix = QString::fromLatin1(c.suffix);
        r.bind = QString::fromLatin1(c.bind);
        EXPECT_EQ(r.queue_name(), QString::fromLatin1(c.queue)) << c.name;
        EXPECT_EQ(r.routing_keys(), c.routing_keys) << c.name;
    }
}
