// The service registry: the name rule, visibility from the allow list, the
// address rule, replacement and removal, and services.json.
#include "core/services/registry.hpp"

#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/util/error.hpp"
#include "core/util/files.hpp"
#include "core/util/json_files.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace tervik::services {
namespace {

using tervik::testing::error_text;
namespace fs = std::filesystem;

// Two distinct ids of 64 characters, written out as a repeated digit so that they are easy to tell
// apart.
const MachineId SELF = MachineId::parse(std::string(64, '1'));
const MachineId STUDIO = MachineId::parse(std::string(64, '2'));

// Knows "self" and "studio"; anything else is unknown.
MachineId resolve(std::string_view reference) {
  // Stands in for the lookup the registry is handed; the error text is fixed here, so the tests
  // can tell it apart from the registry's own messages.
  if (reference == "self") return SELF;
  if (reference == "studio") return STUDIO;
  fail("no machine '{}' in the circle", reference);
}

// Leaves host, protocol and description unset, so that a test which does not fill them in sees the
// registry's defaults.
ExposeRequest request(std::string name, std::uint16_t port, std::vector<std::string> allow = {}) {
  ExposeRequest r;
  r.name = std::move(name);
  r.port = port;
  r.allow = std::move(allow);
  return r;
}

class RegistryTest : public ::testing::Test {
 protected:
  // Starts with an empty list and SELF as the own machine. Building the registry writes no file.
  void SetUp() override { registry_ = std::make_unique<ServiceRegistry>(path(), std::vector<ServiceInfo>{}, SELF); }
  fs::path path() const { return dir_ / SERVICES_FILE; }
  // Reads the file back from disk rather than asking the registry. The result is dereferenced
  // unchecked, so a save must have come first.
  std::vector<ServiceInfo> saved() const { return *load_json_file<std::vector<ServiceInfo>>(path()); }

  // The order matters: dir_ is initialised from tmp_, and the registry, declared last, is
  // destroyed before its folder is removed.
  tervik::testing::TempDir tmp_{"tervik-registry"};
  fs::path dir_ = tmp_.path();
  std::unique_ptr<ServiceRegistry> registry_;
};

TEST(ServiceNameTest, Rule) {
  // The lengths sit on the limits. A label may have 40 characters but not 41, and a whole name 80:
  // 40 + 1 + 39 passes, while 40 + 1 + 40 = 81 fails.
  const std::string l40(40, 'a'), l39(39, 'b'), l41(41, 'c');
  for (const std::string& good : {std::string("web"), std::string("api.staging"), std::string("my-app.staging"), l40,
                                  l40 + "." + l39, std::string("a1-b2.0")}) {
    EXPECT_TRUE(valid_service_name(good)) << good;
  }
  // Each label is checked by itself, so empty labels and a hyphen at either end are refused, also
  // after a valid first label as in "ok.-bad".
  for (const std::string& bad :
       {std::string(""), std::string("Web"), std::string("a..b"), std::string(".web"), std::string("web."),
        std::string("-web"), std::string("web-"), std::string("a_b"), std::string("a b"), std::string("caf\xc3\xa9"),
        l41, l40 + "." + l40, std::string("ok.-bad")}) {
    EXPECT_FALSE(valid_service_name(bad)) << bad;
  }
}

TEST(ServiceAddressTest, HostsAreAddressesOnly) {
  auto service = [](std::string host) {
    ServiceInfo s;
    s.host = std::move(host);
    s.port = 3000;
    return s;
  };
  // localhost is the one name accepted, in lower case only, and it maps to 127.0.0.1. An IPv6
  // address needs its brackets.
  EXPECT_EQ(service_local_addr(service("localhost")).address().to_string(), "127.0.0.1");
  EXPECT_EQ(service_local_addr(service("127.0.0.1")).port(), 3000);
  EXPECT_EQ(service_local_addr(service("[::1]")).address().to_string(), "::1");
  EXPECT_EQ(service_local_addr(service("10.1.2.3")).address().to_string(), "10.1.2.3");
  for (std::string bad : {"::1", "example.com", "LOCALHOST", "", "127.0.0.1:80", "[::1", "1.2.3"}) {
    EXPECT_EQ(error_text([&] { service_local_addr(service(bad)); }), "invalid socket address syntax") << bad;
  }
}

TEST_F(RegistryTest, VisibilityComesFromTheAllowList) {
  // "all" decides before any reference is looked up; otherwise "unknown" would make resolve fail.
  auto all = registry_->register_service(request("a", 1, {"unknown", "all"}), resolve);
  EXPECT_EQ(all.visibility, Visibility(VisibilityCircle{}));
  auto circle = registry_->register_service(request("b", 2, {"circle"}), resolve);
  EXPECT_EQ(circle.visibility, Visibility(VisibilityCircle{}));
  // The list is stored as resolved, in the given order and with the repeated studio kept.
  auto listed = registry_->register_service(request("c", 3, {"studio", "self", "studio"}), resolve);
  EXPECT_EQ(listed.visibility, Visibility(VisibilityMachines{{STUDIO, SELF, STUDIO}}));
  // "All" is a machine reference, not the circle.
  EXPECT_EQ(error_text([&] { registry_->register_service(request("d", 4, {"All"}), resolve); }),
            "no machine 'All' in the circle");

  EXPECT_TRUE(visible_to(listed, STUDIO));
  EXPECT_FALSE(visible_to(listed, MachineId::parse(std::string(64, '3'))));
  EXPECT_TRUE(visible_to(all, MachineId::parse(std::string(64, '3'))));
  // The third machine sees a and b, which are open to the circle, but not c, which lists its
  // machines.
  auto visible = registry_->services_visible_to(MachineId::parse(std::string(64, '3')));
  ASSERT_EQ(visible.size(), 2u);
  EXPECT_EQ(visible[1].name, "b");
}

TEST_F(RegistryTest, ChecksMachinesThenNameThenAddressAndStoresNothingOnFailure) {
  // The request is wrong in three ways at once. Each step below repairs the part just reported, so
  // the next message shows which check comes after it.
  auto bad_everything = request("Bad Name", 1, {"nobody"});
  bad_everything.host = "example.com";
  EXPECT_EQ(error_text([&] { registry_->register_service(bad_everything, resolve); }),
            "no machine 'nobody' in the circle");
  // An empty allow list has no reference to look up, so the name check is reached.
  bad_everything.allow.clear();
  EXPECT_EQ(error_text([&] { registry_->register_service(bad_everything, resolve); }),
            "service name 'Bad Name' must be labels of a-z, 0-9 and '-' separated by dots");
  bad_everything.name = "good";
  EXPECT_EQ(error_text([&] { registry_->register_service(bad_everything, resolve); }), "invalid socket address syntax");
  // Neither the memory nor the disk has changed: after three refusals the file has not even been
  // created.
  EXPECT_TRUE(registry_->list_local_services().empty());
  EXPECT_FALSE(fs::exists(path()));
}

TEST_F(RegistryTest, RegistrationFillsDefaultsAndReplacesByName) {
  auto first = request("web", 3000);
  first.description = "old";
  auto stored = registry_->register_service(first, resolve);
  EXPECT_EQ(stored.host, "127.0.0.1");
  EXPECT_EQ(stored.protocol, "tcp");
  EXPECT_EQ(stored.provider, "manual");

  // The same name replaces the entry as a whole, including the visibility, and does not add a
  // second one.
  auto second = request("web", 4000, {"studio"});
  second.host = "localhost";
  second.protocol = "http";
  second.description = "new";
  registry_->register_service(second, resolve);
  auto list = registry_->list_local_services();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].port, 4000);
  EXPECT_EQ(list[0].host, "localhost");  // stored as given
  EXPECT_EQ(list[0].description, "new");
  EXPECT_EQ(list[0].visibility, Visibility(VisibilityMachines{{STUDIO}}));
  EXPECT_EQ(saved(), list);
}

