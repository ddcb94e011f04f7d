// The server under test as a child process: start-up on a port of its own,
// its output captured by reader threads, and what /proc tells about it.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "tests/e2e/harness.hpp"

namespace chat_relay::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Whether something accepts connections on the loopback port within
// `timeout`. Non-blocking: a holder of the port whose backlog is full would
// leave a blocking connect waiting for minutes.
bool accepts_connections(int port, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    connected = ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 &&
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  ::close(fd);
  return connected;
}

}  // namespace

std::string binary_path() {
  return CHAT_RELAY_BINARY;
}
std::string source_dir() {
  return CHAT_RELAY_SOURCE_DIR;
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

namespace {

// Below this sit the well-known ports and those that services on a
// developer's machine tend to use.
constexpr int kLowestTestPort = 20000;
constexpr int kHighestPort = 65535;
// Start-ups of one server that found its port taken by another test server
// before it gives up; each try picks a new random port.
constexpr int kStartAttempts = 20;
// Start-up takes milliseconds (more under a sanitizer); seconds mean it is
// broken.
constexpr auto kStartTimeout = 10s;

std::pair<int, int> ephemeral_range() {
  std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0, high = -1;
  if (!(file >> low >> high) || low > high) return {32768, 60999};  // the kernel's default
  return {low, high};
}

// The descriptors of process `pid` that are sockets, with their inodes.
std::vector<std::pair<int, unsigned long>> sockets_of(int pid) {
  std::vector<std::pair<int, unsigned long>> sockets;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code link_error;
    std::string target = fs::read_symlink(it->path(), link_error).string();
    if (link_error || !target.starts_with("socket:[")) continue;
    sockets.emplace_back(std::atoi(it->path().filename().c_str()),
                         std::strtoul(target.c_str() + 8, nullptr, 10));
  }
  return sockets;
}

// Inodes of the TCP sockets in the LISTEN state on `port`, on any address,
// IPv4 and IPv6. Slow on a busy host: reading these tables walks every TCP
// socket of the network namespace.
std::optional<std::vector<unsigned long>> listening_inodes(int port) {
  std::vector<unsigned long> inodes;
  bool readable = false;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream file(table);
    if (!file) continue;
    readable = true;
    std::string line;
    std::getline(file, line);  // column titles
    while (std::getline(file, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits;
      unsigned long uid = 0, timeout = 0, inode = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode)) {
        continue;
      }
      if (state != "0A") continue;  // TCP_LISTEN
      size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) inodes.push_back(inode);
    }
  }
  if (!readable) return std::nullopt;
  return inodes;
}

// The descriptor through which process `pid` holds a TCP socket listening
// on `port`, or -1; nullopt when that cannot be told. Each socket of the
// process is borrowed for a moment (pidfd_getfd) and asked, which costs a
// few system calls; where the kernel refuses that, the /proc tables are
// searched instead.
std::optional<int> listener_of(int pid, int port) {
  if (pid <= 0) return -1;
  std::vector<std::pair<int, unsigned long>> sockets = sockets_of(pid);
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    bool borrowed_all = true;
    int found = -1;
    for (auto [target, inode] : sockets) {
      int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, target, 0));
      if (fd < 0) {
        // Closed in between (EBADF) is an answer; a refusal is not.
        if (errno != EBADF) borrowed_all = false;
        continue;
      }
      int listening = 0;
      socklen_t length = sizeof listening;
      sockaddr_storage address{};
      socklen_t address_length = sizeof address;
      bool match = ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 &&
                   listening != 0 &&
                   ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_length) == 0;
      if (match) {
        int bound = address.ss_family == AF_INET6
                        ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                        : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
        match = (address.ss_family == AF_INET6 || address.ss_family == AF_INET) && bound == port;
      }
      ::close(fd);
      if (match) {
        found = target;
        break;
      }
    }
    ::close(pidfd);
    if (found >= 0 || borrowed_all) return found;
  }
  std::optional<std::vector<unsigned long>> inodes = listening_inodes(port);
  if (!inodes) return std::nullopt;
  for (auto [target, inode] : sockets) {
    if (std::find(inodes->begin(), inodes->end(), inode) != inodes->end()) return target;
  }
  return -1;
}

}  // namespace

