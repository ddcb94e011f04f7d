/*
 * Builds a network of separate hosts by running the system's `ip`, `nft`, `vde_switch` and
 * `wirefilter` programs. The constructor makes a namespace with a bridge in it, add_host() joins a
 * further namespace to that bridge, and later calls look the host up by name. run_program() runs a
 * command to its end and collects its output, while spawn_in() leaves a process running and
 * records its id and input pipe for the destructor. A command that fails in ip() fills error_,
 * which turns ok() false and makes later add_host() calls return at once. RunOn moves the calling
 * thread itself, not a child, into a host's namespace.
 */
#include "tests/e2e/hosts.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace chat_relay::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Every namespace a Network makes is named "<kPrefix><pid>n<count>-<host>",
// so that a later run can tell which ones a dead test process left behind.
constexpr std::string_view kPrefix = "crh";
constexpr const char* kNetnsDir = "/run/netns/";
constexpr const char* kCutTable = "chat_relay_cut";

// Searches fixed directories because the programs are started with execv, which wants a path and
// does not look at PATH. An empty result means not found.
std::string find_program(const std::string& name) {
  for (const char* dir :
       {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/", "/usr/local/sbin/", "/usr/local/bin/"}) {
    std::string path = std::string(dir) + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// The pointers lead into the strings of `args`, so that vector must stay alive and unchanged until
// the exec. The null at the end is what execv takes as the end of the list.
std::vector<char*> argv_of(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

bool wait_for_path(const std::string& path, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::error_code ec;
  // With an error code, exists() answers false instead of throwing. The path is looked at before
  // the clock, so even a zero timeout gets one look.
  while (!fs::exists(path, ec)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Removes what a test process that died without cleaning up left: the
// processes still running in its namespaces, and the namespaces. Before this
// process has made any, those named after its own id are another's, a dead
// process whose id it got again.
void sweep_abandoned(bool made_none_yet) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(kNetnsDir, ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(kPrefix)) continue;
    // atoi stops at the first character that is no digit: "crh4321n2-sw" gives 4321. A name
    // without a number gives 0, which the check below skips.
    pid_t owner = std::atoi(name.c_str() + kPrefix.size());
    // Signal 0 only asks whether the process exists. Just ESRCH counts as dead: EPERM would mean a
    // live process of another user, whose namespaces must stay.
    bool abandoned = owner == ::getpid() ? made_none_yet : ::kill(owner, 0) != 0 && errno == ESRCH;
    if (owner <= 0 || !abandoned) continue;
    std::string pids;
    // The processes go before the name does: deleting the name does not end them, and a namespace
    // lives on as long as a process is in it.
    run_program({find_program("ip"), "netns", "pids", name}, &pids);
    std::istringstream in(pids);
    for (pid_t pid; in >> pid;) ::kill(pid, SIGKILL);
    run_program({find_program("ip"), "netns", "delete", name});
  }
}

}  // namespace

int run_program(const std::vector<std::string>& argv_in, std::string* output,
                std::chrono::milliseconds timeout) {
  std::vector<std::string> args = argv_in;
  // Built before the fork, so the child has only system calls left to make, even when other
  // threads held locks at the fork.
  std::vector<char*> argv = argv_of(args);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    ::close_range(3, ~0u, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return -1;
  }
  auto deadline = Clock::now() + timeout;
  std::string text;
  // Reading while the program runs keeps it from blocking on a full pipe. The loop ends when the
  // last write end closes, so a background child that inherited the output can hold it until the
  // deadline.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{out[0], POLLIN, 0};
    // Each poll gets only the time left: with 10 s allowed and 3 s used, at most 7000 ms. A
    // program killed here ends by a signal, so the result below is -1.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    char buffer[4096];
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (output) *output = std::move(text);
  // A program that could not be executed shows as 127, from the child's _exit; death by a signal
  // shows as -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Network::unavailable() {
  if (::geteuid() != 0) {
    return "making network namespaces needs root (CI runs the tests as root; "
           "run them with sudo to include these)";
  }
  for (const char* tool : {"ip", "nft", "vde_switch", "wirefilter"}) {
    if (find_program(tool).empty()) {
      return std::string(tool) +
             " is not installed (scripts/setup.sh test installs iproute2, nftables, vde2)";
    }
  }
  // Root is not always enough: a container or a chroot may refuse the
  // mounts that named namespaces need. Try one once, and say why not.
  static const std::string refused = [] {
    // The name has the shared prefix and this process's id, so a probe left by a killed run is
    // found by sweep_abandoned() too.
    std::string name = std::string(kPrefix) + std::to_string(::getpid()) + "probe";
    std::string output;
    // Adding one may work where entering it does not (the mounts are made
    // on entry): try both.
    int status = run_program({find_program("ip"), "netns", "add", name}, &output);
    if (status == 0) {
      status = run_program({find_program("ip"), "-n", name, "link", "set", "lo", "up"}, &output);
    }
    // Runs whether or not the add worked, with its status ignored and its output not collected, so
    // `output` still holds the reason for the refusal.
    run_program({find_program("ip"), "netns", "delete", name});
    if (status == 0) return std::string();
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return "this machine cannot make or enter network namespaces (ip: " + output + ")";
  }();
  return refused;
}

Network::Network(std::string subnet, int first) : subnet_(std::move(subnet)), next_index_(first) {
  static std::atomic<int> made{0};
  // This must come before `made` is raised: while it is 0, a namespace bearing this process's id
  // cannot belong to one of its own networks. The first network of process 4321 is then prefixed
  // "crh4321n1".
  sweep_abandoned(made == 0);
  prefix_ = std::string(kPrefix) + std::to_string(::getpid()) + "n" + std::to_string(++made);
  std::string templ = (fs::temp_directory_path() / "chat-relay-hosts-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = templ;
  switch_ns_ = prefix_ + "-sw";
  if (!ip({"netns", "add", switch_ns_})) return;
  // Recorded only once it exists. The destructor also runs after an early return here, and deletes
  // just what was recorded.
  namespaces_.push_back(switch_ns_);
  if (!ip({"-n", switch_ns_, "link", "set", "lo", "up"}) ||
      !ip({"-n", switch_ns_, "link", "add", "br0", "type", "bridge"}) ||
      !ip({"-n", switch_ns_, "link", "set", "br0", "up"})) {
    return;
  }
}

Network::~Network() {
  for (pid_t pid : pids_) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  for (int fd : stdin_pipes_) ::close(fd);
  // Whatever else still runs there was started by this test (servers whose
  // owner did not stop them): it goes with its host.
  for (const std::string& ns : namespaces_) {
    // Asked by name, so this has to happen before the deletions below.
    std::string pids;
    run_program({find_program("ip"), "netns", "pids", ns}, &pids);
    std::istringstream in(pids);
    for (pid_t pid; in >> pid;) ::kill(pid, SIGKILL);
  }
  for (const std::string& ns : namespaces_) ip({"netns", "delete", ns});
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

// error_ is set on failure and not cleared by a later success, so one failed command, even in
// cut() or heal(), stops further hosts from being added.
bool Network::ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {find_program("ip")};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string output;
  if (run_program(argv, &output) == 0) return true;
  std::string line;
  for (const auto& a : argv) line += a + " ";
  error_ = line + ": " + output;
  return false;
}

std::string Network::add_host(const std::string& host, Link link) {
  if (!ok()) return "";
  int index = next_index_++;
  Host h;
  h.ns = prefix_ + "-" + host;
  h.address = subnet_ + std::to_string(index);
  if (!ip({"netns", "add", h.ns})) return "";
  namespaces_.push_back(h.ns);
  if (!ip({"-n", h.ns, "link", "set", "lo", "up"})) return "";
  std::string port = "h" + std::to_string(index);  // the host's port on the bridge
  if (link == Link::kBridge) {
    // The far end of the pair is created right inside the host's namespace as eth0. Every host can
    // use that name, since device names are separate per namespace. The slow link also leaves an
    // eth0, so the address is set the same way for both.
    if (!ip({"-n", switch_ns_, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns",
             h.ns}) ||
        !ip({"-n", switch_ns_, "link", "set", port, "master", "br0", "up"})) {
      return "";
    }
  } else if (!add_slow_link(port, h, index)) {
    return "";
  }
  if (!ip({"-n", h.ns, "addr", "add", h.address + "/24", "dev", "eth0"}) ||
      !ip({"-n", h.ns, "link", "set", "eth0", "up"})) {
    return "";
  }
  // Entered last, so only complete hosts can be looked up; for others, `at` throws
  // std::out_of_range.
  hosts_[host] = h;
  return h.address;
}

// host eth0 (tap) = switch = wire filter = switch = tap on the bridge.
bool Network::add_slow_link(const std::string& port, Host& h, int index) {
  if (!ip({"-n", h.ns, "tuntap", "add", "dev", "eth0", "mode", "tap"}) ||
      !ip({"-n", switch_ns_, "tuntap", "add", "dev", port, "mode", "tap"}) ||
      !ip({"-n", switch_ns_, "link", "set", port, "master", "br0", "up"})) {
    return false;
  }
  std::string near = dir_ + "/near" + std::to_string(index);
  std::string far = dir_ + "/far" + std::to_string(index);
  h.wire_mgmt = dir_ + "/wire" + std::to_string(index);
  std::string logs = dir_ + "/link" + std::to_string(index) + ".log";
  // The two switches run in different network namespaces but meet through sockets in dir_, which
  // are found by file path. A process id says only that the fork worked, so readiness is judged by
  // the `ctl` file.
  if (spawn_in(h.ns, {find_program("vde_switch"), "-s", near, "-t", "eth0"}, logs) <= 0 ||
      spawn_in(switch_ns_, {find_program("vde_switch"), "-s", far, "-t", port}, logs) <= 0 ||
      !wait_for_path(near + "/ctl", 5s) || !wait_for_path(far + "/ctl", 5s)) {
    error_ = "the virtual switches did not start";
    return false;
  }
  // Started after both switches, whose sockets it connects to. Waiting for the management socket
  // lets set_delay() work as soon as add_host() returns.
  if (spawn_in(switch_ns_, {find_program("wirefilter"), "-v", near + ":" + far, "-M", h.wire_mgmt},
               logs) <= 0 ||
      !wait_for_path(h.wire_mgmt, 5s)) {
    error_ = "the wire filter did not start";
    return false;
  }
  return true;
}

const std::string& Network::address(const std::string& host) const {
  return hosts_.at(host).address;
}

const std::string& Network::namespace_of(const std::string& host) const {
  return hosts_.at(host).ns;
}

bool Network::set_delay(const std::string& host, int milliseconds) {
  const std::string& path = hosts_.at(host).wire_mgmt;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // At most one byte less than the field is copied, and the structure was zeroed, so the path
  // stays terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  std::string command = "delay " + std::to_string(milliseconds) + "\n";
  // MSG_NOSIGNAL turns a filter that has gone away into a failed send; SIGPIPE would end the whole
  // test process.
  bool sent = ::send(fd, command.data(), command.size(), MSG_NOSIGNAL) ==
              static_cast<ssize_t>(command.size());
  // The filter answers each command with a status line: "1000 Success".
  std::string reply;
  auto deadline = Clock::now() + 2s;
  // The answer may come in pieces, so it is gathered until the status line shows or 2 s have
  // passed. After a failed send the loop is skipped and the result is false.
  while (sent && reply.find("1000 Success") == std::string::npos && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[512];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply.find("1000 Success") != std::string::npos;
}

// Each chain tries out_verdict first and then drops. For kReject, TCP gets a reset and other
// packets fall through to the drop; for kDrop the second rule is not reached. A further cut adds
// its rules behind those already in the table, so changing the way for the same peer needs heal()
// first.
bool Network::cut(const std::string& host, const std::string& peer, Cut how) {
  std::string rules = dir_ + "/cut-" + host + ".nft";
  // A reset only answers TCP; anything else is dropped either way.
  std::string out_verdict = how == Cut::kDrop ? "drop" : "meta l4proto tcp reject with tcp reset";
  {
    // The inner scope closes the file, and so writes it out, before `nft` reads it.
    std::ofstream file(rules);
    file << "table inet " << kCutTable << " {\n"
         << "  chain out {\n    type filter hook output priority 0; policy accept;\n"
         << "    ip daddr " << peer << " " << out_verdict << "\n    ip daddr " << peer
         << " drop\n  }\n"
         << "  chain in {\n    type filter hook input priority 0; policy accept;\n"
         << "    ip saddr " << peer << " " << out_verdict << "\n    ip saddr " << peer
         << " drop\n  }\n}\n";
  }
  return ip({"netns", "exec", hosts_.at(host).ns, find_program("nft"), "-f", rules});
}

// Deletes the whole table, so every cut on this host ends at once. Without a cut in place `nft`
// refuses, and the result is false.
bool Network::heal(const std::string& host) {
  return ip({"netns", "exec", hosts_.at(host).ns, find_program("nft"), "delete", "table", "inet",
             kCutTable});
}

pid_t Network::spawn(const std::string& host, const std::vector<std::string>& argv,
                     const std::string& log) {
  return spawn_in(hosts_.at(host).ns, argv, log);
}

// Returns once the child is forked. If entering the namespace or the exec fails, the caller still
// gets an id, and the child ends with 126 or 127.
pid_t Network::spawn_in(const std::string& ns, const std::vector<std::string>& argv_in,
                        const std::string& log) {
  std::vector<std::string> args = argv_in;
  std::vector<char*> argv = argv_of(args);
  std::string ns_path = kNetnsDir + ns;
  int ns_fd = ::open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
  int input[2];
  // Close-on-exec keeps the write end out of programs started later; a copy there would hide the
  // end of input from this one.
  if (ns_fd < 0 || ::pipe2(input, O_CLOEXEC) != 0) {
    if (ns_fd >= 0) ::close(ns_fd);
    return -1;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setns(ns_fd, CLONE_NEWNET) != 0) ::_exit(126);
    // Appending lets the three processes of a slow link share one log without overwriting each
    // other.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(input[0], STDIN_FILENO);
    if (fd >= 0) {
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
    }
    ::close_range(3, ~0u, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(ns_fd);
  ::close(input[0]);
  if (pid < 0) {
    ::close(input[1]);
    return -1;
  }
  // Kept open while the process runs: the virtual switch ends at end of input,
  // so if this test process dies, its switches go with it.
  stdin_pipes_.push_back(input[1]);
  pids_.push_back(pid);
  return pid;
}

// Ids not in the list are ignored. A stopped one is taken out because the system may reuse it, and
// the destructor would then kill a stranger. Its input pipe stays open until the destructor.
void Network::stop(pid_t pid) {
  auto it = std::find(pids_.begin(), pids_.end(), pid);
  if (it == pids_.end()) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pids_.erase(it);
}

RunOn::RunOn(const Network& network, const std::string& host) {
  // A network namespace belongs to a thread, hence thread-self: other threads stay where they are.
  // The open descriptor is the way back.
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  std::string path = kNetnsDir + network.namespace_of(host);
  int target = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ok_ = home_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) ::close(target);
}

// Must run on the thread that made the object. Nested objects unwind in order, the inner one
// returning to the outer one's host.
RunOn::~RunOn() {
  if (home_ >= 0) {
    ::setns(home_, CLONE_NEWNET);
    ::close(home_);
  }
}

}  // namespace chat_relay::testing
