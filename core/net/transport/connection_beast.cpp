// Connections and streams: ngtcp2's events, flushing packets out, timers,
// and the public Connection, Incoming, SendStream and RecvStream handles.
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/net/transport/engine.hpp"

namespace tervik::transport {

namespace detail {

// ---------------------------------------------------------------------------
// ConnState

ConnState::ConnState(std::shared_ptr<EndpointState> e, const Strand& s)
    : ep(std::move(e)), strand(s), path_timer(s), timer(s), state_signal(s), streams_signal(s) {}

// Runs once the TLS handshake is done. It marks the connection established and wakes whoever waits
// on it: `Incoming::accept()` through `state_signal`, a dialer through `dial_signal`.
// `remote_key`, `alpn` and `phase` are set before the signals, so a woken waiter finds them filled
// in.
void ConnState::on_handshake_completed() {
  if (!verified_key) {
    // Only records the failure and leaves the phase at handshaking. `on_packet()` looks for
    // exactly that pair after `read_packet()` returns, and closes the connection there.
    failure = "peer did not authenticate";
    return;
  }
  remote_key = *verified_key;
  alpn = q->alpn();
  phase = Phase::established;
  // Counts this server handshake as over. `retire()` does the same for a connection that is still
  // handshaking, and since the phase has just changed, one connection is never counted down twice.
  if (server && ep->handshaking_servers > 0) --ep->handshaking_servers;
  if (keep_alive_ns > 0) q->set_keep_alive(keep_alive_ns);
  state_signal.notify();
  if (dial_signal) dial_signal->notify();
  if (!has_relay_path()) add_fallback_relay();
  publish_paths();
  if (has_relay_path()) {
    // Addresses a relay passed on before the handshake was done.
    auto hint = ep->punch_hints.find(remote_key);
    // The hint is erased whether or not it is still fresh enough to use, so a stale one cannot be
    // picked up by a later connection to the same key.
    if (hint != ep->punch_hints.end()) {
      if (now_ns() - hint->second.at_ns < PUNCH_HINT_LIFETIME_NS) punch(hint->second.addrs);
      ep->punch_hints.erase(hint);
    }
    if (!server) request_punch();
  }
}

// The endpoint's `by_cid` map routes packets by connection ID and holds a strong reference to this
// connection. `cids` is the reverse list, which `retire()` walks to take those entries out again.
void ConnState::on_new_cid(std::span<const std::uint8_t> cid) {
  auto key = cid_key(cid);
  cids.push_back(key);
  ep->by_cid[key] = shared_from_this();
}

void ConnState::on_retired_cid(std::span<const std::uint8_t> cid) {
  auto key = cid_key(cid);
  auto it = ep->by_cid.find(key);
  // Erases the entry only if it still points at this connection; the same key may by now belong to
  // another one.
  if (it != ep->by_cid.end() && it->second.get() == this) ep->by_cid.erase(it);
  cids.erase(std::remove(cids.begin(), cids.end(), key), cids.end());
}

void ConnState::on_packet(std::span<const std::uint8_t> data, const SocketAddress* from, RelayLink* link) {
  if (!q) return;
  const std::uint64_t now = now_ns();
  switch (q->read_packet(data, virtual_local(), virtual_remote(), now)) {
    case quic::ReadResult::ok:
      // The packet was read without error, but a callback on the way may have refused the peer, as
      // `on_handshake_completed()` does without a verified key. The connection is closed here,
      // before the packet counts as heard.
      if (phase == Phase::handshaking && !failure.empty()) {
        fail_fatal();
        return;
      }
      last_heard_ns.store(now, std::memory_order_relaxed);
      note_rx(from, link, now);
      // A writer waiting for acknowledgements may have nothing new to send, so its stream could
      // sit outside the schedule. The probe puts it back so that a flush can offer it to ngtcp2
      // again; a `gone` answer there wakes the writer. `flush()` clears the flag after the write,
      // and until then the stream is not scheduled a second time.
      for (auto& w : waiting_writers) {
        if (!w->probe && !w->stopped_code && !w->closed) {
          w->probe = true;
          schedule(w);
        }
      }
      return;
    case quic::ReadResult::draining: {
      auto info = q->close_info();
      CloseReason r;
      if (info.application) {
        r.kind = CloseReason::Kind::application;
        r.reason = info.reason;
      } else {
        r.kind = CloseReason::Kind::transport;
        r.reason = describe_peer_close(info);
      }
      r.code = info.code;
      // A dial or accept that is still waiting reports `failure`, so the peer's close is kept
      // there as text. An earlier cause is not overwritten.
      if (phase == Phase::handshaking && failure.empty()) failure = r.to_string();
      retire(std::move(r));
      return;
    }
    case quic::ReadResult::drop:
      retire({CloseReason::Kind::transport, 0, "connection dropped"});
      return;
    case quic::ReadResult::fatal:
      fail_fatal();
      return;
  }
}

// Sends CONNECTION_CLOSE for the error ngtcp2 ran into and drops the
// connection.
void ConnState::fail_fatal() {
  if (!q) return;
  // A failure recorded earlier, such as a missing peer key, wins over ngtcp2's own error text. The
  // text has to be read and the close packet written before `retire()`, which frees `q`.
  std::string text = failure.empty() ? q->last_error_text() : failure;
  if (failure.empty()) failure = text;
  std::uint8_t buf[1500];
  std::size_t n = q->write_close(buf, sizeof buf, false, 0, {}, now_ns());
  if (n > 0) transmit(buf, n, n);
  retire({CloseReason::Kind::transport, 0, text});
}

// Asks for a flush on a later turn of the strand. Many calls in one turn, say one per written
// chunk, end up as a single flush.
void ConnState::schedule_flush() {
  if (flush_posted || !q) return;
  flush_posted = true;
  asio::post(strand, [self = shared_from_this()] {
    // Cleared before `flush()` runs, because a flush that spends its budget calls
    // `schedule_flush()` itself. With the flag still set that call would do nothing and the rest
    // of the data would wait for another event.
    self->flush_posted = false;
    self->flush();
  });
}

// Fills packets until ngtcp2 has no more to send, congestion control stops it, the socket is full
// or the budget is spent. Waiting datagrams go first, then the stream `pick_stream()` returns.
// Finished packets collect in the endpoint's shared `txbuf` and leave as one GSO batch of
// equal-sized segments.
void ConnState::flush() {
  if (!q || is_closed()) return;
  if (ep->tx_blocked) {
    // The queue holds a weak pointer, so waiting for the socket does not keep a retired connection
    // alive.
    ep->waiting_flush.push_back(weak_from_this());
    return;
  }
  const std::size_t max_pkt = q->max_packet_size();
  std::uint8_t* buf = ep->txbuf.data();
  std::size_t batch = 0, seg = 0, nseg = 0, total = 0;
  const std::uint64_t ts = now_ns();
  bool yielded = false;

  auto send_out = [&]() -> bool {
    if (batch == 0) return true;
    bool ok = transmit(buf, batch, seg);
    batch = seg = nseg = 0;
    // Parked behind a full socket: carry on once it drains.
    if (!ok) ep->waiting_flush.push_back(weak_from_this());
    return ok;
  };

  // Puts a finished packet of `size` bytes (at buf + batch) into the batch;
  // false when the flush must stop (the socket is full, or the budget is
  // spent).
  auto add_packet = [&](std::size_t size) -> bool {
    ep->datagrams_sent++;
    if (nseg == 0) {
      // The first packet of a batch fixes the segment size that the ones after it are measured
      // against.
      seg = size;
      batch = size;
      nseg = 1;
    } else if (size > seg) {
      // A bigger packet cannot join a GSO batch of smaller ones.
      std::size_t pkt_at = batch;
      if (!send_out()) return false;  // parked; this packet waits for it and goes next
      // The bigger packet was written behind the batch that has just left, so it moves to the
      // front and starts a new one. With two packets of 1200 bytes batched and one of 1350 next,
      // the 2400 bytes go out, and the 1350 bytes move from offset 2400 to 0 with `seg` now 1350.
      std::memmove(buf, buf + pkt_at, size);
      batch = seg = size;
      nseg = 1;
    } else {
      batch += size;
      ++nseg;
      // Only the last segment of a GSO batch may be shorter than the others, so a short packet
      // ends the batch. After 1200 and 1200, a packet of 300 sends all 2700 bytes at once.
      if (size < seg && !send_out()) return false;
    }
    total += size;
    if (total >= FLUSH_BUDGET) {
      // Ends this flush so that other work on the strand gets a turn. What is already batched is
      // still sent below, and another flush is then posted for the rest.
      yielded = true;
      return false;
    }
    return true;
  };

  bool datagrams_ok = q->handshake_completed();
  for (;;) {
    // Keeps room for one packet of full size at `buf + batch` before ngtcp2 writes there, and caps
    // the number of segments in a batch.
    if (nseg >= BATCH_SEGMENTS || batch + max_pkt > BATCH_BYTES) {
      if (!send_out()) break;
    }
    if (datagrams_ok && !dgram_out.empty()) {
      auto& d = dgram_out.front();
      if (d.size() > q->max_datagram_payload()) {
        // It can never fit (or the peer takes none): lost, as on the wire.
        dgram_out_bytes -= d.size();
        dgram_out.pop_front();
        continue;
      }
      auto r = q->write_datagram(buf + batch, max_pkt, d, true, ts);
      // Acceptance is separate from the packet being finished. A datagram that went into a packet
      // with room left comes back as accepted with `more` and must leave the queue now, or it
      // would be sent twice. One that was not accepted stays at the front for the next packet.
      if (r.accepted) {
        dgram_out_bytes -= d.size();
        dgram_out.pop_front();
      }
      using K = quic::WriteResult::Kind;
      if (r.kind == K::more) continue;
      if (r.kind == K::packet) {
        if (!add_packet(r.size)) break;
        continue;
      }
      if (r.kind == K::fatal) {
        send_out();
        fail_fatal();
        return;
      }
      if (r.kind == K::gone) {
        // A datagram refused for good is dropped; left at the front, it would be offered again in
        // every round of this loop.
        if (!r.accepted && !dgram_out.empty()) {
          dgram_out_bytes -= dgram_out.front().size();
          dgram_out.pop_front();
        }
        continue;
      }
      // Limited by congestion control: streams are too; stop here.
      datagrams_ok = false;
    }
    std::shared_ptr<StreamState> s = pick_stream();
    iovec iov[MAX_IOV];
    std::size_t niov = 0;
    bool fin = false;
    if (s) {
      std::uint64_t off = s->send_base;
      std::uint64_t offered = 0;
      std::size_t i = s->send_idx;
      for (; i < s->chunks.size() && niov < MAX_IOV; ++i) {
        auto& c = s->chunks[i];
        // Skips what was already sent of a chunk. With `send_base` 1000, `sent` 1200 and chunks of
        // 500 and 800 bytes, the first offers its last 300 bytes and the second, starting at
        // offset 1500, all 800.
        std::size_t skip = s->sent > off ? static_cast<std::size_t>(s->sent - off) : 0;
        if (c.size() > skip) {
          iov[niov++] = {c.data() + skip, c.size() - skip};
          offered += c.size() - skip;
        }
        off += c.size();
      }
      // FIN goes along only when this call offers everything up to the end of the queue. When
      // MAX_IOV cuts the list short, `sent + offered` stays below `queued` and FIN waits for a
      // later write.
      fin = s->fin_requested && s->sent + offered == s->queued;
    }
    // With no stream ready the id is -1: ngtcp2 then completes a packet already begun, or writes
    // one holding only control frames such as acknowledgements.
    auto r = q->write_stream(buf + batch, max_pkt, s ? s->id : -1, iov, niov, fin, s != nullptr, ts);
    if (s) s->probe = false;
    if (s && r.consumed > 0) {
      s->sent += static_cast<std::uint64_t>(r.consumed);
      while (s->send_idx < s->chunks.size()) {
        auto& c = s->chunks[s->send_idx];
        // The last chunk may still have spare capacity that `write_all()` appends to. The index
        // stays on it even when all its bytes are sent; moving past it would leave bytes added
        // later unsent.
        bool growable = s->send_idx + 1 == s->chunks.size() && c.size() < c.capacity();
        if (growable || s->send_base + c.size() > s->sent) break;
        s->send_base += c.size();
        ++s->send_idx;
      }
    }
    if (s && r.fin_taken) s->fin_sent = true;
    using K = quic::WriteResult::Kind;
    switch (r.kind) {
      case K::more:
        // The packet has room left: the next stream (or none) completes it.
        if (s) rotate(s);
        continue;
      case K::blocked:
        if (s) {
          // The stream is out of flow-control credit. It leaves the schedule, so the next round
          // picks another stream instead of this one again.
          s->blocked = true;
          unschedule(s);
        }
        continue;
      case K::gone:
        if (s) {
          unschedule(s);
          // ngtcp2 no longer takes data for this stream. Unless this side reset it or a stop code
          // is already known, code 0 stands in, so that waiting and later writers see the stream
          // as stopped.
          if (!s->reset_sent && !s->stopped_code) s->stopped_code = 0;
          s->send_signal.notify();
        }
        continue;
      case K::limited:
        break;
      case K::fatal:
        send_out();
        fail_fatal();
        return;
      case K::packet: {
        if (s) rotate(s);
        // This break leaves only the switch; the one after the switch then ends the loop, as it
        // does for `limited`. The other cases use `continue` to go on.
        if (!add_packet(r.size)) break;
        continue;
      }
    }
    break;
  }
  send_out();
  if (!q) return;
  // Pacing starts only once the handshake is done: before the first RTT
  // sample ngtcp2 0.12 paces as if the RTT were 333 ms and would hold back
  // the client's second flight. Loopback has no queue on the way to protect
  // and pacing would only add timer wake-ups: it is not paced.
  if (q->handshake_completed() && !remote_sa.is_loopback()) q->update_pkt_tx_time(ts);
  // Published as an atomic so that `Connection::rtt()` can read it from any thread without
  // entering the strand.
  rtt_ns.store(q->smoothed_rtt_ns(), std::memory_order_relaxed);
  if (yielded && !ep->tx_blocked) schedule_flush();
  arm_timer();
}

void ConnState::arm_timer() {
  if (!q) return;
  std::uint64_t exp = q->expiry();
  // A wake-up already set no later than the new expiry stays; firing early,
  // it looks at the expiry again. Moving it to every later expiry would
  // restart the timer after nearly each flush (the loss timer moves on with
  // every packet sent).
  if (exp >= timer_at) return;
  timer_at = exp;
  // Cancelling cannot recall a handler that is already queued with success. Such a handler carries
  // an older generation number and returns without acting.
  ++timer_gen;
  std::uint64_t now = now_ns();
  timer.expires_after(std::chrono::nanoseconds(exp > now ? exp - now : 0));
  timer.async_wait([w = weak_from_this(), gen = timer_gen](boost::system::error_code ec) {
    if (ec) return;
    auto self = w.lock();
    if (!self || self->timer_gen != gen) return;
    // Reset before anything else, since no wake-up is pending now. `arm_timer()` compares the new
    // expiry with `timer_at`; if the old value stayed, a later expiry would count as covered and
    // no timer would be set.
    self->timer_at = UINT64_MAX;
    if (!self->q) return;
    // The expiry moved on while the timer ran. Set for 100 ms with the expiry now at 130 ms, it
    // fires at 100, finds nothing due and is armed again for the remaining 30.
    if (now_ns() < self->q->expiry()) {
      self->arm_timer();
      return;
    }
    self->on_timer();
  });
}

void ConnState::on_timer() {
  if (!q) return;
  switch (q->handle_expiry(now_ns())) {
    case quic::ExpiryResult::ok:
      // Handling the expiry only updates ngtcp2's state. Probes and retransmissions it made due
      // are written by this flush, which also arms the timer for the next expiry.
      flush();
      return;
    case quic::ExpiryResult::idle:
      if (phase == Phase::handshaking && failure.empty()) failure = "timed out";
      retire({CloseReason::Kind::timed_out, 0, "idle timeout"});
      return;
    case quic::ExpiryResult::handshake_timeout:
      if (failure.empty()) failure = "handshake timed out";
      retire({CloseReason::Kind::timed_out, 0, "handshake timed out"});
      return;
    case quic::ExpiryResult::fatal:
      fail_fatal();
      return;
  }
}

// Runs on the strand; the public `Connection::close()` and the last handle's release both post to
// it. The close packet is written once, before `retire()` frees `q`, and a second call finds the
// connection closed and returns.
void ConnState::close(std::uint64_t code, std::string_view reason) {
  if (!q || is_closed()) return;
  reason = reason.substr(0, std::min(reason.size(), MAX_CLOSE_REASON));
  std::uint8_t buf[2048];
  std::size_t n = q->write_close(buf, sizeof buf, true, code, reason, now_ns());
  if (n > 0) transmit(buf, n, n);
  if (phase == Phase::handshaking && failure.empty()) failure = "connection attempt abandoned";
  retire({CloseReason::Kind::local, code, std::string(reason)});
}

void ConnState::on_peer_reset() {
  // Counts only on an established connection. No close packet is sent in return; the connection is
  // just retired.
  if (!q || is_closed() || phase != Phase::established) return;
  retire({CloseReason::Kind::peer_reset, 0, ""});
}

// Sends a PING at once, without waiting for the keep-alive timer, and then flushes whatever else
// is due. The PING packet stays within STANDARD_UDP_PAYLOAD even when the path currently takes
// larger packets.
void ConnState::nudge() {
  if (!q || is_closed() || phase != Phase::established) return;
  std::uint8_t buf[STANDARD_UDP_PAYLOAD];
  std::size_t cap = std::min(sizeof buf, q->max_packet_size());
  std::size_t n = q->write_ping(buf, cap, keep_alive_ns, now_ns());
  if (n > 0) {
    ep->datagrams_sent++;
    transmit(buf, n, n);
  }
  flush();
}

// The one place where a connection ends; each kind of close comes through here and only the first
// has an effect. It removes the connection from the endpoint, frees the QUIC state and wakes all
// waiters, which then find the phase closed.
void ConnState::retire(CloseReason reason) {
  if (is_closed()) return;
  if (server && phase == Phase::handshaking && ep->handshaking_servers > 0) --ep->handshaking_servers;
  phase = Phase::closed;
  {
    std::lock_guard lock(mu);
    // `Connection::close()` may have stored a reason already from another thread; that first
    // reason stays.
    if (!close_reason) close_reason = std::move(reason);
  }
  // The endpoint's maps may hold the last references to this connection. This one keeps the object
  // alive until the function returns.
  auto self = shared_from_this();
  for (const auto& key : cids) {
    auto it = ep->by_cid.find(key);
    if (it != ep->by_cid.end() && it->second == self) ep->by_cid.erase(it);
  }
  cids.clear();
  ep->conns.erase(self);
  ++timer_gen;
  timer.cancel();
  path_timer.cancel();
  sched.clear();
  dgram_out.clear();
  dgram_out_bytes = 0;
  datagram_sink = nullptr;
  q.reset();  // frees ngtcp2 and TLS state; stream buffers may go after it
  // The streams hold this connection; dropping them here breaks the cycle.
  // Their handles keep what they need and now see a closed connection.
  auto gone = std::move(streams);
  streams.clear();
  incoming_streams.clear();
  waiting_writers.clear();
  // The schedule was emptied above, so the flag has to follow. Readers and writers woken here
  // check their stream again: a reader with buffered bytes still gets them, others see the closed
  // connection.
  for (auto& [id, s] : gone) {
    s->scheduled = false;
    s->send_signal.notify();
    s->recv_signal.notify();
  }
  state_signal.notify();
  streams_signal.notify();
  if (dial_signal) dial_signal->notify();
}

// May be called on any thread. When the last handle goes, the close is posted to the strand, and
// the count is read again there because a new handle may have been made in the meantime.
void ConnState::release_handle() {
  if (handles.fetch_sub(1) != 1) return;
  asio::post(strand, [self = shared_from_this()] {
    if (self->handles.load() == 0) self->close(0, "");
  });
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Public handles

using namespace detail;

// --- SendStream ---

SendStream::SendStream() noexcept = default;
// Each open handle counts towards keeping the connection open. A move takes over the pointer and
// leaves the source empty, so it changes no count; a moved-from handle releases nothing.
SendStream::SendStream(std::shared_ptr<StreamState> state) noexcept : state_(std::move(state)) {
  if (state_) state_->conn->handles++;
}
SendStream::SendStream(SendStream&& o) noexcept : state_(std::move(o.state_)) {}
SendStream& SendStream::operator=(SendStream&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
  }
  return *this;
}
SendStream::~SendStream() { release(); }

void SendStream::release() noexcept {
  if (!state_) return;
  auto s = std::move(state_);
  try {
    asio::post(s->conn->strand, [s] {
      // Dropping an unfinished stream finishes it: queued bytes and FIN still go out. The flush is
      // posted before `release_handle()` can post a close, so it gets its turn on the strand
      // first.
      if (!s->fin_requested && !s->reset_sent && !s->conn->is_closed()) {
        s->fin_requested = true;
        s->conn->schedule(s);
        s->conn->schedule_flush();
      }
      s->conn->release_handle();
    });
  } catch (...) {
  }
}

std::int64_t SendStream::id() const noexcept { return state_ ? state_->id : -1; }

boost::asio::any_io_executor SendStream::executor() const {
  if (!state_) throw TransportError(TransportError::Kind::closed, "stream is not open");
  return state_->conn->strand;
}

void SendStream::set_priority(std::int32_t priority) {
  auto s = state_;
  asio::post(s->conn->strand, [s, priority] {
    if (s->priority == priority) return;
    // The stream leaves the schedule under its old priority and returns under the new one, so its
    // priority never changes while it is scheduled. A stream that was not scheduled stays out.
    bool was = s->scheduled;
    s->conn->unschedule(s);
    s->priority = priority;
    if (was) s->conn->schedule(s);
  });
}

boost::asio::awaitable<void> SendStream::write_all(std::string_view data) { co_await write_all(as_bytes(data)); }

namespace {
// Called at the start of a write and again after every wait, since all of these states can change
// while a writer sleeps. A closed connection is reported before anything wrong with the stream
// itself.
void check_writable(const StreamState& s) {
  check_conn(s);
  if (s.stopped_code) {
    throw TransportError(TransportError::Kind::stopped,
                         fmt::format("stream stopped by peer (code {})", *s.stopped_code), *s.stopped_code);
  }
  if (s.reset_sent) throw TransportError(TransportError::Kind::closed, "stream was reset");
  if (s.fin_requested) throw TransportError(TransportError::Kind::closed, "stream is finished");
}
}  // namespace

// Returns once all the bytes are in stream buffers, not when they are sent or acknowledged. It
// waits while unacknowledged data is at SEND_BUFFER_LIMIT, so a slow peer slows the writer down.
// The caller's `data` must stay valid until then.
boost::asio::awaitable<void> SendStream::write_all(std::span<const std::uint8_t> data) {
  auto s = state_;
  if (!s) throw TransportError(TransportError::Kind::closed, "stream is not open");
  if (data.size() >= CALLER_COPY_MIN && !on_endpoint_thread(s->conn->strand)) {
    // A large write is copied into stream buffers here, on the caller's
    // thread, a slice at a time; the endpoint's thread only links them in.
    for (std::size_t off = 0; off < data.size();) {
      std::size_t n = std::min(CALLER_COPY_SLICE, data.size() - off);
      std::vector<std::vector<std::uint8_t>> blocks;
      for (std::size_t done = 0; done < n;) {
        auto b = s->conn->pool.take(SEND_CHUNK);
        std::size_t take = std::min(SEND_CHUNK, n - done);
        b.insert(b.end(), data.data() + off + done, data.data() + off + done + take);
        done += take;
        blocks.push_back(std::move(b));
      }
      auto op = [s, blocks = std::move(blocks), n]() mutable -> boost::asio::awaitable<void> {
        try {
          for (;;) {
            check_writable(*s);
            // Any room below the limit lets the whole slice in, as its blocks are already filled.
            // Unacknowledged data can thus pass the limit by almost one slice, while the path
            // further down stops exactly at it.
            if (s->queued - s->acked < SEND_BUFFER_LIMIT) break;
            co_await wait_as_writer(s);
          }
        } catch (...) {
          // The blocks were never linked into the stream, so they go back to the pool before the
          // error reaches the caller.
          for (auto& b : blocks) s->conn->pool.give(std::move(b));
          throw;
        }
        for (auto& b : blocks) s->chunks.push_back(std::move(b));
        s->queued += n;
        s->conn->schedule(s);
        s->conn->schedule_flush();
      };
      co_await on_strand(s->conn->strand, std::move(op));
      off += n;
    }
    co_return;
  }
  auto op = [s, data]() -> boost::asio::awaitable<void> {
    std::size_t off = 0;
    while (off < data.size()) {
      check_writable(*s);
      std::uint64_t inflight = s->queued - s->acked;
      if (inflight >= SEND_BUFFER_LIMIT) {
        co_await wait_as_writer(s);
        continue;
      }
      // Only what fits under the limit is copied in this round. With a limit of 1000 and 700 bytes
      // unacknowledged, a write of 500 stores 300, then waits for acknowledgements before storing
      // the other 200.
      std::size_t room = static_cast<std::size_t>(SEND_BUFFER_LIMIT - inflight);
      std::size_t n = std::min(room, data.size() - off);
      while (n > 0) {
        if (s->chunks.empty() || s->chunks.back().size() == s->chunks.back().capacity()) {
          s->chunks.push_back(s->conn->pool.take(std::clamp(n, MIN_SEND_CHUNK, SEND_CHUNK)));
        }
        auto& last = s->chunks.back();
        // Fills a chunk only up to its capacity, so the vector never reallocates. ngtcp2 may still
        // refer to bytes already sent from it until they are acknowledged, and they must not move.
        std::size_t take = std::min(n, last.capacity() - last.size());
        last.insert(last.end(), data.data() + off, data.data() + off + take);
        off += take;
        n -= take;
        s->queued += take;
      }
      s->conn->schedule(s);
      s->conn->schedule_flush();
    }
  };
  co_await in_place_or_hop(s->conn->strand, op);
}

boost::asio::awaitable<void> SendStream::finish() {
  auto s = state_;
  if (!s) co_return;
  auto op = [s]() -> boost::asio::awaitable<void> {
    // Finishing twice, or after the peer stopped the stream, is not an error and returns before
    // the connection is checked. To wait for delivery, use `acknowledged()`.
    if (s->stopped_code || s->fin_requested) co_return;
    check_conn(*s);
    if (s->reset_sent) throw TransportError(TransportError::Kind::closed, "stream was reset");
    s->fin_requested = true;
    s->conn->schedule(s);
    s->conn->schedule_flush();
    co_return;
  };
  co_await in_place_or_hop(s->conn->strand, op);
}

boost::asio::awaitable<void> SendStream::acknowledged() {
  auto s = state_;
  if (!s) co_return;
  auto op = [s]() -> boost::asio::awaitable<void> {
    for (;;) {
      if (s->stopped_code || s->closed) co_return;
      // All queued bytes are acknowledged and a requested FIN has at least been sent. With 500
      // bytes queued and 500 acknowledged but FIN still unsent, it goes on waiting.
      if (s->acked >= s->queued && (!s->fin_requested || s->fin_sent)) co_return;
      check_conn(*s);
      if (s->reset_sent) co_return;
      co_await wait_as_writer(s);
    }
  };
  co_await in_place_or_hop(s->conn->strand, op);
}

std::uint64_t SendStream::acknowledged_bytes() const noexcept {
  // `acked` belongs to the strand; `acked_shown` is its atomic copy for readers on other threads.
  return state_ ? state_->acked_shown.load(std::memory_order_relaxed) : 0;
}

void SendStream::reset(std::uint64_t code) {
  auto s = state_;
  if (!s) return;
  asio::post(s->conn->strand, [s, code] {
    if (s->reset_sent || s->conn->is_closed()) return;
    s->reset_sent = true;
    // Off the schedule first, so that no later flush offers more bytes of a stream that has been
    // reset.
    s->conn->unschedule(s);
    if (s->conn->q) s->conn->q->shutdown_write(s->id, code);
    s->conn->schedule_flush();
  });
}

// --- RecvStream ---

RecvStream::RecvStream() noexcept = default;
// The two halves of a bidirectional stream share one state but count as two handles, so dropping
// one of them leaves the connection open for the other.
RecvStream::RecvStream(std::shared_ptr<StreamState> state) noexcept : state_(std::move(state)) {
  if (state_) state_->conn->handles++;
}
RecvStream::RecvStream(RecvStream&& o) noexcept : state_(std::move(o.state_)) {}
RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
  }
  return *this;
}
RecvStream::~RecvStream() { release(); }

