#pragma once
// A client's write of some fields of one device or station, carried to the engine's thread as
// the change itself rather than as a whole record read earlier: the engine applies it to the
// model as it holds it when the write's turn comes, one write after another, so that writes
// in flight together each change only the fields they name and never put back another's.
// `written` hears the model as the write left it, on the engine's thread (a publisher that
// announces it re-posts to its own).
#include <functional>

#include "bs_model.h"
#include "station_fields.h"
#include "vantri_dev_model.h"

using device_change = std::function<void(vantri_dev_model&)>;
using device_written = std::function<void(const vantri_dev_model&)>;
using station_change = std::function<void(bs_model&)>;
using station_written = std::function<void(const bs_model&)>;

// One record of a client's write: the record as the command read it from storage, whence the
// engine takes up one it does not hold (another program stored it), and the change (of a
// station, with the fields it names, which alone are stored).
struct client_device_write {
    vantri_dev_model stored;
    device_change change;
};
struct client_station_write {
    bs_model stored;
    station_change change;
    station_fields named = 0;
};
