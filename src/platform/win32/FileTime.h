// Windows' times in the program's units. FILETIME, the job's accounting and
// the process times count 100 ns units; a FILETIME counts them from
// 1601-01-01, Unix time from 1970-01-01.
#pragma once

#include <windows.h>

#include <cstdint>

constexpr std::uint64_t kFileTimeUnitsPerMicro = 10;
constexpr std::uint64_t kFileTimeUnitsPerMilli = 10'000;
constexpr std::uint64_t kUnixEpochInFileTime = 116'444'736'000'000'000;

inline std::uint64_t FileTimeUnits(const FILETIME& time) {
  return ULARGE_INTEGER{{time.dwLowDateTime, time.dwHighDateTime}}.QuadPart;
}

// Whole microseconds in a count of 100 ns units.
inline std::uint64_t Microseconds(std::uint64_t fileTimeUnits) {
  return fileTimeUnits / kFileTimeUnitsPerMicro;
}

// The Unix time of a FILETIME in milliseconds, also before 1970.
inline std::int64_t UnixMilliseconds(const FILETIME& time) {
  return static_cast<std::int64_t>(FileTimeUnits(time) /
                                   kFileTimeUnitsPerMilli) -
         static_cast<std::int64_t>(kUnixEpochInFileTime /
                                   kFileTimeUnitsPerMilli);
}
