#pragma once
// Stored base stations. Made by IDatabase with a client scope; GetStations, IsBSAccesable
// and GetReachableStation are scoped by the station links, the rest act on every row. Every
// operation throws db_general_error_impl when the engine reports an error.
#include <list>
#include <optional>
#include <vector>

#include "bs_model.h"
#include "station_fields.h"
#include "storage_enums.h"

class IBSRepository {
public:
    virtual ~IBSRepository() = default;
    // Throws no_bs_in_db when the station is not stored.
    virtual bs_model GetStation(int bs_id) = 0;
    virtual std::list<bs_model> GetAllStations() = 0;
    // Scoped query; with `total` set only the count is written and the result is empty.
    virtual std::vector<bs_model> GetStations(const std::vector<int>& ids, OnlineStatusType status,
                                              int limit, int offset, int* total) = 0;
    // What the station's heartbeats report (every column but the fields clients set,
    // station_fields.h), stored in its row; the position too, but only with a fix newer than the
    // stored one (gps_lasttime). A station not stored is stored whole.
    virtual void SaveStationStatus(const bs_model& station) = 0;
    // The fields `named`, and only they, stored in the station's row; a station not stored is
    // stored whole.
    virtual void WriteStationFields(const bs_model& station, station_fields named) = 0;
    // The whole station; a row stored under its id goes first.
    virtual void CreateStation(const bs_model& station) = 0;
    virtual bool IsStationExists(int bs_id) = 0;
    virtual bool IsBSAccesable(int bs_id) = 0;
    // The station as GetStation reads it, when IsBSAccesable holds for it; nothing when it
    // does not. Throws no_bs_in_db when it holds and the station is not stored. A stored
    // station the scope reaches takes one read.
    virtual std::optional<bs_model> GetReachableStation(int bs_id) = 0;
    // Its client links go with it.
    virtual void DeleteStation(int bs_id) = 0;
};
