// The standard process figures of the metrics endpoint, read from /proc.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "server/metrics.hpp"

namespace chat_relay::metrics {

// The fields of /proc/self/stat that the figures need, in the units the
// kernel gives them (clock ticks, bytes, pages). (CPU time comes from
// getrusage, in microseconds rather than ticks.)
struct ProcStat {
  uint64_t start_ticks = 0;  // after boot
  uint64_t virtual_bytes = 0;
  uint64_t resident_pages = 0;
};

// Parses the text of /proc/PID/stat. The command name in parentheses may
// itself hold spaces and parentheses, so the fields are counted from the
// last ')'.
std::optional<ProcStat> parse_proc_stat(std::string_view text);

// The boot time (seconds since the epoch) from the "btime" line of the text
// of /proc/stat.
std::optional<uint64_t> parse_boot_time(std::string_view text);

// Reads this process's figures now; what cannot be read is left out.
ProcessFigures read_process_figures();

}  // namespace chat_relay::metrics