TEST_F(RegistryTest, ListIsSortedBytewiseAndFileIsPrettyJson) {
  // Registered out of order on purpose. Bytewise "-" (0x2D) sorts before "." (0x2E), so a-b comes
  // before a.b, and the shorter "a" before both.
  for (const char* name : {"b", "a.b", "a-b", "a"}) registry_->register_service(request(name, 1), resolve);
  std::vector<std::string> names;
  for (const auto& s : registry_->list_local_services()) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a-b", "a.b", "b"}));
  EXPECT_EQ(registry_->find_local_service("a.b")->name, "a.b");
  EXPECT_FALSE(registry_->find_local_service("A"));

  std::string text = read_file(path());
  // The file has the sorted order too, with two spaces per level and a fixed order of keys; the
  // check below also pins that no newline ends it.
  EXPECT_TRUE(
      text.starts_with("[\n  {\n    \"name\": \"a\",\n    \"host\": \"127.0.0.1\",\n    \"port\": 1,\n"
                       "    \"visibility\": {\n      \"type\": \"circle\"\n    },\n"))
      << text;
  EXPECT_NE(text.back(), '\n');
}

TEST_F(RegistryTest, UnexposeSavesEvenWhenNothingWasThere) {
  registry_->register_service(request("web", 1), resolve);
  // The result tells whether an entry was removed; an unknown name leaves the others alone.
  EXPECT_FALSE(registry_->unexpose_service("other"));
  EXPECT_EQ(saved().size(), 1u);
  EXPECT_TRUE(registry_->unexpose_service("web"));
  EXPECT_EQ(read_file(path()), "[]");
  // With the file deleted, its return shows that the call writes even when it removes nothing.
  fs::remove(path());
  EXPECT_FALSE(registry_->unexpose_service("web"));
  EXPECT_EQ(read_file(path()), "[]");
}

TEST_F(RegistryTest, AFailedSaveKeepsTheServiceInMemory) {
  // A rename cannot put a file in the place of a directory, so the save fails at its last step.
  fs::create_directories(path());  // a directory where the file should be
  EXPECT_THAT(error_text([&] { registry_->register_service(request("web", 1), resolve); }),
              ::testing::StartsWith("renaming into " + path().string()));
  // The entry is in memory before the save and is not taken back when that fails, so a caller that
  // gets the error still has the service listed.
  EXPECT_TRUE(registry_->find_local_service("web"));
}

TEST_F(RegistryTest, StoredListIsTakenSortedWithDefaults) {
  // One entry is an object and the other a positional array of name, host, port, visibility and
  // provider; both forms load. Neither has a protocol, so it falls back to tcp, and z stands first
  // to show that loading sorts.
  write_atomic(path(), R"([{"name":"z","host":"h","port":1,"visibility":{"type":"circle"},"provider":"x"},
                          ["a","127.0.0.1",2,["machines",[]],"docker"]])");
  ServiceRegistry loaded(path(), *load_json_file<std::vector<ServiceInfo>>(path()), SELF);
  auto list = loaded.list_local_services();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "a");
  EXPECT_EQ(list[0].protocol, "tcp");
  EXPECT_EQ(list[1].host, "h");  // not checked when loaded
  EXPECT_FALSE(list[1].description);
}

}  // namespace
}  // namespace tervik::services
