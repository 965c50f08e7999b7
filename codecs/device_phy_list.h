#pragma once
// The phy lists a device keeps ("ul_bitrates", "dl_bitrates"): phy numbers, each one a channel
// the network has, and no more of them than there are channels. A JSON array that breaks
// either rule is no phy list at all: readers keep the list they had, and the command API
// refuses it with an error naming the field. Pure functions, safe on any thread.
#include <QJsonArray>
#include <QJsonValue>
#include <cmath>

namespace device_phy_list {

// The phy channels there are (phy.h): the 26 packet phys and the two station-side values.
constexpr int kMaxElements = 28;

// A whole number that names one of those channels: 0-3, 10-17, 20-33, 50 or 51.
inline bool isChannel(double value)
{
    if (!std::isfinite(value) || std::trunc(value) != value)
        return false;
    return (value >= 0 && value <= 3) || (value >= 10 && value <= 17) || (value >= 20 && value <= 33)
        || value == 50 || value == 51;
}

// An element the list can hold: a channel number. Any other JSON value (a text, null) is no
// number at all and reads as 0, as every integer of a device record does.
inline bool takes(const QJsonValue& element)
{
    return !element.isDouble() || isChannel(element.toDouble());
}

// The position of the first element the list cannot hold, or -1 when every one is a channel.
inline int firstUnknown(const QJsonArray& list)
{
    for (int i = 0; i < list.size(); ++i)
        if (!takes(list.at(i)))
            return i;
    return -1;
}

// Whether `list` can be a device's phy list.
inline bool holds(const QJsonArray& list)
{
    return list.size() <= kMaxElements && firstUnknown(list) < 0;
}

} // namespace device_phy_list
