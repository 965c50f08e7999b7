#pragma once
// Gathers the objects of one publication into messages that each fit the largest message the
// server publishes (core/message_size_limit.h): a batch closes at `most_per_message` objects or
// when the next object would push its envelope over the bound, and an object too large for any
// message on its own is left out, so one oversize row (stored before texts were bounded) costs
// only itself instead of every row that shares its message. Objects are measured, not written
// (core/json_written_size.h). One instance per publication, on one thread.
#include <QJsonArray>
#include <QJsonObject>
#include <functional>

namespace tarvex::broker {

class PublicationBatches {
public:
    using Publish = std::function<void(const QJsonArray& data)>;

    // `envelopeBytes`: the envelope's size with an empty data array.
    PublicationBatches(qint64 envelopeBytes, int mostPerMessage, Publish publish);

    // False when the object alone would pass the bound: it is left out and nothing is sent.
    bool add(const QJsonObject& object, qint64* objectBytes = nullptr);
    // Publishes what is gathered; with `evenEmpty`, an empty message when nothing was sent at all.
    void finish(bool evenEmpty);

private:
    void sendGathered();

    qint64 room_;
    int mostPerMessage_;
    Publish publish_;
    QJsonArray gathered_;
    qint64 gatheredBytes_ = 0; // of the array's members and the commas between them
    int sent_ = 0;
};

} // namespace tarvex::broker
