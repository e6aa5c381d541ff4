#pragma once
// The Activity screen's texts for one request, as pure functions.

#include <QString>

#include <cstdint>

#include "korv/gateway/server.hpp"

namespace korvane::app {

// No error text and a 2xx status.
bool request_succeeded(const korv::LogEntry& entry);
// "HH:MM:SS" in local time; "00:00:00" when the time cannot be converted.
QString time_of_day(std::uint64_t unix_seconds);
// Seconds with one decimal and " s": 1234 -> "1.2 s".
QString elapsed_seconds(std::uint64_t ms);
// "asked for {} · sent {}" with " · streamed" and " · {retry note}".
QString request_detail(const korv::LogEntry& entry);

// At most this many rows are shown, newest first.
inline constexpr std::size_t kActivityRows = 100;

}  // namespace korvane::app