namespace {
void stop_reading(const std::shared_ptr<StreamState>& s, std::uint64_t code) {
  if (s->read_stopped) return;
  s->read_stopped = true;
  std::size_t dropped = s->rbuf_bytes;
  s->rbuf.clear();
  s->rbuf_bytes = 0;
  s->rbuf_pos = 0;
  if (s->conn->q && !s->conn->is_closed()) {
    // Bytes that are thrown away unread are still credited to the peer, as if they had been read.
    if (dropped > 0) s->conn->q->extend_stream_window(s->id, dropped);
    s->conn->q->shutdown_read(s->id, code);
    s->conn->schedule_flush();
  }
  s->recv_signal.notify();
}

// Copies buffered bytes into `out`; returns how many. Grants the peer the
// same amount of flow-control credit.
std::size_t take_buffered(const std::shared_ptr<StreamState>& s, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size() && !s->rbuf.empty()) {
    // `rbuf_pos` counts the bytes already taken from the front buffer only. With 600 of 1000 taken
    // and 500 in the next buffer, a read of 700 copies 400, gives the front back to the pool,
    // copies 300 more and leaves `rbuf_pos` at 300.
    auto& front = s->rbuf.front();
    std::size_t n = std::min(out.size() - done, front.size() - s->rbuf_pos);
    std::memcpy(out.data() + done, front.data() + s->rbuf_pos, n);
    done += n;
    s->rbuf_pos += n;
    if (s->rbuf_pos == front.size()) {
      s->conn->pool.give(std::move(front));
      s->rbuf.pop_front();
      s->rbuf_pos = 0;
    }
  }
  s->rbuf_bytes -= done;
  if (done > 0 && s->conn->q && !s->conn->is_closed()) {
    s->conn->q->extend_stream_window(s->id, done);
    s->conn->schedule_flush();
  }
  return done;
}

