// Separate hosts for end-to-end tests, made of network namespaces: each host
// has a namespace of its own with one address on a shared subnet, and every
// host's link goes to a Linux bridge in a namespace of the network's own. A
// process started on a host reaches the others only across that bridge: the
// loopback of one host is not another's. A host may be given a slow link
// instead (a tap device through two virtual switches with a wire filter
// between them, whose delay can be changed while it runs), and any host can
// be cut off from an address by a firewall rule in its namespace.
//
// Making namespaces needs root. Everything a Network made is undone by its
// destructor: processes stopped by id, namespaces (and with them every
// device) deleted, files removed. A run that was killed before it could
// clean up is cleaned up by the next Network made on the machine.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/harness.hpp"

namespace chat_relay::testing {

// Runs a program to its end (at most `timeout`, then killed); returns its
// exit status, or -1. What it prints goes to `output` when given.
int run_program(const std::vector<std::string>& argv, std::string* output = nullptr,
                std::chrono::milliseconds timeout = 10s);

class Network {
 public:
  // Why hosts cannot be made on this machine (not root, no `ip`, `nft`,
  // `vde_switch` or `wirefilter`), or empty when they can.
  static std::string unavailable();

  // Hosts get the addresses `<subnet><first>`, `<subnet><first + 1>`, ...
  // of the /24 `subnet` ("10.77.0.").
  explicit Network(std::string subnet = "10.77.0.", int first = 1);
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // False when setting up the bridge failed; error() says what.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  enum class Link { kBridge, kSlow };
  // A new host on the subnet; returns its address ("" on failure).
  std::string add_host(const std::string& host, Link link = Link::kBridge);
  const std::string& address(const std::string& host) const;
  // The host's namespace: what RunOn enters.
  const std::string& namespace_of(const std::string& host) const;

  // The one-way delay of a slow link, both directions, in milliseconds.
  bool set_delay(const std::string& host, int milliseconds);
  // Drops every packet between `host` and `peer_address` in `host`'s
  // namespace, silently (as a partition does) or answering each attempt
  // with a reset (as a host does whose firewall rejects); heal() undoes it.
  enum class Cut { kDrop, kReject };
  bool cut(const std::string& host, const std::string& peer_address, Cut how);
  bool heal(const std::string& host);

  // Starts a program on `host`, its standard input a pipe kept open (some
  // programs end at end of input) and its output appended to `log`.
  pid_t spawn(const std::string& host, const std::vector<std::string>& argv,
              const std::string& log);
  // SIGKILL and wait, for a process spawn() started.
  void stop(pid_t pid);
  // A scratch directory, removed with the network.
  const std::string& dir() const { return dir_; }

 private:
  struct Host {
    std::string ns;
    std::string address;
    std::string wire_mgmt;  // the slow link's wire filter's management socket
  };
  pid_t spawn_in(const std::string& ns, const std::vector<std::string>& argv,
                 const std::string& log);
  bool ip(const std::vector<std::string>& args);
  bool add_slow_link(const std::string& host, Host& h, int index);

  std::string prefix_;  // of every namespace name this network made
  std::string switch_ns_;
  std::string dir_;
  std::string error_;
  std::map<std::string, Host> hosts_;
  std::vector<std::string> namespaces_;
  std::vector<pid_t> pids_;
  std::vector<int> stdin_pipes_;  // write ends, one per spawned process
  std::string subnet_;
  int next_index_;
};

// While it lives, the calling thread is on the given host's namespace: the
// sockets it opens and the processes it forks (ServerProcess::start) are
// that host's. Loopback addresses then name the host itself.
class RunOn {
 public:
  RunOn(const Network& network, const std::string& host);
  ~RunOn();
  RunOn(const RunOn&) = delete;
  RunOn& operator=(const RunOn&) = delete;
  bool ok() const { return ok_; }

 private:
  int home_ = -1;
  bool ok_ = false;
};

}  // namespace chat_relay::testing
