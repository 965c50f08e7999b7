#pragma once
// JSON values written straight into UTF-8 as QJsonDocument::toJson writes them, byte for
// byte, for texts built once per uplink where Qt's document model costs more than the work
// around it. Only the common shapes are written here; anything else (a string with escapes
// or non-ASCII, a number Qt writes specially) is handed to Qt's own writer, so the bytes are
// Qt's in every case.
#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <QtGlobal>

// A double as Qt writes it: an integral value below 2^53 as an integer, a fraction in its
// shortest round-trip form, anything else through Qt.
void appendJsonNumber(QByteArray& out, double value);
// An integer as Qt writes it: its digits below 2^53, through a double beyond.
void appendJsonNumber(QByteArray& out, qint64 value);
// A quoted string.
void appendJsonString(QByteArray& out, const QString& value);
// Any value, compact.
void appendJsonValue(QByteArray& out, const QJsonValue& value);
