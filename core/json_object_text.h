#pragma once
// JsonObjectText: a flat JSON object as the compact text QJsonDocument::toJson writes for
// the same QJsonObject, byte for byte, without the document model: members in the order Qt
// keeps them (sorted by key), a later insert of a key replacing the earlier value. Built for
// the client feed, which serialises one object per uplink: the values are written into one
// buffer as they come and the members are put in order once, at the end.
#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <vector>

class JsonObjectText {
public:
    JsonObjectText();

    void insert(const QString& key, int value);
    void insert(const QString& key, qint64 value);
    void insert(const QString& key, bool value);
    void insert(const QString& key, const QString& value);
    void insert(const QString& key, const QJsonValue& value);
    // A value already written as compact JSON (an array or object of a reply).
    void insertWritten(const QString& key, const QByteArray& compact);

    QByteArray toJson() const;

private:
    struct Member {
        QString key;
        int begin; // the value's text in values_
        int end;
    };

    // Records the value text appended to values_ since `begin` under `key`.
    void written(const QString& key, int begin);

    std::vector<Member> members_;
    QByteArray values_;
};
