#pragma once
// Where one device stands with storage: whether its stored parameters were asked for and
// not answered yet, how many questions are open, whether storage answered that it does not
// know the device, and when each last happened.
//
// Invariants: an answer closes every open question; the times start at the epoch, so a
// device never asked counts as asked long ago.
#include <QDateTime>

class DeviceStorageState {
public:
    DeviceStorageState()
        : asked_at(QDateTime::fromMSecsSinceEpoch(0, Qt::UTC)), answered_at(QDateTime::fromMSecsSinceEpoch(0, Qt::UTC))
    {
    }

    void asked(const QDateTime& now)
    {
        waiting = true;
        asked_at = now;
        ++unanswered;
    }

    void answered(bool unknown_to_storage, const QDateTime& now)
    {
        not_in_db = unknown_to_storage;
        waiting = false;
        unanswered = 0;
        answered_at = now;
    }

    bool waitingForAnswer() const { return waiting; }
    bool notInStorage() const { return not_in_db; }
    int unansweredQuestions() const { return unanswered; }
    const QDateTime& askedAt() const { return asked_at; }
    const QDateTime& answeredAt() const { return answered_at; }

private:
    QDateTime asked_at;
    QDateTime answered_at;
    int unanswered = 0;
    bool waiting = false;
    bool not_in_db = false;
};
