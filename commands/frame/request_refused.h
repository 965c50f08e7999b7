#pragma once
// A request refused for what it holds: a field over its bound or of the wrong kind
// (command_fields.h), or a text that repeats a key or holds a number no double holds. It is
// the client's fault and names the field: HTTP answers it 400, the broker as any error. It
// keeps its type across threads (clone/raise), so that HTTP can tell it from a failure.
#include <QString>

#include "exceptions.h"

class request_refused : public MessageException {
public:
    explicit request_refused(const QString& fault) : MessageException(fault) {}
    ~request_refused() override;
    void raise() const override;
    request_refused* clone() const override;
};
