/*
 * Chains each client's writes through two promises per line, one for the change and one for the
 * answer. Entering gives a write the line's current tail promises to wait on and puts its own in
 * their place, so each write waits only on the one just ahead. Settling them lets the next write
 * go on, and leaving then takes the write off the counts. One mutex guards the lines, the
 * first-key table and both limits.
 */
#include "client_write_line.h"

#include <algorithm>
#include <string>

#include "fair_pool.h"

client_write_line& client_write_line::process()
{
    // Never destroyed: answers may still leave from other threads while the process exits.
    static client_write_line* const line = new client_write_line();
    return *line;
}

void client_write_line::setClientWaiting(int n)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // At least 1: with 0, even an empty line would refuse its first write.
    client_waiting_ = std::max(1, n);
}

int client_write_line::clientWaiting() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return client_waiting_;
}

void client_write_line::setClientWaitingItems(qint64 n)
{
    std::lock_guard<std::mutex> lock(mutex_);
    client_waiting_items_ = std::max<qint64>(1, n);
}

qint64 client_write_line::clientWaitingItems() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return client_waiting_items_;
}

std::shared_ptr<client_write_line::place> client_write_line::enter(const QString& client, const QString& first_key,
                                                                   qint64 items)
{
    std::lock_guard<std::mutex> lock(mutex_);
    QString in = client;
    // If key K entered under client "a" and now comes with client "b", the write joins line "a"
    // while a write naming K is still in it.
    if (!first_key.isEmpty())
        if (const auto taken = first_keys_.constFind(first_key); taken != first_keys_.constEnd())
            in = taken->client;
    // A new line starts with settled promises, so its first write waits for nothing. Neither check
    // below can refuse that write, so a throw leaves no empty line behind.
    line& l = lines_[in];
    if (l.writes >= client_waiting_)
        throw tarvex::no_room_to_wait("Too many commands waiting: " + std::to_string(client_waiting_) +
                                      " of this client's writes wait for their turn or their answer already; send "
                                      "more once they are answered");
    // With a limit of 1000 and 900 items in line, 100 more fit and 101 are refused.
    if (l.writes > 0 && l.items + items > client_waiting_items_)
        throw tarvex::no_room_to_wait("Too many commands waiting: this client's writes waiting for their turn or their "
                                      "answer write " + std::to_string(l.items) + " items already, and " +
                                      std::to_string(items) + " more would pass " +
                                      std::to_string(client_waiting_items_) + "; send more once they are answered");
    // Takes the old tails before the next two lines replace them; swapped, the write would wait on
    // itself.
    auto p = std::make_shared<place>(*this, in, first_key, items, l.applied, l.answered);
    l.applied = p->applied_.promise();
    l.answered = p->answered_.promise();
    ++l.writes;
    l.items += items;
    if (!first_key.isEmpty()) {
        first_key_line& named = first_keys_[first_key];
        named.client = in;
        ++named.writes;
    }
    return p;
}

// Counts by line name: writes that joined another line through their first key count there.
int client_write_line::inLine(const QString& client) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = lines_.constFind(client);
    return found == lines_.constEnd() ? 0 : found->writes;
}

qint64 client_write_line::itemsInLine(const QString& client) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = lines_.constFind(client);
    return found == lines_.constEnd() ? 0 : found->items;
}

// `client` is the line that enter() chose, which may differ from the name the caller gave.
void client_write_line::leave(const QString& client, const QString& first_key, qint64 items)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = lines_.find(client);
    if (found != lines_.end()) {
        found->items -= items;
        if (--found->writes == 0)
            lines_.erase(found); // its promises are all settled: nothing is lost with it
    }
    if (first_key.isEmpty())
        return;
    const auto named = first_keys_.find(first_key);
    if (named != first_keys_.end() && --named->writes == 0)
        first_keys_.erase(named);
}

client_write_line::place::place(client_write_line& owner, QString client, QString first_key, qint64 items,
                                tarvex::Promise<void> applied_ahead, tarvex::Promise<void> answered_ahead)
    : owner_(owner), client_(std::move(client)), first_key_(std::move(first_key)), items_(items),
      applied_ahead_(std::move(applied_ahead)), answered_ahead_(std::move(answered_ahead))
{
}

client_write_line::place::~place()
{
    // Given up half-way: the writes behind it go on.
    applied();
    answered();
}

void client_write_line::place::applied()
{
    applied_.resolve();
}

void client_write_line::place::answered()
{
    // Also lets the next write start when applied() was never called.
    applied_.resolve();
    answered_.resolve();
    // Comes after both promises are settled: leaving earlier could erase the line, and a new write
    // would start at once on a fresh one. The destructor calls answered() again, so call_once
    // keeps the counts from dropping twice.
    std::call_once(left_, [this] { owner_.leave(client_, first_key_, items_); });
}
