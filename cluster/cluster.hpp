// Cluster mode: several relay nodes share one name space through NATS. Each
// node keeps its own ConnectionRegistry; this component tells the others
// which names it holds (claims in a JetStream key-value bucket, whose
// revisions order competing registrations), keeps a view of everyone's
// claims, carries messages to the node that holds the recipient, and writes
// the messages that other nodes send to its own clients. The rules of who
// holds a name are in cluster/view, the per-loop carrying of messages in
// cluster/lane, the bytes on the wire in cluster/codec; this part runs the
// threads and the NATS connections that join them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "relay/connection_registry.hpp"
#include "relay/remote_recipients.hpp"

namespace chat_relay {

class WebSocketConnection;

// The registry's observer (claims follow its entries) and the relay step's
// remote recipients. `registry` is this node's and must outlive the cluster:
// the cluster writes other nodes' messages to its connections and drops the
// names that another node took over.
class Cluster final : public RegistryObserver, public RemoteRecipients {
 public:
  // Connects to the NATS server(s) in `urls` (one URL or a comma-separated
  // list) and starts the background work. When NATS cannot be reached, writes
  // one line to standard error and keeps trying in the background; the node
  // serves its own clients meanwhile.
  Cluster(std::string_view urls, ConnectionRegistry& registry);
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // Gives the cluster the server's event loops, before they run: each gets a
  // NATS connection of its own that it polls itself, and the messages for
  // the names it serves are addressed to it.
  void attach_loops(const std::vector<boost::asio::io_context*>& loops);

  // Registry hooks, called within the registry's write lock: they only queue
  // work, never touch the network. A registration claims the name.
  void on_register(std::string_view name,
                   const std::shared_ptr<WebSocketConnection>& connection) override;
  // Gives the name up only while this node's claim is that of `connection`:
  // a newer registration of the name keeps its claim.
  void on_unregister(std::string_view name, const WebSocketConnection* connection) override;

  // For a recipient that is not registered on this node: hands the message
  // to the node that holds it, by this node's view, and returns at once; the
  // answer is printed when it comes (see Lane). kNoHolder when no live node
  // holds the name or NATS is away.
  Sent send(const std::shared_ptr<WebSocketConnection>& from, std::string_view msg_type,
            std::string_view message, std::string_view sender, std::string_view recipient) override;
  boost::asio::awaitable<void> room(const std::shared_ptr<WebSocketConnection>& from) override;

  // For a graceful stop: gives up every name this node holds, and claims
  // none from now on, so the other nodes stop routing here and a client
  // that reconnects elsewhere takes its name at once. Returns once NATS has
  // the releases, or after `limit` (at once while NATS is away).
  void release_names(std::chrono::milliseconds limit);

  // Names registered in the whole cluster: this node's registry plus the
  // names that live nodes hold; this node's alone while NATS is away.
  size_t count() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace chat_relay