// Buffered bytes handed to a reader's own thread to copy: whole buffers
// taken off the stream, the first one from `first_pos` on.
struct Lent {
  std::vector<std::vector<std::uint8_t>> blocks;
  std::size_t first_pos = 0;
  std::size_t bytes = 0;
};

// Takes whole receive buffers holding at most `limit` bytes off the stream
// (nothing when the first one alone holds more) and grants the peer their
// credit.
Lent lend_buffered(const std::shared_ptr<StreamState>& s, std::size_t limit) {
  Lent out;
  while (!s->rbuf.empty()) {
    // Only the first buffer can be partly read. With 600 of 1000 bytes taken, a second buffer of
    // 500 and a limit of 700, the first is lent with its 400 bytes and the second stays, as 900
    // would not fit.
    std::size_t avail = s->rbuf.front().size() - (out.blocks.empty() ? s->rbuf_pos : 0);
    if (out.bytes + avail > limit) break;
    if (out.blocks.empty()) out.first_pos = s->rbuf_pos;
    out.bytes += avail;
    out.blocks.push_back(std::move(s->rbuf.front()));
    s->rbuf.pop_front();
  }
  if (out.blocks.empty()) return out;
  s->rbuf_pos = 0;
  s->rbuf_bytes -= out.bytes;
  if (s->conn->q && !s->conn->is_closed()) {
    s->conn->q->extend_stream_window(s->id, out.bytes);
    s->conn->schedule_flush();
  }
  return out;
}

