#pragma once
// The answer to a command whose write storage did not commit: storage refuses writes for a
// reason of its own (a file gone, full or locked elsewhere, a commit whose outcome it cannot
// tell). Its text names storage's fault and says what became of the change: storage keeps it,
// in order, and writes it once it takes writes again, so the client may read it back later.
#include <QString>

#include "exceptions.h"

class commit_refused : public MessageException {
public:
    explicit commit_refused(const QString& fault)
        : MessageException(QStringLiteral("The write is not committed: storage refuses writes (%1); the change is "
                                          "kept and written once storage takes writes again")
                               .arg(fault.isEmpty() ? QStringLiteral("no reason given") : fault))
    {
    }
    void raise() const override { throw *this; }
    commit_refused* clone() const override { return new commit_refused(*this); }
};
