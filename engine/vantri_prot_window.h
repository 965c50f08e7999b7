#pragma once
// VantriProtWindow: one of the protocol engine's 32-slot packet windows (slot = iterator),
// made when a packet is first stored in it: most devices of a large network stay idle, and
// two made windows cost a kilobyte per device. A window never made reads as 32 empty slots;
// iterated for writing it is empty, which changes nothing for loops that only touch packets
// (every empty slot is skipped or stays empty).
#include <array>
#include <memory>
#include <vector>

#include "vantri_prot_packet.h"

class VantriProtWindow {
public:
    static constexpr int kSlots = 32;
    using Slots = std::array<vantri_packet_ptr, kSlots>;

    const vantri_packet_ptr& operator[](int i) const { return view()[size_t(i)]; }
    // The slot to store a packet in: makes the window.
    vantri_packet_ptr& slot(int i)
    {
        if (!slots_)
            slots_ = std::make_unique<Slots>();
        return (*slots_)[size_t(i)];
    }
    static constexpr int size() { return kSlots; }
    bool made() const { return slots_ != nullptr; }

    const vantri_packet_ptr* begin() const { return view().data(); }
    const vantri_packet_ptr* end() const { return view().data() + kSlots; }
    vantri_packet_ptr* begin() { return slots_ ? slots_->data() : nullptr; }
    vantri_packet_ptr* end() { return slots_ ? slots_->data() + kSlots : nullptr; }

    // A copy of the 32 slots (snapshots share the packets, not the window).
    operator std::vector<vantri_packet_ptr>() const { return std::vector<vantri_packet_ptr>(begin(), end()); }

private:
    const Slots& view() const { return slots_ ? *slots_ : empty(); }
    static const Slots& empty()
    {
        static const Slots none{};
        return none;
    }

    std::unique_ptr<Slots> slots_;
};