// One read on the strand: at least one byte, or 0 at the end of the stream.
boost::asio::awaitable<std::size_t> read_some_here(const std::shared_ptr<StreamState>& s, std::span<std::uint8_t> out) {
  // The order of the checks decides what a reader sees. A peer's reset wins over bytes still
  // buffered, while buffered bytes and a clean end are delivered even after the connection has
  // closed.
  for (;;) {
    if (s->reset_code) {
      throw TransportError(TransportError::Kind::reset, fmt::format("stream reset by peer (code {})", *s->reset_code),
                           *s->reset_code);
    }
    if (s->rbuf_bytes > 0) co_return take_buffered(s, out);
    if (s->recv_fin) co_return 0;
    if (s->read_stopped) throw TransportError(TransportError::Kind::closed, "stream reading was stopped");
    check_conn(*s);
    if (s->closed) co_return 0;
    co_await s->recv_signal.wait();
  }
}
}  // namespace

void RecvStream::release() noexcept {
  if (!state_) return;
  auto s = std::move(state_);
  try {
    asio::post(s->conn->strand, [s] {
      // A stream read to its end or reset by the peer needs nothing more. Any other one is
      // stopped, so the peer does not go on sending to a reader that is gone.
      bool at_end = (s->recv_fin && s->rbuf_bytes == 0) || s->reset_code;
      if (!at_end) stop_reading(s, 0);
      s->conn->release_handle();
    });
  } catch (...) {
  }
}

