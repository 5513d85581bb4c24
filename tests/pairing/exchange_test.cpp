#include <sodium.h>

#include <string>

#include <gtest/gtest.h>

#include "core/pairing/exchange.hpp"
#include "core/pairing/exchange_messages.hpp"
#include "core/util/hex.hpp"
#include "core/util/json_error.hpp"
#include "tests/support/error_text.hpp"

namespace tervik::pairing {
namespace {

using tervik::testing::error_text;

struct Pair {
  PairingKeys host, guest;
};

Pair exchange(std::string_view host_code, std::string_view guest_code) {
  auto h = Spake2::start(host_code);
  auto g = Spake2::start(guest_code);
  std::string hm(reinterpret_cast<const char*>(h.message().data()), h.message().size());
  std::string gm(reinterpret_cast<const char*>(g.message().data()), g.message().size());
  return {finish_key_exchange(std::move(h), gm, PairingRole::Host),
          finish_key_exchange(std::move(g), hm, PairingRole::Guest)};
}

TEST(PairingKeys, DirectionsAndTranscriptMatch) {
  auto p = exchange("4821-amber-tiger", "4821-amber-tiger");
  EXPECT_EQ(p.host.send_key, p.guest.receive_key);
  EXPECT_EQ(p.host.receive_key, p.guest.send_key);
  EXPECT_NE(p.host.send_key, p.host.receive_key);
  EXPECT_EQ(p.host.transcript, p.guest.transcript);
  EXPECT_EQ(p.host.send_counter, 0u);
  EXPECT_EQ(p.guest.receive_counter, 0u);
}

TEST(PairingKeys, WipedWhenMovedFrom) {
  auto p = exchange("1-a-b", "1-a-b");
  PairingKeys taken = std::move(p.host);
  std::array<std::uint8_t, PAIRING_KEY_LEN> zero{};
  EXPECT_EQ(p.host.send_key, zero);
  EXPECT_EQ(p.host.receive_key, zero);
  EXPECT_NE(taken.send_key, zero);
}

TEST(Sealing, RoundTripsWithCounterNonces) {
  auto p = exchange("4821-amber-tiger", "4821-amber-tiger");
  std::string hello = seal_message(p.host, "hello");
  EXPECT_EQ(hello.size(), 5 + PAIRING_TAG_LEN);
  EXPECT_EQ(p.host.send_counter, 1u);

  // The first message in a direction uses twelve zero bytes as its nonce.
  std::string plain(5, '\0');
  std::array<unsigned char, PAIRING_NONCE_LEN> zero_nonce{};
  unsigned long long n = 0;
  ASSERT_EQ(
      crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &n, nullptr,
                                                reinterpret_cast<const unsigned char*>(hello.data()), hello.size(),
                                                nullptr, 0, zero_nonce.data(), p.guest.receive_key.data()),
      0);
  EXPECT_EQ(plain, "hello");

  EXPECT_EQ(open_sealed(p.guest, hello), "hello");
  EXPECT_EQ(p.guest.receive_counter, 1u);
  // The same message again no longer opens: the counter moved on.
  EXPECT_EQ(error_text([&] { open_sealed(p.guest, hello); }), "could not decrypt: the pairing code does not match");
  EXPECT_EQ(p.guest.receive_counter, 1u);

  // The host's second message (its acknowledgement) uses counter 1.
  std::string reply = seal_message(p.guest, "welcome");
  EXPECT_EQ(open_sealed(p.host, reply), "welcome");
  std::string ack = seal_message(p.host, "ack");
  std::array<unsigned char, PAIRING_NONCE_LEN> one{};
  one[PAIRING_NONCE_LEN - 1] = 1;
  std::string out(3, '\0');
  ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(out.data()), &n, nullptr,
                                                      reinterpret_cast<const unsigned char*>(ack.data()), ack.size(),
                                                      nullptr, 0, one.data(), p.guest.receive_key.data()),
            0);
  EXPECT_EQ(open_sealed(p.guest, ack), "ack");
}

