/*
 * Keeps received packets in a linked list so that another station's hearing of the same packet can
 * be recognised. hold does not look for a copy itself, so findCopyOf has to come first, and a hit
 * is folded into its entry. Each entry is one allocation, with room for the payload bytes after
 * the object.
 */
#include "copy_window.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "ultr.h"

CopyWindow::Held::Held(const ultr_model& u, qint64 now_ms)
    : time_detected(u.time_detected)
    , received_ms(now_ms)
    , snr_(u.snr)
    , bs_tz(u.bs_tz)
    , station_id(u.station_id)
    , iterator(u.iterator)
    , phy(u.phy)
    , payload_size(u.payload.size())
    , f_system(u.f_system)
    , f_ack(u.f_ack)
    , f_multi(u.f_multi)
{
    if (payload_size > 0)
        std::memcpy(payload(), u.payload.constData(), size_t(payload_size));
}

// Makes the same tests as ultr::operator==, so a change to one belongs in both.
bool CopyWindow::Held::isCopy(const ultr_model& u) const
{
    if (u.iterator != iterator)
        return false;
    if (u.f_system != f_system || u.f_ack != f_ack || u.f_multi != f_multi)
        return false;
    if (u.phy != phy)
        return false;
    if (u.payload.size() != payload_size
        || (payload_size > 0 && std::memcmp(u.payload.constData(), payload(), size_t(payload_size)) != 0))
        return false;
    if (u.station_id == station_id)
        return false;
    // secsTo gives 0 when either time is invalid.
    const qint64 apart = std::llabs(u.time_detected.secsTo(time_detected));
    // secsTo drops fractions: with a limit of 10, hearings 10.9 s apart still match.
    return apart <= ultr::copySpreadSecs(u.phy);
}

void CopyWindow::Held::fold(float snr, qint64 now_ms)
{
    if (snr > snr_)
        snr_ = snr;
    // Prolongs the entry's stay; time_detected remains that of the first hearing, from which the
    // spread is measured.
    received_ms = now_ms;
}

CopyWindow::Held* CopyWindow::findCopyOf(const ultr_model& u)
{
    for (Held* h = head; h; h = h->next)
        if (h->isCopy(u))
            return h;
    return nullptr;
}

void CopyWindow::hold(const ultr_model& u, qint64 now_ms)
{
    void* raw = ::operator new(sizeof(Held) + size_t(u.payload.size()));
    Held* h = new (raw) Held(u, now_ms);
    Held** tail = &head;
    while (*tail)
        tail = &(*tail)->next;
    *tail = h;
}

void CopyWindow::forgetReceivedBefore(qint64 limit_ms)
{
    // fold renews received_ms, so the list is not in age order and has to be walked whole. An
    // entry exactly at the limit stays.
    for (Held** link = &head; *link;) {
        Held* h = *link;
        if (h->received_ms < limit_ms) {
            *link = h->next;
            destroy(h);
        } else {
            link = &h->next;
        }
    }
}

void CopyWindow::clear()
{
    while (head) {
        Held* h = head;
        head = h->next;
        destroy(h);
    }
}

int CopyWindow::size() const
{
    int n = 0;
    for (const Held* h = head; h; h = h->next)
        ++n;
    return n;
}

void CopyWindow::destroy(Held* h)
{
    // Mirrors hold, which built the object in raw memory: destructor first, then the matching
    // release.
    h->~Held();
    ::operator delete(h);
}