std::int64_t RecvStream::id() const noexcept { return state_ ? state_->id : -1; }

boost::asio::any_io_executor RecvStream::executor() const {
  if (!state_) throw TransportError(TransportError::Kind::closed, "stream is not open");
  return state_->conn->strand;
}

boost::asio::awaitable<std::size_t> RecvStream::read_some(std::span<std::uint8_t> buffer) {
  auto s = state_;
  if (!s) throw TransportError(TransportError::Kind::closed, "stream is not open");
  if (buffer.empty()) co_return 0;
  if (buffer.size() >= CALLER_COPY_MIN && !on_endpoint_thread(s->conn->strand)) {
    // A large read copies on the caller's thread: the endpoint's thread
    // hands over whole buffers, or copies itself when only part of one fits.
    auto op = [s, buffer]() -> boost::asio::awaitable<Lent> {
      // An empty span makes `read_some_here()` wait for data without taking any, so there is
      // something to lend. At the end of the stream nothing is lent, and the second call below
      // returns 0.
      if (s->rbuf_bytes == 0) co_await read_some_here(s, {});
      Lent lent = lend_buffered(s, buffer.size());
      if (lent.blocks.empty()) lent.bytes = co_await read_some_here(s, buffer);
      co_return lent;
    };
    Lent lent = co_await on_strand(s->conn->strand, std::move(op));
    if (lent.blocks.empty()) co_return lent.bytes;
    std::size_t done = 0;
    for (std::size_t i = 0; i < lent.blocks.size(); ++i) {
      auto& b = lent.blocks[i];
      std::size_t from = i == 0 ? lent.first_pos : 0;
      std::memcpy(buffer.data() + done, b.data() + from, b.size() - from);
      done += b.size() - from;
      s->conn->pool.give(std::move(b));
    }
    co_return done;
  }
  if (on_endpoint_thread(s->conn->strand)) co_return co_await read_some_here(s, buffer);
  auto op = [s, buffer]() -> boost::asio::awaitable<std::size_t> { co_return co_await read_some_here(s, buffer); };
  co_return co_await on_strand(s->conn->strand, std::move(op));
}

