#pragma once
// The great-circle distance the station list filters by: haversine on a sphere of radius
// 6372797.56085 m, with single precision where the station list has always used it, so
// that a radius given by a client keeps or drops the same stations it always did.
// CalcGPSDistance(0, 0, 0, 1) is 111226.296875 (one degree of longitude on the equator).

// Metres between two points given in degrees, latitude first.
float CalcGPSDistance(float lat1, float lon1, float lat2, float lon2);
