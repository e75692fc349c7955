#pragma once

#include <cstdint>

namespace snapsalvage {

// Date-time values are days since 1899-12-30, the fraction being the time of day.

bool IsValidCivilDate(int year, int month, int day);
// Day number of a Gregorian date (no validation).
double EncodeDate(int year, int month, int day);
double EncodeDateTime(int year, int month, int day, int hour, int minute, int second);

struct CivilDateTime {
  int year, month, day, hour, minute, second;
};
// Splits a non-negative date-time value (rounded to the nearest second).
CivilDateTime DecodeDateTime(double value);

// "YYYY-MM-DD" as a date value at midnight; false for any other text.
bool ParseIsoDate(const char* text, double& value);

}  // namespace snapsalvage