TEST(Sealing, WrongCodeOrDamageDoesNotOpen) {
  const std::string no_match = "could not decrypt: the pairing code does not match";
  auto wrong = exchange("4821-amber-tiger", "4821-amber-tigre");
  std::string sealed = seal_message(wrong.host, "{}");
  EXPECT_EQ(error_text([&] { open_sealed(wrong.guest, sealed); }), no_match);

  auto p = exchange("4821-amber-tiger", "4821-amber-tiger");
  std::string good = seal_message(p.host, "payload");
  std::string flipped = good;
  flipped[0] ^= 1;
  EXPECT_EQ(error_text([&] { open_sealed(p.guest, flipped); }), no_match);
  EXPECT_EQ(error_text([&] { open_sealed(p.guest, good.substr(0, 15)); }), no_match);
  EXPECT_EQ(open_sealed(p.guest, good), "payload");
}

TEST(Sealing, CountersAtTheirLimit) {
  auto p = exchange("1-a-b", "1-a-b");
  p.guest.receive_counter = ~std::uint64_t{0};
  EXPECT_EQ(error_text([&] { open_sealed(p.guest, std::string(20, 'x')); }), "nonce exhausted");
  p.host.send_counter = ~std::uint64_t{0};
  EXPECT_EQ(error_text([&] { seal_message(p.host, "x"); }), "nonce exhausted");
}

TEST(WireMessages, PakeAndSealedChecks) {
  EXPECT_EQ(error_text([] { expect_pake(WireMessage{WireSealed{"abcd"}}); }),
            "unexpected message during key exchange: Sealed { body: \"abcd\" }");
  EXPECT_EQ(error_text([] { expect_pake(WireMessage{WirePake{"5x"}}); }),
            "bad pake message: Invalid character 'x' at position 1");
  EXPECT_EQ(expect_pake(WireMessage{WirePake{"53AB"}}), "\x53\xab");

  auto p = exchange("1-a-b", "1-a-b");
  EXPECT_EQ(error_text([&] { open_wire_message(p.guest, WireMessage{WirePake{"53"}}); }),
            "unexpected message: Pake { body: \"53\" }");
  EXPECT_EQ(error_text([&] { open_wire_message(p.guest, WireMessage{WireSealed{"abc"}}); }),
            "bad sealed message: Odd number of digits");
  WireMessage sealed = seal_wire_message(p.host, "text");
  EXPECT_EQ(open_wire_message(p.guest, sealed), "text");
}

TEST(WireMessages, JsonForms) {
  EXPECT_EQ(wire_message_text(WireMessage{WirePake{"53ab"}}), R"({"type":"pake","body":"53ab"})");
  EXPECT_EQ(wire_message_text(WireMessage{WirePeer{true, false}}), R"({"type":"peer","host":true,"guest":false})");
  EXPECT_EQ(debug_wire_message(WireMessage{WirePeer{true, false}}), "Peer { host: true, guest: false }");
  EXPECT_EQ(debug_wire_message(WireMessage{WirePake{"a\"b"}}), "Pake { body: \"a\\\"b\" }");
  // The tag may stand anywhere; unknown keys are ignored.
  EXPECT_EQ(parse_wire_message(R"({"body":"00","x":1,"type":"sealed"})"), WireMessage{WireSealed{"00"}});
  for (const char* bad :
       {R"({"type":"hello","body":"00"})", R"({"type":"pake"})", "not json", R"({"type":"pake","body":"00"} x)"}) {
    EXPECT_THROW(parse_wire_message(bad), json::JsonError) << bad;
  }
}

MachineId id_of(const SecretKey& k) { return MachineId(k.public_key()); }

