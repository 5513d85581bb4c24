/*
 * Wraps one ngtcp2 connection and its GnuTLS session as a QUIC endpoint that does no socket I/O
 * itself. create() builds both objects and ties them together through one heap-allocated Impl,
 * whose address ngtcp2 and GnuTLS hold as their user pointer. Received datagrams and the current
 * time go into read_packet(), which runs the static callbacks, and these forward streams,
 * datagrams and connection id changes to ConnEvents. Outgoing packets are written into the
 * caller's buffer by the write functions, and the caller also drives the timers through expiry()
 * and handle_expiry(). Errors from reading, writing and timers are kept in last_error, from which
 * write_close() and last_error_text() later work.
 */
#include "core/net/transport/ngtcp2_shim.hpp"

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/util/error.hpp"

// ngtcp2 1.0 renamed the close-error type and added flags to the stream
// shutdown calls; everything else this file uses is the same in 0.12 and 1.x.
#if NGTCP2_VERSION_NUM >= 0x010000
#define TERVIK_NGTCP2_V1 1
#else
#define TERVIK_NGTCP2_V1 0
#endif

namespace tervik::transport::quic {

namespace {

#if TERVIK_NGTCP2_V1
using CcErr = ngtcp2_ccerr;
// Both branches define the same helper names, so write_close() is written once. close_info() still
// needs its own #if, because the calls that fetch the error differ in shape, not just in name.
void ccerr_default(CcErr* e) { ngtcp2_ccerr_default(e); }
void ccerr_app(CcErr* e, std::uint64_t code, const std::uint8_t* r, std::size_t n) {
  ngtcp2_ccerr_set_application_error(e, code, r, n);
}
// Lets ngtcp2 map one of its own negative error codes to a QUIC transport error code; 0 maps to
// "no error".
void ccerr_liberr(CcErr* e, int liberr) { ngtcp2_ccerr_set_liberr(e, liberr, nullptr, 0); }
void ccerr_alert(CcErr* e, std::uint8_t alert) { ngtcp2_ccerr_set_tls_alert(e, alert, nullptr, 0); }
bool ccerr_is_app(const CcErr& e) { return e.type == NGTCP2_CCERR_TYPE_APPLICATION; }
#else
using CcErr = ngtcp2_connection_close_error;
void ccerr_default(CcErr* e) { ngtcp2_connection_close_error_default(e); }
void ccerr_app(CcErr* e, std::uint64_t code, const std::uint8_t* r, std::size_t n) {
  ngtcp2_connection_close_error_set_application_error(e, code, r, n);
}
void ccerr_liberr(CcErr* e, int liberr) {
  ngtcp2_connection_close_error_set_transport_error_liberr(e, liberr, nullptr, 0);
}
void ccerr_alert(CcErr* e, std::uint8_t alert) {
  ngtcp2_connection_close_error_set_transport_error_tls_alert(e, alert, nullptr, 0);
}
bool ccerr_is_app(const CcErr& e) { return e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION; }
#endif

// The TLS 1.3 suites QUIC allows, raw public keys for both sides.
constexpr const char* TLS_PRIORITY =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:"
    "-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:"
    "-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK";

// ngtcp2_cid has a fixed-size buffer, so the input must not exceed NGTCP2_MAX_CIDLEN bytes. The
// bytes are copied, and the result does not depend on the vector.
ngtcp2_cid make_cid(const std::vector<std::uint8_t>& bytes) {
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, bytes.data(), bytes.size());
  return cid;
}

}  // namespace

// State shared by the C callbacks and the QuicConn methods. It must stay at one address for its
// whole life, since raw pointers to it and to conn_ref are stored in both libraries; moving the
// owning unique_ptr does not move it.
struct QuicConn::Impl {
  // Borrowed from the caller of create(), so it has to outlive the connection.
  ConnEvents* events = nullptr;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  // What the GnuTLS session pointer refers to. The ngtcp2 crypto helpers and verify_cb() find
  // their way back to this Impl through it.
  ngtcp2_crypto_conn_ref conn_ref{};
  bool server = false;
  std::vector<std::string> alpns;
  Addr local;
  Addr remote;
  // Last ngtcp2 error met by a read, write or timer call. A later success does not clear it, and 0
  // means none has been recorded.
  int last_error = 0;
  // Owns the reason text while the close error passed to ngtcp2 points at it.
  std::string close_reason_buf;
  // Kept after create() returns because new_cid_cb() derives a token for every id issued later.
  ResetKey reset_key{};