boost::asio::awaitable<void> RecvStream::read_exact(std::span<std::uint8_t> buffer) {
  auto s = state_;
  if (!s) throw TransportError(TransportError::Kind::closed, "stream is not open");
  auto op = [s, buffer]() -> boost::asio::awaitable<void> {
    std::size_t done = 0;
    while (done < buffer.size()) {
      std::size_t n = co_await read_some_here(s, buffer.subspan(done));
      // The stream ended before the buffer was full. Bytes copied until then have been consumed
      // and remain in the caller's buffer.
      if (n == 0) throw TransportError(TransportError::Kind::unexpected_end, "early eof");
      done += n;
    }
  };
  co_await in_place_or_hop(s->conn->strand, op);
}

boost::asio::awaitable<std::vector<std::uint8_t>> RecvStream::read_to_end(std::size_t limit) {
  auto s = state_;
  if (!s) throw TransportError(TransportError::Kind::closed, "stream is not open");
  auto op = [s, limit]() -> boost::asio::awaitable<std::vector<std::uint8_t>> {
    std::vector<std::uint8_t> out;
    for (;;) {
      if (s->rbuf_bytes == 0 && !s->recv_fin) {
        // Wait for data without consuming it.
        co_await read_some_here(s, {});
      }
      // Checked before anything is taken, so `out` never grows beyond the limit. With a limit of
      // 1000, 900 bytes collected and 200 buffered, it throws; exactly 1000 in total is still
      // accepted.
      if (out.size() + s->rbuf_bytes > limit) {
        throw TransportError(TransportError::Kind::too_long, fmt::format("stream data exceeds {} bytes", limit));
      }
      std::size_t old = out.size();
      out.resize(old + s->rbuf_bytes);
      take_buffered(s, std::span(out).subspan(old));
      if (s->reset_code) {
        throw TransportError(TransportError::Kind::reset, fmt::format("stream reset by peer (code {})", *s->reset_code),
                             *s->reset_code);
      }
      if (s->recv_fin && s->rbuf_bytes == 0) co_return out;
      if (s->read_stopped) throw TransportError(TransportError::Kind::closed, "stream reading was stopped");
      check_conn(*s);
    }
  };
  co_return co_await in_place_or_hop(s->conn->strand, op);
}

