#pragma once
// The answer to a command whose write was refused before anything of it was done: storage
// refuses writes for a reason of its own (a file gone, full or locked elsewhere, a commit whose
// outcome it cannot tell), and a change taken now would wait in the server's memory, where a
// stop or a crash loses it. So the write is not taken at all: its text names storage's fault
// and says that nothing of the change is kept, and the client sends it again later.
#include <QString>

#include "exceptions.h"

class commit_refused : public MessageException {
public:
    explicit commit_refused(const QString& fault)
        : MessageException(QStringLiteral("The write is not committed: storage refuses writes (%1); nothing of it "
                                          "was done or kept: send it again once storage takes writes")
                               .arg(fault.isEmpty() ? QStringLiteral("no reason given") : fault))
    {
    }
    void raise() const override { throw *this; }
    commit_refused* clone() const override { return new commit_refused(*this); }
};
