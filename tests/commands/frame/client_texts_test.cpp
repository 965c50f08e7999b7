// The bounds of client-chosen texts: counted in UTF-8 bytes, whatever the characters; control
// characters refused in ids, keys and names only.
#include <gtest/gtest.h>

#include "client_texts.h"

using client_text::Form;

// Runs each sample text through two rules with the same bound of 8 bytes, one for names and one
// for free text, and compares the exact fault; an empty fault means the text is accepted. The
// second test checks the same rules for list elements, where the caller supplies the label that
// opens the message.
TEST(ClientTexts, BoundsAreUtf8BytesAndControlCharactersRefusedInNamesOnly)
{
    const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80"); // four bytes, two UTF-16 units
    const client_text::field_rule name{"n", 8, Form::name};
    const client_text::field_rule free{"f", 8, Form::free};
    struct Case {
        const char* label;
        QString text;
        QString name_fault;
        QString free_fault;
    };
    const QString tooLongN = "\"n\" is longer than 8 bytes", tooLongF = "\"f\" is longer than 8 bytes";
    const QString controlN = "\"n\" holds a control character";
    // The samples sit on both sides of the bound: four two-byte characters make 8 bytes and pass,
    // one more letter makes 9 and fails. Two smiles are also 8 bytes, though QString counts them
    // as 4 units.
    const Case cases[] = {
        {"empty", "", "", ""},
        {"8 ASCII", "abcdefgh", "", ""},
        {"9 ASCII", "abcdefghi", tooLongN, tooLongF},
        {"4 two-byte", QString(4, QChar(0xE9)), "", ""},
        {"4 two-byte and one", QString(4, QChar(0xE9)) + 'a', tooLongN, tooLongF},
        {"2 three-byte and 2", QString(2, QChar(0x20AC)) + "ab", "", ""},
        {"2 three-byte and 3", QString(2, QChar(0x20AC)) + "abc", tooLongN, tooLongF},
        {"2 four-byte", smile + smile, "", ""},
        {"2 four-byte and one", smile + smile + 'a', tooLongN, tooLongF},
        {"a zero", QString("a") + QChar(0), controlN, ""},
        {"a tab", "a\tb", controlN, ""},
        {"a carriage return and line feed", "a\r\nb", controlN, ""},
        {"U+001F", QString("a") + QChar(0x1F), controlN, ""},
        {"DEL and U+0080 are no control characters here", QString("a\x7F") + QChar(0x80), "", ""},
        {"too long wins over a control character", QString(9, QChar(1)), tooLongN, tooLongF},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(client_text::fault(name, c.text), c.name_fault) << c.label;
        EXPECT_EQ(client_text::fault(free, c.text), c.free_fault) << c.label;
    }
    // The third argument says where the field stands, and it goes between the field's name and the
    // fault.
    EXPECT_EQ(client_text::fault(name, "abcdefghi", "element 3 of \"l\""),
              "\"n\" in element 3 of \"l\" is longer than 8 bytes");
}

TEST(ClientTexts, AnElementIsNamedByItsPosition)
{
    EXPECT_EQ(client_text::fault_of("element 2 of \"l\"", 3, Form::name, "abcd"),
              "element 2 of \"l\" is longer than 3 bytes");
    EXPECT_EQ(client_text::fault_of("element 0 of \"l\"", 3, Form::name, "a\n"),
              "element 0 of \"l\" holds a control character");
    // The same text fails as a name and passes as free text, so the form alone decides about the
    // line feed.
    EXPECT_EQ(client_text::fault_of("element 0 of \"l\"", 3, Form::free, "a\n"), "");
}