  // The connection goes first, as it still holds the session as its TLS handle. Both pointers
  // start null, so an Impl that create() filled only in part can be destroyed too.
  ~Impl() {
    if (conn) ngtcp2_conn_del(conn);
    if (session) gnutls_deinit(session);
  }

  // Fills in pointers rather than copying the addresses, so the result is usable only while this
  // Impl exists and its addresses stay put.
  ngtcp2_path path() {
    ngtcp2_path p{};
    p.local.addr = local.sa();
    p.local.addrlen = local.len;
    p.remote.addr = remote.sa();
    p.remote.addrlen = remote.len;
    return p;
  }

  static Impl* of(void* user_data) { return static_cast<Impl*>(user_data); }

  // --- ngtcp2 callbacks ---
  static void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); }
  // Picks a random connection id and derives its stateless reset token from the id and reset_key.
  // As the token can be computed again from those two, write_stateless_reset() can answer for an
  // id without any stored connection state. The owner is told of the id so that it can route
  // packets bearing it here.
  static int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user_data) {
    randombytes_buf(cid->data, cidlen);
    cid->datalen = cidlen;
    auto t = QuicConn::reset_token(of(user_data)->reset_key, {cid->data, cidlen});
    static_assert(RESET_TOKEN_LENGTH == NGTCP2_STATELESS_RESET_TOKENLEN);
    std::memcpy(token, t.data(), t.size());
    of(user_data)->events->on_new_cid({cid->data, cidlen});
    return 0;
  }
  // Counterpart of new_cid_cb(): ngtcp2 has retired one of this side's ids, so the owner can drop
  // its routing entry.
  static int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    of(user_data)->events->on_retired_cid({cid->data, cid->datalen});
    return 0;
  }
  // ngtcp2 delivers the bytes of a stream in order, so the offset is not passed on. The span is
  // valid during the callback only, and it may be empty when the call just brings the end of the
  // stream. Nothing here gives flow control credit back; that happens through
  // extend_stream_window().
  static int recv_stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                 const std::uint8_t* data, std::size_t len, void* user_data, void*) {
    of(user_data)->events->on_stream_data(id, {data, len}, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    return 0;
  }
  // Turns the acknowledged range into one end position. ngtcp2 reports ranges in increasing order
  // without gaps, so offset 1000 with length 200 tells the owner that everything below 1200 may be
  // released.
  static int acked_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user_data, void*) {
    of(user_data)->events->on_stream_acked(id, offset + len);
    return 0;
  }
  static int stream_close_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user_data,
                             void*) {
    // Without this flag the code argument carries no application error, so a stream that closed
    // without one is reported as 0.
    if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = 0;
    of(user_data)->events->on_stream_closed(id, code);
    return 0;
  }
  static int stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user_data, void*) {
    of(user_data)->events->on_stream_reset(id, code);
    return 0;
  }
  static int stop_sending_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* user_data, void*) {
    of(user_data)->events->on_stream_stop_sending(id, code);
    return 0;
  }
  // The peer raised this stream's limit, so a stream for which write_stream() returned blocked can
  // be tried again.
  static int stream_credit_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data, void*) {
    of(user_data)->events->on_stream_credit(id);
    return 0;
  }
  // The peer raised the limit on streams this side may open, which is the cue to repeat an
  // open_bidi() that returned false.
  static int streams_cb(ngtcp2_conn*, std::uint64_t, void* user_data) {
    of(user_data)->events->on_streams_available();
    return 0;
  }
  static int recv_datagram_cb(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* user_data) {
    of(user_data)->events->on_datagram({data, len});
    return 0;
  }
  static int handshake_completed_cb(ngtcp2_conn*, void* user_data) {
    Impl* self = of(user_data);
    // The protocol must be exactly one that this side named; a server
    // running GnuTLS with ALPN_MANDATORY already refused a mismatch.
    std::string selected = self->alpn();
    bool known = false;
    // With no protocol selected, alpn() gives an empty string, which fails here unless an empty
    // name was configured.
    for (const auto& a : self->alpns) known = known || a == selected;
    // A nonzero return makes ngtcp2_conn_read_pkt() fail with NGTCP2_ERR_CALLBACK_FAILURE, which
    // read_packet() reports as fatal. The owner then never sees on_handshake_completed().
    if (!known) return NGTCP2_ERR_CALLBACK_FAILURE;
    self->events->on_handshake_completed();
    return 0;
  }
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Impl*>(ref->user_data)->conn; }
  // Runs inside the TLS handshake on both client and server. It accepts exactly one raw public key
  // and leaves the decision on that key to on_verify_peer(); any nonzero return aborts the
  // handshake.
  static int verify_cb(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    Impl* self = static_cast<Impl*>(ref->user_data);
    // The type must be checked before the peer data is used, because the same call would return an
    // X.509 chain for another certificate type.
    if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
    unsigned int count = 0;
    const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &count);
    if (!peers || count != 1) return GNUTLS_E_CERTIFICATE_ERROR;
    if (!self->events->on_verify_peer({peers[0].data, peers[0].size})) {
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
    return 0;
  }

  std::string alpn() const {
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(session, &proto) != 0) return {};
    return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
  }
};