int random_listen_port() {
  static std::mutex mutex;
  static std::mt19937 random{std::random_device{}()};
  auto [low, high] = ephemeral_range();
  std::vector<std::pair<int, int>> ranges;
  if (low > kLowestTestPort) ranges.emplace_back(kLowestTestPort, std::min(low - 1, kHighestPort));
  if (high < kHighestPort) ranges.emplace_back(std::max(high + 1, kLowestTestPort), kHighestPort);
  // An ephemeral range that covers everything leaves no safe place.
  if (ranges.empty()) ranges.emplace_back(kLowestTestPort, kHighestPort);
  int total = 0;
  for (auto [first, last] : ranges) total += last - first + 1;
  std::lock_guard lock(mutex);
  int pick = std::uniform_int_distribution<int>(0, total - 1)(random);
  for (auto [first, last] : ranges) {
    if (pick <= last - first) return first + pick;
    pick -= last - first + 1;
  }
  return kLowestTestPort;
}

std::unique_ptr<ServerProcess> ServerProcess::start(Config config) {
  std::string dir;
  bool own_dir = false;
  if (config.working_dir.empty()) {
    std::string templ = (fs::temp_directory_path() / "chat-relay-e2e-XXXXXX").string();
    char* made = ::mkdtemp(templ.data());
    dir = made ? made : "/tmp";
    own_dir = made != nullptr;
  } else {
    dir = config.working_dir;
  }
  if (config.copy_page) {
    fs::copy(fs::path(source_dir()) / "page", fs::path(dir) / "page",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
  std::unique_ptr<ServerProcess> p;
  if (!config.args.empty()) {
    int port = 0;
    for (size_t i = 0; i + 1 < config.args.size(); ++i) {
      if (config.args[i] == "-p") port = std::atoi(config.args[i + 1].c_str());
    }
    p = launch(config, config.args, dir, port);
    if (port > 0) p->wait_listening(kStartTimeout);
  } else {
    // A port picked by someone else can be taken before the server binds
    // it; the server says so and exits, and it is started on another one.
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
      int port = random_listen_port();
      std::vector<std::string> args = {"-p", std::to_string(port)};
      args.insert(args.end(), config.extra_args.begin(), config.extra_args.end());
      p = launch(config, std::move(args), dir, port);
      if (p->wait_listening(kStartTimeout) || !p->lost_its_port()) break;
    }
  }
  p->own_dir_ = own_dir;
  return p;
}

std::unique_ptr<ServerProcess> ServerProcess::launch(const Config& config,
                                                     std::vector<std::string> args,
                                                     const std::string& dir, int port) {
  std::unique_ptr<ServerProcess> p(new ServerProcess());
  p->dir_ = dir;
  p->port_ = port;
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return p;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return p;
  }
  std::string binary = binary_path();
  std::vector<char*> argv;
  argv.push_back(binary.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Built before fork: the child may only make async-signal-safe calls.
  // Ours first: the first of two entries with the same name wins.
  std::vector<std::string> env = config.env;
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  // Only the soft limit: a test may raise it again once the server runs.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (config.max_fds > 0)
    limit.rlim_cur = std::min(static_cast<rlim_t>(config.max_fds), limit.rlim_max);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    // Nothing else the test runner left open: a descriptor limit then
    // counts the server's own descriptors only.
    ::close_range(3, ~0u, 0);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    if (config.max_fds > 0) ::setrlimit(RLIMIT_NOFILE, &limit);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (pid < 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return p;
  }
  p->pid_ = pid;
  p->out_thread_ = std::thread([raw = p.get(), fd = out_pipe[0]] { raw->reader(fd, &raw->out_); });
  p->err_thread_ = std::thread([raw = p.get(), fd = err_pipe[0]] { raw->reader(fd, &raw->err_); });
  return p;
}

bool ServerProcess::wait_listening(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline && running()) {
    // A connection is the cheap sign that someone listens; the server's own
    // descriptors then tell whether it is this server rather than another
    // holder of the port.
    if (accepts_connections(port_, 100ms)) {
      std::optional<int> fd = listener_of(pid_, port_);
      if (!fd || *fd >= 0) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool ServerProcess::lost_its_port() {
  if (running()) return false;
  return wait_exit() == 1 && err().find("cannot listen on port ") != std::string::npos;
}

int ServerProcess::listening_fd() const {
  return listener_of(pid_, port_).value_or(-1);
}

void ServerProcess::reader(int fd, std::string* sink) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    sink->append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
  // A sanitizer build of the server reports on its standard error.
  if (err_.find("Sanitizer") != std::string::npos ||
      err_.find("runtime error:") != std::string::npos) {
    ADD_FAILURE() << "the server reported:\n" << err_;
  }
  if (own_dir_) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::string ServerProcess::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string ServerProcess::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

bool ServerProcess::wait_for_out(std::string_view needle, std::chrono::milliseconds timeout,
                                 size_t from) const {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (out_.size() > from && out_.find(needle, from) != std::string::npos) return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

bool ServerProcess::wait_for_err(std::string_view needle, std::chrono::milliseconds timeout) const {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (err_.find(needle) != std::string::npos) return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

bool ServerProcess::wait_for_count(std::string_view needle, size_t count,
                                   std::chrono::milliseconds timeout) const {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    size_t found = 0;
    {
      std::lock_guard lock(mutex_);
      for (size_t pos = out_.find(needle); pos != std::string::npos;
           pos = out_.find(needle, pos + needle.size())) {
        ++found;
      }
    }
    if (found >= count) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

bool ServerProcess::running() {
  if (exited_ || pid_ <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exited_ = true;
    status_ = status;
    return false;
  }
  return true;
}

int ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (running()) {
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(5ms);
  }
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

namespace {

long status_kb(int pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
  }
  return -1;
}

}  // namespace

long ServerProcess::rss_kb() const {
  return status_kb(pid_, "VmRSS:");
}

long ServerProcess::peak_rss_kb() const {
  return status_kb(pid_, "VmHWM:");
}

void ServerProcess::reset_peak_rss() const {
  std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5";
}

int ServerProcess::open_fds() const {
  int count = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count;
}

int ServerProcess::settled_fds() const {
  int last = open_fds();
  int same = 0;
  for (int i = 0; i < 100 && same < 4; ++i) {
    std::this_thread::sleep_for(50ms);
    int now = open_fds();
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

bool ServerProcess::wait_for_fds(int count, std::chrono::milliseconds timeout) const {
  auto deadline = Clock::now() + timeout;
  while (open_fds() != count) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool ServerProcess::sanitized() const {
  std::ifstream maps("/proc/" + std::to_string(pid_) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("libasan") != std::string::npos || line.find("libtsan") != std::string::npos)
      return true;
  }
  return false;
}

int soak_scale() {
  const char* text = std::getenv("CHAT_RELAY_SOAK_SCALE");
  int scale = text ? std::atoi(text) : 1;
  return scale > 0 ? scale : 1;
}

long raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return static_cast<long>(limit.rlim_cur);
}

bool wait_stopped(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    bool all = true;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream stat(task.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // The state follows the command name, which may hold ") ".
      size_t close = line.rfind(')');
      if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'T') {
        all = false;
        break;
      }
    }
    if (all && !ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

pid_t spawn_logged(const std::vector<std::string>& argv_in, const std::string& log) {
  std::vector<std::string> args = argv_in;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
    }
    ::close_range(3, ~0u, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace chat_relay::testing
