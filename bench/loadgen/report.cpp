/*
 * Reads a process's memory and CPU figures as text from /proc and turns them into bytes and
 * seconds, and prints the faults gathered in Shared. The memory readers share one lookup that
 * differs only by the field name.
 */
#include "bench/loadgen/report.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

namespace chat_relay::loadgen {

namespace {

// The key includes its colon and must start the line. atoll skips the padding and stops at the
// unit, so "VmRSS:   2048 kB" gives 2048 * 1024 = 2097152.
long long read_status_kib(int pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + key.size()) * 1024;
  }
  // Reached when the process is gone or the field is absent.
  return -1;
}

}  // namespace

long long read_rss(int pid) {
  return read_status_kib(pid, "VmRSS:");
}

long long read_rss_peak(int pid) {
  return read_status_kib(pid, "VmHWM:");
}

RssParts read_rss_parts(int pid) {
  return {read_status_kib(pid, "RssAnon:"), read_status_kib(pid, "RssFile:")};
}

// User plus system CPU time of a process in seconds, or -1.
double read_cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may itself contain spaces and parentheses, so fields are counted from the
  // last ')'.
  size_t paren = text.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(text.substr(paren + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  // Fields after the command name start at field 3 (state); utime is 14, stime 15.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  // The kernel counts in clock ticks: 250 ticks at 100 per second are 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int report_faults(Shared& s) {
  uint64_t n = s.errors.load();
  if (n == 0) return 0;
  std::fprintf(stderr, "loadgen: %llu fault(s); first ones:\n", static_cast<unsigned long long>(n));
  for (const auto& e : s.error_samples) std::fprintf(stderr, "  %s\n", e.c_str());
  return 1;
}

}  // namespace chat_relay::loadgen