QuicConn::QuicConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
QuicConn::~QuicConn() = default;

// Builds the connection first and the TLS session second, then links them in both directions. The
// links must be in place before the first packet is read or written, since the crypto callbacks
// need the session and the session's callbacks need the connection.
std::unique_ptr<QuicConn> QuicConn::create(const ConnConfig& config, ConnEvents& events) {
  auto impl = std::make_unique<Impl>();
  impl->events = &events;
  impl->server = config.server;
  impl->alpns = config.alpns;
  impl->local = config.local;
  impl->remote = config.remote;
  impl->reset_key = config.reset_key;

  ngtcp2_callbacks cb{};
  // Only a client starts the handshake by itself and can be sent a Retry packet; a server derives
  // its initial keys when the client's first packet arrives.
  if (config.server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = Impl::rand_cb;
  cb.get_new_connection_id = Impl::new_cid_cb;
  cb.remove_connection_id = Impl::remove_cid_cb;
  cb.handshake_completed = Impl::handshake_completed_cb;
  cb.recv_stream_data = Impl::recv_stream_data_cb;
  cb.acked_stream_data_offset = Impl::acked_cb;
  cb.stream_close = Impl::stream_close_cb;
  cb.stream_reset = Impl::stream_reset_cb;
  cb.stream_stop_sending = Impl::stop_sending_cb;
  cb.extend_max_stream_data = Impl::stream_credit_cb;
  cb.extend_max_local_streams_bidi = Impl::streams_cb;
  // The callback goes together with max_datagram_frame_size below: at 0 this side tells the peer
  // that it takes no datagrams.
  if (config.max_datagram_frame > 0) cb.recv_datagram = Impl::recv_datagram_cb;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = config.now_ns;
  settings.max_tx_udp_payload_size = config.max_udp_payload;
  if (config.max_udp_payload > 1452 || config.fixed_payload) {
    // A path known to carry larger packets (loopback): use the size as is
    // instead of growing into it by probing.
    settings.no_tx_udp_payload_size_shaping = 1;
    settings.no_pmtud = 1;
  }
  settings.handshake_timeout = config.handshake_timeout_ns;
  // 0 keeps the default that ngtcp2_settings_default() set.
  if (config.ack_threshold > 0) settings.ack_thresh = config.ack_threshold;
  // These are the ceilings for ngtcp2's window auto-tuning. They equal the initial windows set
  // below, so the windows do not grow beyond the configured sizes.
  settings.max_window = config.conn_window;
  settings.max_stream_window = config.stream_window;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = config.stream_window;
  params.initial_max_stream_data_bidi_remote = config.stream_window;
  // Together with initial_max_streams_uni = 0 this stops the peer from opening unidirectional
  // streams; all stream traffic here is bidirectional.
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = config.conn_window;
  params.initial_max_streams_bidi = config.max_streams;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = config.idle_timeout_ns;
  // How many of the peer's connection ids this side is willing to store at once.
  params.active_connection_id_limit = 4;
  params.max_datagram_frame_size = config.max_datagram_frame;
  if (config.server) {
    // The token of the first connection id goes in the transport
    // parameters (a client cannot send one for its first id).
    auto token = QuicConn::reset_token(config.reset_key, config.scid);
    std::memcpy(params.stateless_reset_token, token.data(), token.size());
    params.stateless_reset_token_present = 1;
    // QUIC requires a server to echo the destination id of the client's very first packet, and the
    // client checks it. That id may differ from config.dcid, which is the id used to address the
    // client.
    params.original_dcid = make_cid(config.original_dcid);
#if TERVIK_NGTCP2_V1
    params.original_dcid_present = 1;
#endif
  }

  ngtcp2_cid dcid = make_cid(config.dcid);
  ngtcp2_cid scid = make_cid(config.scid);
  ngtcp2_path path = impl->path();
  int rv;
  // The server takes up the version given in the config, while a client starts with QUIC version 1
  // whatever config.version says.
  if (config.server) {
    rv = ngtcp2_conn_server_new(&impl->conn, &dcid, &scid, &path, config.version, &cb, &settings, &params, nullptr,
                                impl.get());
  } else {
    rv = ngtcp2_conn_client_new(&impl->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                                impl.get());
  }
  if (rv != 0) fail("creating QUIC connection: {}", ngtcp2_strerror(rv));

  // Raw public keys have to be enabled at session creation, or the RAWPK certificate types in
  // TLS_PRIORITY have no effect. QUIC does not use the TLS EndOfEarlyData message, hence the last
  // flag.
  unsigned flags = (config.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA;
  if (gnutls_init(&impl->session, flags) != 0) fail("creating TLS session");
  int gr = config.server ? ngtcp2_crypto_gnutls_configure_server_session(impl->session)
                         : ngtcp2_crypto_gnutls_configure_client_session(impl->session);
  if (gr != 0) fail("configuring TLS session for QUIC");
  const char* err_pos = nullptr;
  if ((gr = gnutls_priority_set_direct(impl->session, TLS_PRIORITY, &err_pos)) != 0) {
    fail("setting TLS priorities: {}", gnutls_strerror(gr));
  }
  if ((gr = gnutls_credentials_set(impl->session, GNUTLS_CRD_CERTIFICATE,
                                   static_cast<gnutls_certificate_credentials_t>(config.credentials))) != 0) {
    fail("setting TLS credentials: {}", gnutls_strerror(gr));
  }
  // Makes authentication mutual: without this request a client would send no key and verify_cb()
  // would have nothing to check.
  if (config.server) gnutls_certificate_server_set_request(impl->session, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_function(impl->session, Impl::verify_cb);
  std::vector<gnutls_datum_t> protos;
  for (const auto& a : config.alpns) {
    // The const_cast is needed because gnutls_datum_t has a non-const pointer. GnuTLS copies the
    // names, so the vector may go away afterwards.
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
  }
  if ((gr = gnutls_alpn_set_protocols(impl->session, protos.data(), protos.size(), GNUTLS_ALPN_MANDATORY)) != 0) {
    fail("setting ALPN: {}", gnutls_strerror(gr));
  }
  impl->conn_ref.get_conn = Impl::get_conn;
  impl->conn_ref.user_data = impl.get();
  // The session pointer must be the conn_ref and not the Impl, because the ngtcp2 crypto helpers
  // cast it to that type.
  gnutls_session_set_ptr(impl->session, &impl->conn_ref);
  ngtcp2_conn_set_tls_native_handle(impl->conn, impl->session);
  return std::unique_ptr<QuicConn>(new QuicConn(std::move(impl)));
}

// Feeds one received datagram to ngtcp2 and runs the callbacks before it returns, so ConnEvents
// methods are called from within this function. The remote address is updated only after a
// successful read.
ReadResult QuicConn::read_packet(std::span<const std::uint8_t> packet, const Addr& local, const Addr& remote,
                                 std::uint64_t now_ns) {
  Addr l = local, r = remote;
  ngtcp2_path path{};
  path.local.addr = l.sa();
  path.local.addrlen = l.len;
  path.remote.addr = r.sa();
  path.remote.addrlen = r.len;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(impl_->conn, &path, &pi, packet.data(), packet.size(), now_ns);
  if (rv == 0) {
    impl_->remote = remote;
    return ReadResult::ok;
  }
  impl_->last_error = rv;
  switch (rv) {
    // The peer has closed the connection; ngtcp2 sends nothing more in this state.
    case NGTCP2_ERR_DRAINING:
      return ReadResult::draining;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_CLOSING:
    // ngtcp2 asks here for a Retry packet to be sent to the client. This code sends none and
    // treats the case like a dropped connection.
    case NGTCP2_ERR_RETRY:
      return ReadResult::drop;
    default:
      return ReadResult::fatal;
  }
}

// Packs stream data, and whatever else ngtcp2 has pending, into one packet. With more set the
// packet can stay open: kind more means that nothing is ready to send yet and the next write must
// continue with the same dest buffer.
WriteResult QuicConn::write_stream(std::uint8_t* dest, std::size_t cap, std::int64_t stream_id, const iovec* data,
                                   std::size_t count, bool fin, bool more, std::uint64_t now_ns) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // -1 means that no data of this stream was taken, which differs from 0, a valid count for an
  // empty write with fin. A packet can be produced with consumed still -1, for instance one that
  // carries acknowledgements alone.
  ngtcp2_ssize consumed = -1;
  std::uint32_t flags = 0;
  if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
  if (more) flags |= NGTCP2_WRITE_STREAM_FLAG_MORE;
  static_assert(sizeof(ngtcp2_vec) == sizeof(iovec));
  ngtcp2_ssize n = ngtcp2_conn_writev_stream(impl_->conn, &ps.path, &pi, dest, cap, &consumed, flags, stream_id,
                                             reinterpret_cast<const ngtcp2_vec*>(data), count, now_ns);
  WriteResult r;
  r.consumed = consumed;
  if (n > 0) {
    r.kind = WriteResult::Kind::packet;
    r.size = static_cast<std::size_t>(n);
    r.fin_taken = fin && consumed >= 0;
    return r;
  }
  if (n == 0) {
    // No packet now: there is nothing to send, or congestion control holds it back.
    r.kind = WriteResult::Kind::limited;
    return r;
  }
  switch (n) {
    case NGTCP2_ERR_WRITE_MORE:
      r.kind = WriteResult::Kind::more;
      r.fin_taken = fin && consumed >= 0;
      return r;
    // Flow control stops this one stream; others may still have data that can go out. Neither this
    // nor the gone case touches last_error, as the connection itself is fine.
    case NGTCP2_ERR_STREAM_DATA_BLOCKED:
      r.kind = WriteResult::Kind::blocked;
      return r;
    case NGTCP2_ERR_STREAM_SHUT_WR:
    case NGTCP2_ERR_STREAM_NOT_FOUND:
      r.kind = WriteResult::Kind::gone;
      return r;
    default:
      impl_->last_error = static_cast<int>(n);
      r.kind = WriteResult::Kind::fatal;
      return r;
  }
}

// Works like write_stream() for a single unreliable datagram. Check accepted as well as kind: a
// packet may come out without the datagram in it, and the caller then still has to offer it again.
QuicConn::DatagramResult QuicConn::write_datagram(std::uint8_t* dest, std::size_t cap,
                                                  std::span<const std::uint8_t> data, bool more, std::uint64_t now_ns) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  int accepted = 0;
  ngtcp2_vec v{const_cast<std::uint8_t*>(data.data()), data.size()};
  std::uint32_t flags = more ? NGTCP2_WRITE_DATAGRAM_FLAG_MORE : NGTCP2_WRITE_DATAGRAM_FLAG_NONE;
  ngtcp2_ssize n =
      ngtcp2_conn_writev_datagram(impl_->conn, &ps.path, &pi, dest, cap, &accepted, flags, 0, &v, 1, now_ns);
  DatagramResult r;
  r.accepted = accepted != 0;
  if (n > 0) {
    r.kind = WriteResult::Kind::packet;
    r.size = static_cast<std::size_t>(n);
  } else if (n == 0) {
    r.kind = WriteResult::Kind::limited;
  } else if (n == NGTCP2_ERR_WRITE_MORE) {
    r.kind = WriteResult::Kind::more;
  } else if (n == NGTCP2_ERR_INVALID_STATE || n == NGTCP2_ERR_INVALID_ARGUMENT) {
    // The peer takes no datagrams (yet), or this one is too large for it.
    r.kind = WriteResult::Kind::gone;
  } else {
    impl_->last_error = static_cast<int>(n);
    r.kind = WriteResult::Kind::fatal;
  }
  return r;
}

// Returns 0 while the peer's transport parameters are unknown or when it takes no datagrams.
// Otherwise the result is bounded by both the current packet size and the peer's limit, so it can
// change as the packet size does.
std::size_t QuicConn::max_datagram_payload() const {
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(impl_->conn);
  if (!remote || remote->max_datagram_frame_size == 0) return 0;
  std::size_t pkt = ngtcp2_conn_get_max_tx_udp_payload_size(impl_->conn);
  // A short header (1 + connection id + packet number up to 4), the AEAD
  // tag and the DATAGRAM frame's type and length.
  constexpr std::size_t OVERHEAD = 1 + CID_LENGTH + 4 + 16 + 1 + 2;
  // The comparison keeps the unsigned subtraction from wrapping when the packet is smaller than
  // the overhead.
  std::size_t room = pkt > OVERHEAD ? pkt - OVERHEAD : 0;
  return std::min<std::size_t>(room, remote->max_datagram_frame_size);
}

// Writes the closing packet. An application close carries the caller's code and reason; otherwise
// code and reason are ignored and the error comes from last_error, with the actual TLS alert when
// the handshake failed. A return of 0 means no packet was written.
std::size_t QuicConn::write_close(std::uint8_t* dest, std::size_t cap, bool application, std::uint64_t code,
                                  std::string_view reason, std::uint64_t now_ns) {
  CcErr err;
  ccerr_default(&err);
  if (application) {
    // The error struct stores a pointer to the reason, not a copy.
    impl_->close_reason_buf.assign(reason);
    ccerr_app(&err, code, reinterpret_cast<const std::uint8_t*>(impl_->close_reason_buf.data()),
              impl_->close_reason_buf.size());
  } else if (impl_->last_error == NGTCP2_ERR_CRYPTO) {
    ccerr_alert(&err, ngtcp2_conn_get_tls_alert(impl_->conn));
  } else {
    ccerr_liberr(&err, impl_->last_error);
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(impl_->conn, &ps.path, &pi, dest, cap, &err, now_ns);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::uint64_t QuicConn::expiry() const { return ngtcp2_conn_get_expiry(impl_->conn); }

// To be called once the time from expiry() has passed. ngtcp2 may then have packets to send, such
// as retransmissions, which a following write call picks up.
ExpiryResult QuicConn::handle_expiry(std::uint64_t now_ns) {
  int rv = ngtcp2_conn_handle_expiry(impl_->conn, now_ns);
  if (rv == 0) return ExpiryResult::ok;
  impl_->last_error = rv;
  if (rv == NGTCP2_ERR_IDLE_CLOSE) return ExpiryResult::idle;
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) return ExpiryResult::handshake_timeout;
  return ExpiryResult::fatal;
}

void QuicConn::update_pkt_tx_time(std::uint64_t now_ns) { ngtcp2_conn_update_pkt_tx_time(impl_->conn, now_ns); }

std::size_t QuicConn::send_quantum() const { return ngtcp2_conn_get_send_quantum(impl_->conn); }

std::size_t QuicConn::max_packet_size() const { return ngtcp2_conn_get_max_tx_udp_payload_size(impl_->conn); }

bool QuicConn::handshake_completed() const { return ngtcp2_conn_get_handshake_completed(impl_->conn) != 0; }

// Returns false when the peer's stream limit is reached, which is temporary; any other error goes
// to fail(). No per-stream pointer is registered, because the callbacks identify streams by id.
bool QuicConn::open_bidi(std::int64_t* id) {
  int rv = ngtcp2_conn_open_bidi_stream(impl_->conn, id, nullptr);
  if (rv == 0) return true;
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return false;
  fail("opening stream: {}", ngtcp2_strerror(rv));
}

void QuicConn::shutdown_read(std::int64_t id, std::uint64_t code) {
#if TERVIK_NGTCP2_V1
  ngtcp2_conn_shutdown_stream_read(impl_->conn, 0, id, code);
#else
  ngtcp2_conn_shutdown_stream_read(impl_->conn, id, code);
#endif
}

void QuicConn::shutdown_write(std::int64_t id, std::uint64_t code) {
#if TERVIK_NGTCP2_V1
  ngtcp2_conn_shutdown_stream_write(impl_->conn, 0, id, code);
#else
  ngtcp2_conn_shutdown_stream_write(impl_->conn, id, code);
#endif
}

// Received bytes count against both the stream's window and the connection's, so both need the
// credit. After 4096 consumed bytes each grows by 4096; raising the stream alone would let the
// connection window run dry and stall every stream.
void QuicConn::extend_stream_window(std::int64_t id, std::uint64_t bytes) {
  ngtcp2_conn_extend_max_stream_offset(impl_->conn, id, bytes);
  ngtcp2_conn_extend_max_offset(impl_->conn, bytes);
}

// Lets the peer open more bidirectional streams. stream_close_cb() does not do this itself, so the
// owner has to replace closed streams.
void QuicConn::extend_max_streams(std::uint64_t count) { ngtcp2_conn_extend_max_streams_bidi(impl_->conn, count); }

void QuicConn::set_keep_alive(std::uint64_t interval_ns) {
  // An interval of 0 means no keep-alive, expressed as a timeout too long to expire.
  ngtcp2_conn_set_keep_alive_timeout(impl_->conn, interval_ns == 0 ? UINT64_MAX : interval_ns);
}

// Reports the close error received from the peer. The reason is copied because its bytes belong to
// ngtcp2, and it stays empty when there is none.
CloseInfo QuicConn::close_info() const {
  CloseInfo info;
#if TERVIK_NGTCP2_V1
  const ngtcp2_ccerr* e = ngtcp2_conn_get_ccerr(impl_->conn);
  info.application = ccerr_is_app(*e);
  info.code = e->error_code;
  if (e->reason) info.reason.assign(reinterpret_cast<const char*>(e->reason), e->reasonlen);
#else
  ngtcp2_connection_close_error e;
  ngtcp2_conn_get_connection_close_error(impl_->conn, &e);
  info.application = ccerr_is_app(e);
  info.code = e.error_code;
  if (e.reason) info.reason.assign(reinterpret_cast<const char*>(e.reason), e.reasonlen);
#endif
  return info;
}

bool QuicConn::is_stateless_reset(std::span<const std::uint8_t> datagram) const {
  // A stateless reset imitates a short-header packet, so the top bit of its first byte is clear.
  // The length test comes first, so an empty datagram is never indexed.
  if (datagram.size() < MIN_STATELESS_RESET || (datagram[0] & 0x80) != 0) return false;
  std::size_t n = ngtcp2_conn_get_num_active_dcid(impl_->conn);
  if (n == 0) return false;
  std::vector<ngtcp2_cid_token> tokens(n);
  n = ngtcp2_conn_get_active_dcid(impl_->conn, tokens.data());
  // The token is the last 16 bytes: in a 43-byte datagram it starts at index 27.
  const std::uint8_t* tail = datagram.data() + datagram.size() - RESET_TOKEN_LENGTH;
  // Only the connection id in use counts (the first of the list): the
  // tokens of retired ones must not end a live connection, and this
  // transport never moves a connection to another id.
  return n > 0 && tokens[0].token_present && sodium_memcmp(tokens[0].token, tail, RESET_TOKEN_LENGTH) == 0;
}

std::uint64_t QuicConn::streams_left() const { return ngtcp2_conn_get_streams_bidi_left(impl_->conn); }

std::size_t QuicConn::write_ping(std::uint8_t* dest, std::size_t cap, std::uint64_t keep_alive_ns,
                                 std::uint64_t now_ns) {
  if (!handshake_completed()) return 0;
  // ngtcp2 0.12 has no call for a PING of its own: an expired keep-alive
  // makes the next packet carry one.
  ngtcp2_conn_set_keep_alive_timeout(impl_->conn, 1);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // Stream id -1 means no stream data, so the packet carries only what ngtcp2 has pending,
  // including the PING.
  ngtcp2_ssize n = ngtcp2_conn_writev_stream(impl_->conn, &ps.path, &pi, dest, cap, nullptr,
                                             NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, now_ns);
  // Restored before the result is checked, so that a failed write does not leave the 1 ns timeout
  // in force. The caller has to pass its interval because it is not stored here.
  ngtcp2_conn_set_keep_alive_timeout(impl_->conn, keep_alive_ns == 0 ? UINT64_MAX : keep_alive_ns);
  if (n < 0) {
    impl_->last_error = static_cast<int>(n);
    return 0;
  }
  return static_cast<std::size_t>(n);
}

// A keyed hash of the connection id. The same key and id give the same token each time, so
// changing the key makes tokens already handed to peers useless.
std::array<std::uint8_t, RESET_TOKEN_LENGTH> QuicConn::reset_token(const ResetKey& key,
                                                                   std::span<const std::uint8_t> cid) {
  std::array<std::uint8_t, RESET_TOKEN_LENGTH> token{};
  crypto_generichash(token.data(), token.size(), cid.data(), cid.size(), key.data(), key.size());
  return token;
}

std::size_t QuicConn::write_stateless_reset(std::uint8_t* dest, std::size_t size, const ResetKey& key,
                                            std::span<const std::uint8_t> cid) {
  if (size < MIN_STATELESS_RESET) return 0;
  auto token = reset_token(key, cid);
  std::uint8_t random[64];
  // Leaves the packet at least one byte shorter than size: 43 gives 43 - 1 - 16 = 26 random bytes
  // and a 42-byte packet. For size 100 the buffer limits the random part to 64, giving 80 bytes.
  // The earlier length check keeps the subtraction from wrapping.
  std::size_t randlen = std::min(sizeof random, size - 1 - RESET_TOKEN_LENGTH);
  randombytes_buf(random, randlen);
  ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(dest, size, token.data(), random, randlen);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::string QuicConn::last_error_text() const {
  // ngtcp2's own text for this error just says that TLS failed, so the alert is looked up to give
  // the cause.
  if (impl_->last_error == NGTCP2_ERR_CRYPTO) {
    std::uint8_t alert = ngtcp2_conn_get_tls_alert(impl_->conn);
    const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
    return fmt::format("TLS handshake failed ({})", name ? name : "unknown alert");
  }
  return ngtcp2_strerror(impl_->last_error);
}

std::string QuicConn::alpn() const { return impl_->alpn(); }

std::uint64_t QuicConn::smoothed_rtt_ns() const {
#if TERVIK_NGTCP2_V1
  ngtcp2_conn_info info;
  ngtcp2_conn_get_conn_info(impl_->conn, &info);
  return info.smoothed_rtt;
#else
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(impl_->conn, &stat);
  return stat.smoothed_rtt;
#endif
}

bool QuicConn::is_local_stream(std::int64_t id) const {
  // Bit 0 of a stream id names its opener: 0 client, 1 server.
  bool client_opened = (id & 1) == 0;
  // Stream 4 was opened by the client: on a client this gives true != false, so it is local; on a
  // server true != true, so it is not.
  return client_opened != impl_->server;
}

// Reads just enough of the header to route a packet. A short header does not state the length of
// its id, so CID_LENGTH is supplied, and ids issued here must have that length. On success dcid
// points into packet and must not outlive it; on failure the outputs are left as they were.
bool QuicConn::packet_dcid(std::span<const std::uint8_t> packet, std::span<const std::uint8_t>& dcid,
                           bool& long_header) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, packet.data(), packet.size(), CID_LENGTH);
  if (rv != 0) return false;
  dcid = {vc.dcid, vc.dcidlen};
  long_header = packet.size() > 0 && (packet[0] & 0x80) != 0;
  return true;
}

// Accepts only a packet that may start a new server connection. The ids are copied, so they
// outlive the packet buffer; scid is the client's own id, to which replies are addressed. The
// outputs are untouched on failure.
bool QuicConn::parse_initial(std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& dcid,
                             std::vector<std::uint8_t>& scid, std::uint32_t& version) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, packet.data(), packet.size()) != 0) return false;
  dcid.assign(hd.dcid.data, hd.dcid.data + hd.dcid.datalen);
  scid.assign(hd.scid.data, hd.scid.data + hd.scid.datalen);
  version = hd.version;
  return true;
}

}  // namespace tervik::transport::quic
