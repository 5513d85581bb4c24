/*
 * Pins the byte format of circle log entries and the behaviour of the file that stores them. An
 * entry is written as compact JSON, that text is signed, and the signed entry is hashed, so one
 * changed byte alters what follows from it. The first group of tests checks these steps in memory
 * against fixed strings; the CircleFile group sends logs through a file in a temporary folder.
 * Loading only parses: signatures are checked separately by validate_circle_log, so tests load
 * first and validate afterwards.
 */
#include "core/circle/circle_log.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/circle/circle_state.hpp"
#include "core/util/error.hpp"
#include "core/util/hex.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/temp_dir.hpp"
#include "core/util/json.hpp"

namespace tervik::circle {
namespace {

using tervik::testing::error_text;
namespace fs = std::filesystem;

// RFC 8032's first test key.
constexpr const char* SEED_HEX = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The public half of SEED_HEX, which the first test confirms through the signer. The two must
// change together.
constexpr const char* PUBLIC_HEX = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// A fixed seed gives the same key on each run, which lets the tests compare signatures with
// literal strings.
SecretKey test_key() { return parse_machine_key(SEED_HEX); }

// The fixed timestamp, circle id and names feed the literal text, signature and hash in the first
// test; changing one of them here invalidates those strings.
Entry known_genesis() {
  return Entry{0, "", 1700000000,
               Genesis{"00112233445566778899aabbccddeeff", "Ann's circle", MachineId::parse(PUBLIC_HEX), "Ann"}};
}

TEST(CircleLogBytes, KnownGenesisSignsAndHashesAsAnotherImplementationDoes) {
  // Signature and hash computed outside this code base over the same text.
  const std::string entry_text =
      std::string(R"({"seq":0,"prev":"","ts":1700000000,"op":{"op":"genesis","circle_id":)") +
      R"("00112233445566778899aabbccddeeff","name":"Ann's circle","controller":")" + PUBLIC_HEX +
      R"(","controller_name":"Ann"}})";
  // Compared before signing, so a formatting change shows up here and not merely as a wrong
  // signature below.
  EXPECT_EQ(entry_compact(known_genesis()), entry_text);

  SignedEntry s = sign_circle_entry(test_key(), known_genesis());
  EXPECT_EQ(s.signer.to_hex(), PUBLIC_HEX);
  // Ed25519 signatures are deterministic: the same key and text give the same 128 hex digits, so a
  // literal comparison is possible.
  EXPECT_EQ(s.sig,
            "5c69bb218c02d31b90bba33302a54406df1596adc1e93a300bdf761008844854"
            "d41aa4f8fbe3c85ffb540c4594d5feb0337b7397a8292dd6b19fb42a07bb1d04");
  EXPECT_EQ(entry_hash(s), "8139d397471fbea1a68ce0ea179dd5a857288351c30bcf182b30c617668a3d89");
  EXPECT_NO_THROW(verify_circle_entry(s));
}

TEST(CircleLogBytes, EveryOpInItsCanonicalForm) {
  const MachineId id = MachineId::parse(PUBLIC_HEX);
  const std::string hex = PUBLIC_HEX;
  struct Case {
    Op op;
    std::string text;
  };
  const Case cases[] = {
      {AddMember{id, "Laptop"}, R"({"op":"add_member","id":")" + hex + R"(","name":"Laptop"})"},
      {RemoveMember{id}, R"({"op":"remove_member","id":")" + hex + R"("})"},
      {RenameMember{id, ""}, R"({"op":"rename_member","id":")" + hex + R"(","name":""})"},
  };
  for (const auto& c : cases) {
    // The timestamp is the largest unsigned 64-bit value. It must come out with all 20 digits,
    // which a detour through a double would lose.
    Entry e{7, std::string(64, 'a'), 18446744073709551615ull, c.op};
    std::string expected =
        R"({"seq":7,"prev":")" + std::string(64, 'a') + R"(","ts":18446744073709551615,"op":)" + c.text + "}";
    EXPECT_EQ(entry_compact(e), expected);
    // The JSON layer writes the very same bytes, so logs carried inside
    // other records (peer replies, pairing messages) hash the same.
    EXPECT_EQ(json::to_json_compact(e), expected);
    // "ab" is no real signature; writing an entry does not verify it.
    SignedEntry s{e, id, "ab"};
    std::string signed_text;
    write_signed_entry_compact(s, signed_text);
    EXPECT_EQ(signed_text, R"({"entry":)" + expected + R"(,"signer":")" + hex + R"(","sig":"ab"})");
    EXPECT_EQ(json::to_json_compact(s), signed_text);
  }
}