void RecvStream::stop(std::uint64_t code) {
  auto s = state_;
  if (!s) return;
  asio::post(s->conn->strand, [s, code] { stop_reading(s, code); });
}

// --- Connection ---

Connection::Connection() noexcept = default;
Connection::Connection(std::shared_ptr<ConnState> state) noexcept : state_(std::move(state)) {
  if (state_) state_->handles++;
}
Connection::Connection(Connection&& o) noexcept : state_(std::move(o.state_)) {}
Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
  }
  return *this;
}
Connection::~Connection() { release(); }

void Connection::release() noexcept {
  if (!state_) return;
  auto s = std::move(state_);
  try {
    s->release_handle();
  } catch (...) {
  }
}

Connection Connection::share() const { return Connection(state_); }

const PublicKey& Connection::remote_key() const { return state_->remote_key; }

SocketAddress Connection::remote_address() const { return state_->remote_sa; }

const std::string& Connection::alpn() const { return state_->alpn; }

boost::asio::any_io_executor Connection::executor() const {
  if (!state_) throw TransportError(TransportError::Kind::closed, "connection is not open");
  return state_->strand;
}

std::vector<PathInfo> Connection::paths() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  return state_->paths_snapshot;
}

std::chrono::microseconds Connection::rtt() const {
  return std::chrono::microseconds(state_->rtt_ns.load(std::memory_order_relaxed) / 1000);
}

std::chrono::steady_clock::time_point Connection::last_heard() const {
  std::uint64_t ns = state_ ? state_->last_heard_ns.load(std::memory_order_relaxed) : 0;
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ns)));
}

