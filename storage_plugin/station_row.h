#pragma once
// The stored form of one base station (a row of "stations"): 27 columns, list columns as
// indented JSON arrays, times as Unix seconds. Fields without a column (bands, statistics,
// SIM data, client map, ...) are neither written nor read. The columns of the fields clients set
// (station_fields.h) are written by their writes alone, the rest by the station's statuses.
#include <QString>
#include <optional>
#include <tuple>

#include "bs_model.h"
#include "station_fields.h"

struct sqlite3_stmt;

namespace station_row {

// The column list every station statement names, in this order.
extern const char* const columns;

using row_t = std::tuple<std::optional<int>, std::optional<int>, std::optional<int>, std::optional<int>,
                         std::optional<int>, std::optional<int>, std::optional<int>, std::optional<int>,
                         std::optional<int>, std::optional<int>, std::optional<QString>, std::optional<QString>,
                         std::optional<QString>, std::optional<QString>, std::optional<QString>,
                         std::optional<qint64>, std::optional<QString>, std::optional<QString>, std::optional<int>,
                         std::optional<QString>, std::optional<double>, std::optional<double>,
                         std::optional<QString>, std::optional<QString>, std::optional<qint64>, std::optional<int>,
                         std::optional<int>>;

// Binds columns 2..27 of `bs` to parameters first, first+1, ...; false at the first failure.
bool bind_fields(sqlite3_stmt* st, int first, const bs_model& bs);

// Statements that store a station bound as bind_row() binds it, the row made whole from it when
// none is stored under its id: its status (the columns its heartbeats report; the position only
// with a fix newer than the stored one), or the fields `named` alone (none: only a row not stored
// is made).
QString status_statement();
QString fields_statement(station_fields named);
// Binds every column of `bs`, bs_id first, to parameters 1..27; false at the first failure.
bool bind_row(sqlite3_stmt* st, const bs_model& bs);

// One row into a model. Throws std::bad_optional_access when a required column is absent.
bs_model to_model(const row_t& row);

} // namespace station_row
