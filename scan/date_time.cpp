/*
 * Converts Gregorian dates and times to and from day-number values, days with the time of day as a
 * fraction, by way of a day count from 1970-01-01 shifted by kEpochOffset. EncodeDate and
 * EncodeDateTime trust their input; ParseIsoDate checks the text's shape and IsValidCivilDate
 * before encoding.
 */
#include "scan/date_time.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace snapsalvage {

namespace {

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months 11 and 12 of the previous year, so a leap day ends the
  // counted year. Trace 2000-03-01: era 5, yoe 0, doy 0, giving 5*146097-719468 = 11017.
  y -= m <= 2;
  // Floors the division, so years before 0 fall into a negative era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Counts days from March 1; for example, m=4 gives (153*1+2)/5 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  // Moves the origin to 0000-03-01 so that the era arithmetic mirrors DaysFromCivil.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The subtracted and added quotients take out the leap days within the era, so day 365 of a leap
  // year stays in that year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (month <= 2));
}

constexpr int64_t kEpochOffset = 25569;  // 1970-01-01 as a day number

}  // namespace

bool IsValidCivilDate(int year, int month, int day) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

double EncodeDate(int year, int month, int day) {
  return static_cast<double>(
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) + kEpochOffset);
}

double EncodeDateTime(int year, int month, int day, int hour, int minute, int second) {
  return EncodeDate(year, month, day) + (hour * 3600 + minute * 60 + second) / 86400.0;
}

CivilDateTime DecodeDateTime(double value) {
  // Rounds to whole seconds before splitting, so 25569.5 gives 2209204800 seconds, which is day
  // 25569 (1970-01-01) at 12:00:00.
  int64_t seconds = static_cast<int64_t>(std::llround(value * 86400.0));
  const int64_t days = seconds / 86400;
  seconds %= 86400;
  CivilDateTime out{};
  CivilFromDays(days - kEpochOffset, out.year, out.month, out.day);
  out.hour = static_cast<int>(seconds / 3600);
  out.minute = static_cast<int>(seconds / 60 % 60);
  out.second = static_cast<int>(seconds % 60);
  return out;
}

bool ParseIsoDate(const char* text, double& value) {
  int y = 0, m = 0, d = 0, used = 0;
  // The length check, the used==10 check and the dash positions together require all ten
  // characters to match the pattern.
  if (std::strlen(text) != 10 || std::sscanf(text, "%4d-%2d-%2d%n", &y, &m, &d, &used) != 3 ||
      used != 10 || text[4] != '-' || text[7] != '-')
    return false;
  // Rejects years before 1, even when the month and day are valid.
  if (y < 1 || !IsValidCivilDate(y, m, d)) return false;
  value = EncodeDate(y, m, d);
  return true;
}

}  // namespace snapsalvage