boost::asio::awaitable<std::uint64_t> Connection::streams_left() {
  auto c = state_;
  if (!c) co_return 0;
  // `q` is gone once the connection is closed, so the phase has to be checked before `q` is used.
  auto op = [c]() -> boost::asio::awaitable<std::uint64_t> { co_return c->is_closed() ? 0 : c->q->streams_left(); };
  co_return co_await in_place_or_hop(c->strand, op);
}

boost::asio::awaitable<BiStream> Connection::open_bi(std::uint64_t keep_back) {
  auto c = state_;
  if (!c) throw TransportError(TransportError::Kind::closed, "connection is not open");
  auto op = [c, keep_back]() -> boost::asio::awaitable<BiStream> {
    for (;;) {
      if (c->is_closed()) throw c->closed_error();
      std::int64_t id = -1;
      // Leaves `keep_back` streams of the peer's allowance unused. With `keep_back` 2, a stream is
      // opened while 3 are left, but with 2 left the call waits for `streams_signal`.
      if (c->q->streams_left() > keep_back && c->q->open_bidi(&id)) {
        auto s = c->new_stream(id);
        BiStream bi;
        bi.send = SendStream(s);
        bi.recv = RecvStream(s);
        co_return bi;
      }
      co_await c->streams_signal.wait();
    }
  };
  co_return co_await in_place_or_hop(c->strand, op);
}

boost::asio::awaitable<BiStream> Connection::accept_bi() {
  auto c = state_;
  if (!c) throw TransportError(TransportError::Kind::closed, "connection is not open");
  auto op = [c]() -> boost::asio::awaitable<BiStream> {
    for (;;) {
      if (!c->incoming_streams.empty()) {
        auto s = std::move(c->incoming_streams.front());
        c->incoming_streams.pop_front();
        BiStream bi;
        bi.send = SendStream(s);
        bi.recv = RecvStream(s);
        co_return bi;
      }
      if (c->is_closed()) throw c->closed_error();
      co_await c->streams_signal.wait();
    }
  };
  co_return co_await in_place_or_hop(c->strand, op);
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  auto c = state_;
  if (!c) return;
  std::string text(reason.substr(0, std::min(reason.size(), MAX_CLOSE_REASON)));
  {
    std::lock_guard lock(c->mu);
    // Stored at once, on the caller's thread, so that `close_reason()` shows it as soon as this
    // call returns. `retire()` keeps it even if the peer's close gets to the strand before the
    // posted one.
    if (!c->close_reason) c->close_reason = CloseReason{CloseReason::Kind::local, code, text};
  }
  asio::post(c->strand, [c, code, text] { c->close(code, text); });
}

std::optional<CloseReason> Connection::close_reason() const {
  if (!state_) return CloseReason{CloseReason::Kind::local, 0, "no connection"};
  return state_->reason_copy();
}

boost::asio::awaitable<CloseReason> Connection::closed() {
  auto c = state_;
  if (!c) {
    CloseReason none{CloseReason::Kind::local, 0, "no connection"};
    co_return none;
  }
  auto op = [c]() -> boost::asio::awaitable<CloseReason> {
    while (!c->is_closed()) co_await c->state_signal.wait();
    // The reason is present here: `retire()` stores it in the same strand turn that sets the
    // closed phase, before it wakes this waiter.
    CloseReason r = *c->reason_copy();
    co_return r;
  };
  co_return co_await in_place_or_hop(c->strand, op);
}

// --- Incoming ---

Incoming::Incoming() noexcept = default;
// Unlike `Connection`, this handle is not counted in `handles`. That lets the destructor tell a
// connection nobody accepted, with a count of 0, from one that is in use.
Incoming::Incoming(std::shared_ptr<ConnState> state) noexcept : state_(std::move(state)) {}
Incoming::Incoming(Incoming&&) noexcept = default;
Incoming& Incoming::operator=(Incoming&&) noexcept = default;
Incoming::~Incoming() {
  if (!state_) return;
  // Never accepted: close it unless someone holds it as a Connection.
  auto c = std::move(state_);
  try {
    asio::post(c->strand, [c] {
      if (c->handles.load() == 0) c->close(0, "");
    });
  } catch (...) {
  }
}

SocketAddress Incoming::remote_address() const { return state_->remote_sa; }

boost::asio::awaitable<Connection> Incoming::accept() {
  auto c = state_;
  if (!c) throw TransportError(TransportError::Kind::closed, "no incoming connection");
  auto op = [c]() -> boost::asio::awaitable<Connection> {
    try {
      for (;;) {
        if (c->phase == ConnState::Phase::established) {
          // Built on the strand, so the connection is counted as held before `accept()` lets go of
          // its own reference.
          Connection conn(c);
          co_return conn;
        }
        if (c->is_closed()) {
          auto r = c->reason_copy();
          throw TransportError(r && r->kind == CloseReason::Kind::timed_out ? TransportError::Kind::timed_out
                                                                            : TransportError::Kind::failed,
                               fmt::format("handshake with {} failed: {}", c->remote_sa.to_string(),
                                           c->failure.empty() ? (r ? r->to_string() : "closed") : c->failure));
        }
        co_await c->state_signal.wait();
      }
    } catch (const TransportError& e) {
      // A cancelled accept gives up the handshake as well: the connection is closed here before
      // the error goes on to the caller.
      if (e.kind() == TransportError::Kind::cancelled) c->close(0, "");
      throw;
    }
  };
  Connection conn = co_await on_strand(c->strand, std::move(op));
  // Reached only on success. After an error this object keeps the state, and its destructor closes
  // the connection if no one else holds it.
  state_.reset();
  co_return conn;
}

}  // namespace tervik::transport
