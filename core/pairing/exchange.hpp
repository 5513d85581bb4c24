// The pairing exchange: keys agreed with SPAKE2, messages sealed with
// ChaCha20-Poly1305, and the proofs with which each side shows that it holds
// its machine key.
//
// Both sides start SPAKE2 with the pairing code as password and send their
// message through the mailbox; each finishes with the other's message and
// derives one key per direction and a transcript value. From then on every
// message is sealed; the first sealed message in each direction has the
// nonce of twelve zero bytes, the next one the counter 1. A wrong code shows
// as a message that does not open.
//
//     auto spake = Spake2::start(code);
//     send(WirePake{to_hex(spake.message())});
//     PairingKeys keys = finish_key_exchange(std::move(spake), expect_pake(received), PairingRole::Host);
//     std::string sealed = seal_message(keys, write_pairing_message(hello));
//     HostAck ack = open_pairing_message<HostAck>(keys, next_message);   // throws
//
// (The message functions, which need the JSON layer, are in
// core/pairing/exchange_messages.hpp.)
//
// Each side signs the transcript with its machine key under its own label;
// the key that checks a proof is always the id of the address in the same
// message, so a proof ties that machine to this one exchange.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/circle/circle_log.hpp"
#include "core/pairing/spake2.hpp"
#include "core/pairing/wire.hpp"
#include "core/util/endpoint_addr.hpp"
#include "core/util/error.hpp"
#include "core/util/json_record.hpp"
#include "core/util/platform_name.hpp"
#include "core/util/signing.hpp"

namespace tervik::pairing {

// HKDF infos of the two direction keys and of the transcript.
inline constexpr std::string_view HOST_TO_GUEST_INFO = "tervik-pair-v1 host->guest";
inline constexpr std::string_view GUEST_TO_HOST_INFO = "tervik-pair-v1 guest->host";
inline constexpr std::string_view TRANSCRIPT_INFO = "tervik-pair-v1 transcript";
// Lengths of a direction key, the transcript, a nonce and a tag.
inline constexpr std::size_t PAIRING_KEY_LEN = 32;         // bytes
inline constexpr std::size_t PAIRING_TRANSCRIPT_LEN = 32;  // bytes
inline constexpr std::size_t PAIRING_NONCE_LEN = 12;       // bytes
inline constexpr std::size_t PAIRING_TAG_LEN = 16;         // bytes
// The platform word a joining machine sends: the build's own.
inline constexpr std::string_view PAIRING_PLATFORM = PLATFORM_NAME;

// The two sides: host shows the code and joins, guest types it (the
// controller).
enum class PairingRole { Host, Guest };

// The keys of one exchange and the two message counters. Move-only; the
// direction keys are wiped when it goes away.
struct PairingKeys {
  std::array<std::uint8_t, PAIRING_KEY_LEN> send_key{};
  std::array<std::uint8_t, PAIRING_KEY_LEN> receive_key{};
  std::array<std::uint8_t, PAIRING_TRANSCRIPT_LEN> transcript{};
  std::uint64_t send_counter = 0;
  std::uint64_t receive_counter = 0;

  PairingKeys() = default;
  PairingKeys(PairingKeys&& other) noexcept;
  PairingKeys& operator=(PairingKeys&& other) noexcept;
  PairingKeys(const PairingKeys&) = delete;
  PairingKeys& operator=(const PairingKeys&) = delete;
  ~PairingKeys();

  // Overwrites both direction keys with zeros.
  void wipe() noexcept;
};

// The SPAKE2 message bytes of a `Pake` message. Throws "unexpected message
// during key exchange: {}" for any other message, or "bad pake message" over
// the hex decoder's failure.
std::string expect_pake(const WireMessage& message);

// Finishes SPAKE2 with the other side's message and derives the keys for
// `role`. Throws "pake failed: {}" with WrongLength, BadSide or
// CorruptMessage.
PairingKeys finish_key_exchange(Spake2&& state, std::string_view other_message, PairingRole role);

// The derivation alone, from the agreed SPAKE2 key.
PairingKeys derive_pairing_keys(const Spake2Key& key, PairingRole role);

// Seals `plaintext` with the send key and the next send counter: ciphertext
// followed by the tag. Throws "encryption failed" (too long) or "nonce
// exhausted".
std::string seal_message(PairingKeys& keys, std::string_view plaintext);

// Opens a sealed message with the receive key and the next receive counter.
// Throws "nonce exhausted" or "could not decrypt: the pairing code does not
// match"; the counter moves only on success.
std::string open_sealed(PairingKeys& keys, std::string_view sealed);

// This side's proof: its machine key's signature over the transcript under
// the label of `role`, as 128 hex characters.
std::string pairing_proof(const SecretKey& machine_key, PairingRole role, const PairingKeys& keys);

// Checks the other side's proof, made under the label of `signer_role`, with
// the machine id `signer` as key. Throws the signature check's failure.
void verify_pairing_proof(const MachineId& signer, PairingRole signer_role, const PairingKeys& keys,
                          std::string_view proof);

// What the joining machine tells the controller about itself.
struct HostHello {
  EndpointAddr addr;     // its peer address; the id is its machine id
  std::string name;      // its machine name
  std::string platform;  // PAIRING_PLATFORM
  std::string version;   // the program's version
  std::string proof;     // host proof over the transcript
};
BOOST_DESCRIBE_STRUCT(HostHello, (), (addr, name, platform, version, proof))

// The joining machine's answer to a welcome.
struct HostAck {
  bool ok = false;
  std::optional<std::string> error;  // why not, when ok is false
};
BOOST_DESCRIBE_STRUCT(HostAck, (), (ok, error))

// The controller's last word, sealed after an ok acknowledgement: whether it
// kept the log with the joining machine. The joining machine keeps the
// circle only when this says ok, so both sides end with one outcome.
struct GuestKept {
  bool ok = false;
  std::optional<std::string> error;  // why not, when ok is false
};
BOOST_DESCRIBE_STRUCT(GuestKept, (), (ok, error))

// The controller's welcome: the log to adopt (already listing the joining
// machine), its own address and name, and its proof.
struct GuestWelcome {
  circle::CircleLog circle;
  EndpointAddr addr;
  std::string name;
  std::string proof;  // guest proof over the transcript
};
BOOST_DESCRIBE_STRUCT(GuestWelcome, (), (circle, addr, name, proof))

// The controller's refusal.
struct GuestRejected {
  std::string reason;
};
BOOST_DESCRIBE_STRUCT(GuestRejected, (), (reason))

// The controller's answer to a hello, tagged "type": "welcome" or "rejected".
using GuestReply = std::variant<GuestWelcome, GuestRejected>;
TERVIK_JSON_ENUM(GuestReply, type, Welcome, Rejected)

// The reason a controller gives when its user says no.
inline constexpr std::string_view DECLINED_REASON = "declined by the user";

// (Writing, reading, sealing and opening the messages above:
// core/pairing/exchange_messages.hpp.)

// The plaintext of a `Sealed` mailbox message. Throws "unexpected message:
// {}" for any other message, "bad sealed message" over the hex decoder's
// failure, or the failures of open_sealed.
std::string open_wire_message(PairingKeys& keys, const WireMessage& message);

// A `Sealed` mailbox message with `plaintext`.
WireMessage seal_wire_message(PairingKeys& keys, std::string_view plaintext);

}  // namespace tervik::pairing
