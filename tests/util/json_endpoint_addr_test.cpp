// EndpointAddr and its transport addresses: JSON form, set order, debug text.
#include <gtest/gtest.h>

#include "core/util/endpoint_addr.hpp"
#include "core/util/json.hpp"
#include "core/util/json_error.hpp"

namespace tervik {
namespace {

// One valid id shared by the tests, so that failures come from the part each case varies.
const std::string HEX = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";

// Returns only the reason of a JSON failure. Text that parses gives "no error", which matches no
// expected message.
std::string reason(std::string_view text) {
  try {
    json::from_json<EndpointAddr>(text);
  } catch (const json::JsonError& e) {
    return e.reason();
  }
  return "no error";
}

TEST(JsonEndpointAddr, FormAndSetOrder) {
  EndpointAddr a;
  a.id = MachineId::parse(HEX);
  // Inserted in almost the reverse of the expected order, to show that the output follows the
  // set's order: relay, IPv4, IPv6, custom.
  a.addrs.insert(CustomAddr{1, {1, 2, 255}});
  a.addrs.insert(SocketAddr::parse("[fe80::1]:7842"));
  a.addrs.insert(SocketAddr::parse("192.168.1.20:7842"));
  a.addrs.insert(RelayUrl{"https://relay.example/"});
  std::string text = json::to_json_compact(a);
  EXPECT_EQ(text, "{\"id\":\"" + HEX +
                      "\",\"addrs\":[{\"Relay\":\"https://relay.example/\"},{\"Ip\":\"192.168.1.20:7842\"},"
                      "{\"Ip\":\"[fe80::1]:7842\"},{\"Custom\":{\"id\":1,\"data\":[1,2,255]}}]}");
  EXPECT_EQ(json::from_json<EndpointAddr>(text), a);
  EXPECT_EQ(json::debug_text(a), "EndpointAddr { id: PublicKey(" + HEX +
                                     "), addrs: {Relay(RelayUrl(\"https://relay.example/\")), Ip(192.168.1.20:7842), "
                                     "Ip([fe80::1]:7842), Custom(CustomAddr { id: 1, data: [1, 2, 255] })} }");
  // An empty set stays "[]" on one line even in indented form.
  EXPECT_EQ(json::to_json_indented(EndpointAddr{a.id, {}}), "{\n  \"id\": \"" + HEX + "\",\n  \"addrs\": []\n}");
}

TEST(JsonEndpointAddr, ReadingCollapsesAndSorts) {
  std::string text =
      "{\"addrs\":[{\"Ip\":\"10.0.0.2:1\"},{\"Ip\":\"10.0.0.1:1\"},{\"Ip\":\"10.0.0.2:1\"}],\"id\":\"" + HEX + "\"}";
  EndpointAddr a = json::from_json<EndpointAddr>(text);
  ASSERT_EQ(a.addrs.size(), 2u);
  EXPECT_EQ(std::get<SocketAddr>(*a.addrs.begin()).to_string(), "10.0.0.1:1");
  // The positional form of the record works too.
  EXPECT_EQ(json::from_json<EndpointAddr>("[\"" + HEX + "\",[]]").id, a.id);
}

TEST(JsonEndpointAddr, Rejections) {
  // Leaves the array and object open. Each case adds one entry and closes both, so only that entry
  // can be at fault.
  std::string pre = "{\"id\":\"" + HEX + "\",\"addrs\":[";
  EXPECT_EQ(reason(pre + "{\"Ip\":\"1.2.3.4\"}]}"), "invalid socket address syntax");
  // A port must fit in 16 bits, and 70000 is above 65535.
  EXPECT_EQ(reason(pre + "{\"Ip\":\"1.2.3.4:70000\"}]}"), "invalid socket address syntax");
  EXPECT_EQ(reason(pre + "{\"Ip\":\"[::1:80\"}]}"), "invalid socket address syntax");
  EXPECT_EQ(reason(pre + "{\"Tcp\":\"x\"}]}"), "unknown variant `Tcp`, expected one of `Relay`, `Ip`, `Custom`");
  // A bare string is read as a variant without data, which none of the address forms allows.
  EXPECT_EQ(reason(pre + "\"Relay\"]}"), "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(reason(pre + "{\"Custom\":{\"id\":1,\"data\":[256]}}]}"), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(reason("{\"id\":\"" + HEX + "\"}"), "missing field `addrs`");
  // A missing field is named in the object form, while the positional form can only report the
  // wrong length.
  EXPECT_EQ(reason("[\"" + HEX + "\"]"), "invalid length 1, expected struct EndpointAddr with 2 elements");
}

TEST(JsonEndpointAddr, SocketAddrText) {
  // Each text is already in the form `to_string` writes, so it has to come back unchanged,
  // including the numeric scope after '%'.
  for (std::string text :
       {"0.0.0.0:0", "255.255.255.255:65535", "[::]:1", "[::ffff:1.2.3.4]:9", "[2001:db8::1]:443", "[fe80::1%3]:7"}) {
    EXPECT_EQ(SocketAddr::parse(text).to_string(), text);
  }
  // Among these, a leading zero, a signed port, IPv6 without brackets and a host name are refused.
  for (std::string bad : {"", ":1", "1.2.3:4", "01.2.3.4:5", "1.2.3.4:", "1.2.3.4:+1", "[::1]", "::1:5", "h:1"}) {
    EXPECT_THROW(SocketAddr::parse(bad), Error) << bad;
  }
}

}  // namespace
}  // namespace tervik
