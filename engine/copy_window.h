#pragma once
// CopyWindow: the first hearings of one device's recent packets, kept so that the same
// packet heard by another station folds into its first hearing instead of counting twice.
// A held hearing keeps only what the copy test and the fold read (the packet's identity,
// its station, detection time, best SNR and the station's time zone), with the payload
// bytes in the same allocation: a busy server holds millions of them.
//
// Invariants: hearings stay in the order they were first held (the oldest match wins); a
// hearing is forgotten only by forgetReceivedBefore.
#include <QDateTime>
#include <QtGlobal>

#include "phy.h"
#include "ultr_model.h"

class CopyWindow {
public:
    class Held {
    public:
        float snr() const { return snr_; }
        quint32 stationId() const { return station_id; }
        qint32 stationTz() const { return bs_tz; }
        qint64 receivedMs() const { return received_ms; }
        // The uplink is this packet heard by another station: the test of ultr::operator==.
        bool isCopy(const ultr_model& u) const;
        // A better copy names the best SNR; every copy keeps the hearing in the window.
        void fold(float snr, qint64 now_ms);

    private:
        friend class CopyWindow;
        Held(const ultr_model& u, qint64 now_ms);
        const char* payload() const { return reinterpret_cast<const char*>(this + 1); }
        char* payload() { return reinterpret_cast<char*>(this + 1); }

        Held* next = nullptr;
        QDateTime time_detected;
        qint64 received_ms;
        float snr_;
        qint32 bs_tz;
        quint32 station_id;
        quint32 iterator;
        vantri_phy_channel_t phy;
        qint32 payload_size;
        bool f_system;
        bool f_ack;
        bool f_multi;
    };

    CopyWindow() = default;
    CopyWindow(const CopyWindow&) = delete;
    CopyWindow& operator=(const CopyWindow&) = delete;
    ~CopyWindow() { clear(); }

    // The oldest held hearing `u` is a copy of, or null.
    Held* findCopyOf(const ultr_model& u);
    // Holds `u` as the first hearing of its packet, received at now_ms.
    void hold(const ultr_model& u, qint64 now_ms);
    // Forgets every hearing last received before limit_ms.
    void forgetReceivedBefore(qint64 limit_ms);
    void clear();

    int size() const;
    bool isEmpty() const { return head == nullptr; }
    // The held hearings, oldest first (tests and diagnostics).
    template <class F> void forEach(F f) const
    {
        for (const Held* h = head; h; h = h->next)
            f(*h);
    }

private:
    static void destroy(Held* h);

    Held* head = nullptr;
};
