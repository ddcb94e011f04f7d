// Cluster mode: several relay nodes share one name space through NATS. Each
// node keeps its own ConnectionRegistry; this component tells the others
// which names it holds (claims in a JetStream key-value bucket, whose
// revisions order competing registrations), keeps a view of everyone's
// claims, carries messages to the node that holds the recipient, and writes
// the messages that other nodes send to its own clients.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/codec.hpp"

namespace chat_relay {

class WebSocketConnection;

// A cross-node answer that does not come within this time counts as a failed
// write: the sender's session must go on to its next message, and a node
// that is alive answers within milliseconds.
inline constexpr std::chrono::seconds kRemoteAnswerLimit{2};

class Cluster {
 public:
  struct ForwardResult {
    cluster_codec::Outcome outcome = cluster_codec::Outcome::kNotFound;
    std::string failure_text;
  };

  // Connects to the NATS server(s) in `urls` (one URL or a comma-separated
  // list) and starts the background work. When NATS cannot be reached, writes
  // one line to standard error and keeps trying in the background; the node
  // serves its own clients meanwhile.
  explicit Cluster(std::string_view urls);
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // Gives the cluster the server's event loops, before they run: each gets a
  // NATS connection of its own that it polls itself, and the messages for
  // the names it serves are addressed to it.
  void attach_loops(const std::vector<boost::asio::io_context*>& loops);

  // Registry hooks, called within the registry's write lock: they only queue
  // work, never touch the network.
  void claim(std::string_view name, std::weak_ptr<WebSocketConnection> connection);
  // Gives the name up only while this node's claim is that of `connection`:
  // a newer registration of the name keeps its claim.
  void release(std::string_view name, const WebSocketConnection* connection);

  // For a recipient that is not registered on this node: carries the message
  // to the node that holds it and waits (at most kRemoteAnswerLimit) for its
  // answer. kNotFound when no node holds the name or NATS is away.
  boost::asio::awaitable<ForwardResult> forward(std::string_view msg_type, std::string_view message,
                                                std::string_view sender,
                                                std::string_view recipient);

  // Names registered in the whole cluster: this node's registry plus the
  // names that live nodes hold; this node's alone while NATS is away.
  size_t count() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The process's cluster, or null when cluster mode is off.
Cluster* cluster();
// Turns cluster mode on for the process (once, at start-up).
void start_cluster(std::string_view urls);

}  // namespace chat_relay