TEST(Proofs, BindTheKeyAndTheExchange) {
  auto p = exchange("4821-amber-tiger", "4821-amber-tiger");
  auto host_key = SecretKey::generate();
  auto other_key = SecretKey::generate();
  std::string proof = pairing_proof(host_key, PairingRole::Host, p.host);
  EXPECT_EQ(proof.size(), 128u);
  EXPECT_NO_THROW(verify_pairing_proof(id_of(host_key), PairingRole::Host, p.guest, proof));
  // Another key, another label or another exchange: refused.
  EXPECT_EQ(error_text([&] { verify_pairing_proof(id_of(other_key), PairingRole::Host, p.guest, proof); }),
            "invalid signature");
  EXPECT_EQ(error_text([&] { verify_pairing_proof(id_of(host_key), PairingRole::Guest, p.guest, proof); }),
            "invalid signature");
  auto q = exchange("4821-amber-tiger", "4821-amber-tiger");
  EXPECT_EQ(error_text([&] { verify_pairing_proof(id_of(host_key), PairingRole::Host, q.guest, proof); }),
            "invalid signature");
  EXPECT_EQ(error_text([&] { verify_pairing_proof(id_of(host_key), PairingRole::Host, p.guest, "zz"); }),
            "signature is not hex: Invalid character 'z' at position 0");
}

TEST(PairingMessages, HelloAndAckForms) {
  auto key = SecretKey::generate();
  HostHello hello{EndpointAddr{id_of(key), {}}, "studio", "macos", "0.3.3", std::string(128, 'a')};
  std::string text = write_pairing_message(hello);
  EXPECT_TRUE(text.starts_with(R"({"addr":{"id":")")) << text;
  EXPECT_NE(text.find(R"("name":"studio","platform":"macos","version":"0.3.3","proof":")"), std::string::npos);
  auto back = read_pairing_message<HostHello>(text);
  EXPECT_EQ(back.addr, hello.addr);
  EXPECT_EQ(back.proof, hello.proof);

  EXPECT_EQ(write_pairing_message(HostAck{true, std::nullopt}), R"({"ok":true,"error":null})");
  auto ack = read_pairing_message<HostAck>(R"({"ok":false})");
  EXPECT_FALSE(ack.ok);
  EXPECT_FALSE(ack.error.has_value());
  std::string dup = error_text([] { read_pairing_message<HostAck>(R"({"ok":true,"ok":false})"); });
  EXPECT_TRUE(dup.starts_with("bad pairing message: duplicate field `ok`")) << dup;
  std::string missing = error_text([] { read_pairing_message<HostAck>(R"({"error":null})"); });
  EXPECT_TRUE(missing.starts_with("bad pairing message: missing field `ok`")) << missing;
}

TEST(PairingMessages, GuestReplyForms) {
  auto key = SecretKey::generate();
  circle::CircleLog log{{circle::make_genesis(key, "boss", 1'700'000'000)}};
  GuestReply welcome{GuestWelcome{log, EndpointAddr{id_of(key), {}}, "boss", "ab"}};
  std::string text = write_pairing_message(welcome);
  EXPECT_TRUE(text.starts_with(R"({"type":"welcome","circle":{"entries":[{"entry":{"seq":0,)")) << text;
  EXPECT_TRUE(
      text.ends_with(R"("addr":{"id":")" + id_of(key).to_hex() + R"(","addrs":[]},"name":"boss","proof":"ab"})"))
      << text;
  auto back = read_pairing_message<GuestReply>(text);
  ASSERT_TRUE(std::holds_alternative<GuestWelcome>(back));
  EXPECT_EQ(std::get<GuestWelcome>(back).circle, log);

  EXPECT_EQ(write_pairing_message(GuestReply{GuestRejected{"declined by the user"}}),
            R"({"type":"rejected","reason":"declined by the user"})");
  std::string other = error_text([] { read_pairing_message<GuestReply>(R"({"type":"maybe"})"); });
  EXPECT_TRUE(other.starts_with("bad pairing message: unknown variant `maybe`")) << other;
}

}  // namespace
}  // namespace tervik::pairing
