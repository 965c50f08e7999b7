#pragma once
// The answer to a command whose change the engine had taken when storage did not confirm its
// commit: the commit failed in a way that may have left it in the files, storage began refusing
// writes while the change waited for it, or the server stopped first. Whether the change is
// stored is not known, so the client reads it back before it sends it again. A downlink's answer
// names the id it was queued under: sent again under that id, it is refused if it was stored,
// never queued twice.
#include <QString>

#include "exceptions.h"

class commit_unknown : public MessageException {
public:
    explicit commit_unknown(const QString& fault, const QString& downlink_id = QString())
        : MessageException(textOf(fault, downlink_id)), fault_(fault)
    {
    }
    // The same answer naming the id of the downlink the command queued.
    commit_unknown naming(const QString& downlink_id) const { return commit_unknown(fault_, downlink_id); }
    const QString& fault() const { return fault_; }

    void raise() const override { throw *this; }
    commit_unknown* clone() const override { return new commit_unknown(*this); }

private:
    static QString textOf(const QString& fault, const QString& downlink_id)
    {
        QString text = QStringLiteral("The outcome of the write is not known: storage did not confirm its commit "
                                      "(%1); it may be stored or not: read it back before sending it again")
                           .arg(fault.isEmpty() ? QStringLiteral("no reason given") : fault);
        if (!downlink_id.isEmpty())
            text += QStringLiteral("; the downlink's id is \"%1\": sent again under it, it is refused if it was "
                                   "stored")
                        .arg(downlink_id);
        return text;
    }

    QString fault_;
};