TEST(CircleLogBytes, TextsAreEscapedOnlyWhereJsonRequires) {
  Entry e = known_genesis();
  // Mixes characters with short escapes (quote, backslash, tab, newline, return, form feed,
  // backspace), control characters without one (0x01, 0x1f), and ones that stay as they are:
  // slash, 0x7f and non-ASCII.
  std::get<Genesis>(e.op).controller_name = std::string("q\"b\\t\tn\nr\rf\fb\bz") + '\x01' + '\x1f' + "/\x7f" + "é✓";
  std::string text = entry_compact(e);
  EXPECT_NE(text.find(R"("controller_name":"q\"b\\t\tn\nr\rf\fb\bz\u0001\u001f/)"
                      "\x7f"
                      "é✓\"}"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("\\u00e9"), std::string::npos);  // non-ASCII stays raw UTF-8
}

TEST(CircleLogBytes, HeadOfALog) {
  // The empty log's head, 0 and "", equals the seq and prev of the genesis. With one entry it
  // becomes 1 and that entry's hash.
  EXPECT_EQ(circle_log_head({}), (std::pair<std::uint64_t, std::string>{0, ""}));
  SignedEntry g = sign_circle_entry(test_key(), known_genesis());
  std::vector<SignedEntry> one{g};
  EXPECT_EQ(circle_log_head(one), (std::pair<std::uint64_t, std::string>{1, entry_hash(g)}));
}

TEST(CircleLogBytes, HashCoversSignerAndSignature) {
  SignedEntry g = sign_circle_entry(test_key(), known_genesis());
  SignedEntry other_sig = g;
  // Swaps the first hex digit for a different one: '5' becomes '0', and '0' would become '1'. The
  // length stays the same, so only the value can change the hash.
  other_sig.sig[0] = other_sig.sig[0] == '0' ? '1' : '0';
  SignedEntry other_signer = g;
  other_signer.signer = MachineId(SecretKey::generate().public_key());
  EXPECT_NE(entry_hash(g), entry_hash(other_sig));
  EXPECT_NE(entry_hash(g), entry_hash(other_signer));
}

TEST(CircleLogBytes, NewGenesisFoundsACircleOfOne) {
  SecretKey key = SecretKey::generate();
  SignedEntry g = make_genesis(key, "Ann", 42);
  const auto& genesis = std::get<Genesis>(g.entry.op);
  // Two hex digits per byte.
  EXPECT_EQ(genesis.circle_id.size(), 2 * CIRCLE_ID_BYTES);
  EXPECT_NO_THROW(decode_hex(genesis.circle_id));
  EXPECT_EQ(genesis.name, "Ann's circle");
  EXPECT_EQ(genesis.controller_name, "Ann");
  EXPECT_EQ(g.entry.ts, 42u);
  CircleState state = validate_circle_log(std::vector<SignedEntry>{g});
  EXPECT_EQ(state.controller, MachineId(key.public_key()));
  // Key, name and timestamp are equal in both calls, so only the circle id can make the entries
  // differ.
  EXPECT_NE(make_genesis(key, "Ann", 42).entry, g.entry);  // a fresh circle id each time
}

class CircleFile : public ::testing::Test {
 protected:
  // Only builds the path; no file exists until a test writes one.
  void SetUp() override { path_ = dir_ / CIRCLE_FILE; }

  // Replaces earlier content. Binary mode keeps the bytes exact, and the temporary stream closes
  // at the end of the statement, so a load right after sees the whole text.
  void put(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }

  // A valid two-entry log with an awkward member name.
  CircleLog sample() {
    CircleLog log{{sign_circle_entry(key_, known_genesis())}};
    // The member key is random, so two calls give different logs; a test that compares must keep
    // one result.
    append_circle_op(log, key_, AddMember{MachineId(SecretKey::generate().public_key()), "q\"\\\t\x01 é"}, 5);
    return log;
  }

  SecretKey key_ = test_key();
  // Declared before dir_, whose initializer reads its path; members are initialized in declaration
  // order.
  tervik::testing::TempDir tmp_{"tervik-circle"};
  fs::path dir_ = tmp_.path();
  fs::path path_;
};

TEST_F(CircleFile, RoundTripKeepsEverySignatureValid) {
  CircleLog log = sample();
  write_circle_file(path_, log);
  auto back = load_circle_file(path_);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, log);
  EXPECT_NO_THROW(validate_circle_log(back->entries));
  EXPECT_EQ(circle_log_head(back->entries), circle_log_head(log.entries));
}

TEST_F(CircleFile, IndentedWithoutFinalNewlineAndEmptyListAsBrackets) {
  CircleLog log{{sign_circle_entry(key_, known_genesis())}};
  std::string text = circle_file_text(log);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("{\n  \"entries\": [\n    {\n      \"entry\": {\n        \"seq\": 0,", 0), 0u) << text;
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(circle_file_text(CircleLog{}), "{\n  \"entries\": []\n}");
}

