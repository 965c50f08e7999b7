#pragma once
// The bytes of request bodies that the HTTP server holds at once, all connections together,
// under one cap. Each request holds a Share: it grows to what the request may hold (its
// declared length at once, a chunked body as it comes) and is given back whole when the
// request no longer holds its body. The budget never holds more than its cap: a share that
// cannot grow stays as it was. Lives in the server's thread; its connections share it.
#include <QtGlobal>

#include <memory>

namespace tarvex::http {

class BodyBudget {
public:
    // A cap below 1 counts as 1.
    explicit BodyBudget(qint64 cap) : cap_(qMax<qint64>(1, cap)) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    qint64 cap() const { return cap_; }
    qint64 held() const { return held_; }

    class Share {
    public:
        explicit Share(std::shared_ptr<BodyBudget> budget) : budget_(std::move(budget)) {}
        ~Share() { release(); }
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;

        // Holds `bytes` in all. False, holding what it held, when the budget has no room for
        // the difference.
        bool growTo(qint64 bytes);
        // Gives everything back.
        void release();
        qint64 bytes() const { return bytes_; }
        const BodyBudget& budget() const { return *budget_; }

    private:
        std::shared_ptr<BodyBudget> budget_;
        qint64 bytes_ = 0;
    };

private:
    const qint64 cap_;
    qint64 held_ = 0;
};

} // namespace tarvex::http
