#pragma once
// The ways a promise of ours can fail by itself, apart from the errors its work throws.
// Both are QExceptions without a text of their own: what() gives the standard library's
// default text, which is what a caller that turns errors into replies shows for them.
#include <QException>
#include <exception>
#include <string>

namespace tarvex {

// The limit given to Promise::timeout passed before the promise settled.
class promise_timeout_error : public QException {
public:
    void raise() const override { throw *this; }
    promise_timeout_error* clone() const override { return new promise_timeout_error(*this); }
};

// The object whose signal a promise waited for was destroyed first.
class promise_sender_destroyed : public QException {
public:
    void raise() const override { throw *this; }
    promise_sender_destroyed* clone() const override { return new promise_sender_destroyed(*this); }
};

// The text of any captured error: what() of a standard exception, else the standard
// library's default text for an exception.
inline std::string exception_text(const std::exception_ptr& error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return std::exception().what();
}

} // namespace tarvex