TEST_F(CircleFile, LayoutAndKeyOrderDoNotMatterButValuesDo) {
  CircleLog log = sample();
  const SignedEntry& g = log.entries[0];
  const auto& genesis = std::get<Genesis>(g.entry.op);
  // The genesis with its keys reversed on one line, an unknown key beside
  // "entries", and the second entry as written by the file writer.
  std::string entry1 = json::to_json_compact(log.entries[1]);
  // The genesis names are pasted in unescaped, which works because "Ann" and "Ann's circle" need
  // no JSON escapes. The second entry's name does, so it comes from the JSON writer.
  std::string text = R"({"extra":[1,2],"entries":[{"sig":")" + g.sig + R"(","signer":")" + g.signer.to_hex() +
                     R"(","entry":{"op":{"controller_name":")" + genesis.controller_name + R"(","controller":")" +
                     genesis.controller.to_hex() + R"(","name":")" + genesis.name + R"(","circle_id":")" +
                     genesis.circle_id +
                     R"(","op":"genesis"},"ts":1700000000,"prev":"",)"
                     R"("seq":0}},)" +
                     entry1 + "]}";
  put(text);
  auto back = load_circle_file(path_);
  ASSERT_TRUE(back);
  // Equal hashes show that hashing works from the parsed values, not from the text in the file.
  EXPECT_EQ(entry_hash(back->entries[0]), entry_hash(g));
  EXPECT_NO_THROW(validate_circle_log(back->entries));

  // One changed value breaks that entry's signature.
  std::string tampered = text;
  // The searched text is 15 characters long: four for "ts" with its quotes, one colon, ten digits.
  // The file still loads afterwards; only validation notices.
  tampered.replace(tampered.find("\"ts\":1700000000"), 15, "\"ts\":1700000001");
  put(tampered);
  back = load_circle_file(path_);
  ASSERT_TRUE(back);
  EXPECT_EQ(error_text([&] { validate_circle_log(back->entries); }), "invalid signature");
}

TEST_F(CircleFile, ReadingRefusesMissingKeysAndUnknownOps) {
  std::string good = circle_file_text(sample());
  struct Case {
    std::string from, to, message;
  };
  // Each edit hits the first match, which lies in the genesis. A misspelt key is reported as the
  // missing field, not as an unknown key.
  const Case cases[] = {
      {"\"sig\"", "\"sag\"", "missing field `sig`"},
      {"\"signer\"", "\"signor\"", "missing field `signer`"},
      {"\"prev\"", "\"prevv\"", "missing field `prev`"},
      {"\"controller_name\"", "\"controller_nam\"", "missing field `controller_name`"},
      {"\"op\": \"genesis\"", "\"op\": \"founding\"", "unknown variant `founding`"},
      {"\"op\": \"genesis\",", "", "missing field `op`"},
      {"\"seq\": 0", "\"seq\": -1", "invalid value"},
      {"\"entries\"", "\"entrees\"", "missing field `entries`"},
  };
  for (const auto& c : cases) {
    // A fresh copy each time, so a case carries only its own edit.
    std::string text = good;
    auto at = text.find(c.from);
    // Stops if the layout no longer contains the searched text; replace would throw on npos.
    ASSERT_NE(at, std::string::npos) << c.from;
    text.replace(at, c.from.size(), c.to);
    put(text);
    std::string err = error_text([&] { load_circle_file(path_); });
    EXPECT_EQ(err.rfind("parsing " + path_.string() + ": ", 0), 0u) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.from << " -> " << err;
  }
  // A repeated key is refused; neither list silently wins.
  put(R"({"entries":[],"entries":[]})");
  EXPECT_NE(error_text([&] { load_circle_file(path_); }).find("duplicate field `entries`"), std::string::npos);
  // The signer is a valid id, so the complaint can only concern "zz", which is not hex.
  put(R"({"entries":[{"entry":{"seq":0,"prev":"","ts":0,"op":{"op":"remove_member","id":"zz"}},)"
      R"("signer":")" +
      std::string(PUBLIC_HEX) + R"(","sig":""}]})");
  EXPECT_NE(error_text([&] { load_circle_file(path_); }).find("invalid machine id"), std::string::npos);
}

TEST_F(CircleFile, MissingFileIsNoCircleAndRemovalIsQuiet) {
  EXPECT_FALSE(load_circle_file(path_));
  remove_circle_file(path_);  // nothing there: no failure
  write_circle_file(path_, sample());
  remove_circle_file(path_);
  EXPECT_FALSE(fs::exists(path_));
  // An empty file is not treated like an absent one: absence means no circle, while empty text is
  // a parse error.
  put("");
  EXPECT_EQ(error_text([&] { load_circle_file(path_); }).rfind("parsing ", 0), 0u);
}

}  // namespace
}  // namespace tervik::circle
