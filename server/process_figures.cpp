/*
 * Reads the process's own figures afresh on each call, from /proc and from system calls.
 * read_process_figures() drives it: it fetches the files, hands their text to the two parsers,
 * which do no reading themselves, and converts ticks and pages to seconds and bytes. The sources
 * fail separately, and a failure leaves the matching has_ flags false. Only the start time needs
 * two files, as it adds the boot time to the ticks since boot.
 */
#include "server/process_figures.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>

namespace chat_relay::metrics {
namespace {

// Both files are a few hundred bytes; /proc/stat grows with the CPUs (a
// line each, plus the interrupt counts), and btime comes after those lines.
constexpr size_t kMaxProcFileBytes = 1 << 20;

// A decimal number that is the whole of `text`.
std::optional<uint64_t> whole_number(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Empty text, a sign, a leading space or a value past 64 bits fails in from_chars; "12 kB"
  // parses but stops early, so the end check refuses it.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Reads a /proc file whole (its size is not known beforehand: stat says 0).
std::optional<std::string> read_proc_file(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  ssize_t n;
  // The size is tested before each read, so the text can pass the limit by less than one buffer. A
  // read error ends the loop as the end of the file does, and what was read is returned.
  while (text.size() < kMaxProcFileBytes && (n = ::read(fd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

std::optional<int> count_open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  int count = 0;
  while (dirent* entry = ::readdir(dir)) {
    // Skips "." and "..", which are not descriptors.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  // With 0, 1 and 2 open, the listing also shows the one opendir() holds: 4 entries, 3 returned.
  return count - 1;  // the directory's own descriptor
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  // The name stands in parentheses and may itself hold spaces or ')', so only the last ')' surely
  // ends it: "7 (a) b) S 1" leaves " S 1".
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  // The fields after the name, numbered as in proc(5) from 3 (the state)
  // on; the figures need 22 starttime, 23 vsize and 24 rss.
  constexpr int kFirst = 3;
  constexpr int kLast = 24;
  // Indexed by field number, so entries 0 to 2 stay empty. The views point into `text`.
  std::string_view fields[kLast + 1];
  for (int field = kFirst; field <= kLast; ++field) {
    size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    // A field that runs to the end of the text has no separator after it; min() turns npos into
    // the remaining length.
    size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    fields[field] = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  auto number = [&](int field) { return whole_number(fields[field]); };
  std::optional<uint64_t> start = number(22), virtual_bytes = number(23), resident = number(24);
  if (!start || !virtual_bytes || !resident) return std::nullopt;
  return ProcStat{*start, *virtual_bytes, *resident};
}

// Matches the key only at the start of a line. The first match decides: if its number is malformed
// the result is empty, and no later line is tried.
std::optional<uint64_t> parse_boot_time(std::string_view text) {
  constexpr std::string_view kKey = "btime ";
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? text.npos : end - at);
    if (line.starts_with(kKey)) {
      line.remove_prefix(kKey.size());
      return whole_number(line);
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

ProcessFigures read_process_figures() {
  ProcessFigures figures;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  std::optional<ProcStat> stat;
  if (std::optional<std::string> text = read_proc_file("/proc/self/stat")) {
    stat = parse_proc_stat(*text);
  }
  // sysconf() gives -1 on failure, so this test also keeps the division by ticks below meaningful.
  if (stat && ticks > 0) {
    figures.has_resident = true;
    figures.resident_bytes = static_cast<double>(stat->resident_pages) * page;
    figures.has_virtual = true;
    figures.virtual_bytes = static_cast<double>(stat->virtual_bytes);
    std::optional<uint64_t> boot;
    if (std::optional<std::string> text = read_proc_file("/proc/stat")) {
      boot = parse_boot_time(*text);
    }
    if (boot) {
      figures.has_start_time = true;
      // Boot at 1000 with 250 start ticks at 100 ticks a second gives 1002.5.
      figures.start_time_seconds =
          static_cast<double>(*boot) + static_cast<double>(stat->start_ticks) / ticks;
    }
  }
  if (std::optional<int> open = count_open_descriptors()) {
    figures.has_open_fds = true;
    figures.open_fds = *open;
  }
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) == 0) {
    // 1 s and 500000 us make 1.5. User and system time are added, over all threads of the process.
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    figures.has_cpu = true;
    figures.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  }
  rlimit limit{};
  // The soft limit is the one that makes opening fail. An unlimited one has no number to report,
  // so the figure stays absent.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    figures.has_max_fds = true;
    figures.max_fds = static_cast<double>(limit.rlim_cur);
  }
  return figures;
}

}  // namespace chat_relay::metrics
