// Hexadecimal text of bytes.
//
// Hashes, signatures, keys and tokens travel as lowercase hex text. Encoding
// always writes lowercase digits; decoding accepts both cases and reports the
// first problem in the words users see in error chains:
//
//     std::string text = to_hex(bytes);          // "00ff10"
//     std::string raw = decode_hex("00FF10");    // 3 bytes
//     decode_hex("abc");   // throws "Odd number of digits"
//     decode_hex("0g");    // throws "Invalid character 'g' at position 1"
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tervik {

// Each byte as two lowercase hex digits, high nibble first.
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view bytes);

// The bytes that `text` spells. Fails with "Odd number of digits" when the
// text has an odd length, else with "Invalid character {} at position {}"
// for the first character that is not 0-9, a-f or A-F (the character as a
// quoted literal such as 'g', the position zero-based in bytes).
std::string decode_hex(std::string_view text);

}  // namespace tervik
