// What a run reports besides its own figures: the server's memory and CPU
// time from /proc, and the faults the clients recorded.
#pragma once

#include "bench/loadgen/clients.hpp"

namespace chat_relay::loadgen {

// VmRSS of a process in bytes, or -1.
long long read_rss(int pid);

// VmHWM of a process in bytes (the highest RSS it has had), or -1.
long long read_rss_peak(int pid);

// RssAnon and RssFile of a process in bytes (the heap and stacks; the pages
// of the program and its libraries read in from their files), -1 each when
// unknown. RssShmem, the third part of VmRSS, stays 0 for the servers here.
struct RssParts {
  long long anon = -1;
  long long file = -1;
};
RssParts read_rss_parts(int pid);

// User plus system CPU time of a process in seconds, or -1.
double read_cpu_seconds(int pid);

// Prints the count and the first faults to standard error; returns the
// exit status they call for: 0 without faults, 1 with.
int report_faults(Shared& s);

}  // namespace chat_relay::loadgen
