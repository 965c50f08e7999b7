#pragma once
// JsonArrayText: an array of numbers (or of such arrays) as the indented JSON text that
// QJsonDocument::toJson writes, byte for byte, built straight into UTF-8 without the
// document model: four spaces a level, a line feed after the opening bracket and after each
// element, the closing bracket at its opening line's indentation, and a line feed after the
// outermost one. A device row carries three such texts and is written once per uplink, where
// the document model cost more than the row itself.
// Numbers are written as json_value_text.h writes them.
#include <QByteArray>
#include <QtGlobal>
#include <QVarLengthArray>

class JsonArrayText {
public:
    JsonArrayText();

    void number(qint64 value);
    void number(double value);
    void beginArray();
    void endArray();

    // Closes the outermost array; the builder is spent afterwards.
    QByteArray finish();

private:
    void beforeElement();
    // Appends `before`, a line feed and the indentation of `levels`.
    void newLine(const char* before, int levels);
    // Appends `bytes` bytes to be written through the returned pointer.
    char* grow(int bytes);

    QByteArray out_;
    QVarLengthArray<bool, 8> empty_; // per open array: no element yet
};
