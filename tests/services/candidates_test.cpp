// Service candidates: container listings, listening ports, and leaving out
// what is exposed already.
#include "core/services/candidates.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/util/error.hpp"
#include "tests/support/temp_dir.hpp"
#include "core/util/json.hpp"

namespace tervik::services {
// Failures show the candidates as JSON.
void PrintTo(const ServiceInfo& s, std::ostream* os) { *os << json::to_json_compact(s); }
}  // namespace tervik::services

namespace tervik::services {
namespace {

namespace fs = std::filesystem;

// Builds an expected candidate. Visibility is fixed to the circle, since that is what discovery
// gives to each candidate compared here.
ServiceInfo service(std::string name, std::string host, std::uint16_t port, std::string provider, std::string protocol,
                    std::optional<std::string> description) {
  return ServiceInfo{std::move(name),     std::move(host),       port, VisibilityCircle{}, std::move(provider),
                     std::move(protocol), std::move(description)};
}

TEST(ContainerCandidatesTest, ComposeLabelsNameTheServiceAndOneCandidatePerHostPort) {
  // The IPv4 and IPv6 mappings share host port 8080 and must give one candidate. Its name is
  // service.project, with "Shop App" turned into shop-app, and the wildcard address becomes
  // 127.0.0.1. The label x=a=b checks that a second "=" does no harm, and the "\r\n" added below
  // that line ends may be CRLF.
  std::string line =
      R"({"Names":"shop-web-1","Image":"nginx:1","Ports":"0.0.0.0:8080->80/tcp, :::8080->80/tcp",)"
      R"("Labels":"com.docker.compose.project=Shop App,com.docker.compose.service=web,x=a=b","State":"running"})";
  EXPECT_EQ(
      container_candidates(line + "\r\n"),
      std::vector<ServiceInfo>{service("web.shop-app", "127.0.0.1", 8080, "docker", "http", "shop-web-1 (nginx:1)")});
}

TEST(ContainerCandidatesTest, SecondPortsOfAContainerCarryTheirContainerPort) {
  // The first name in the list, db, names the service, and the second port adds its number to stay
  // unique. The description keeps the whole name list.
  std::string line = R"({"Names":"db,alias","Ports":"0.0.0.0:5432->5432/tcp, 0.0.0.0:6379->6379/tcp","Image":"pg"})";
  EXPECT_EQ(container_candidates(line),
            (std::vector<ServiceInfo>{service("db", "127.0.0.1", 5432, "docker", "tcp", "db,alias (pg)"),
                                      service("db-6379", "127.0.0.1", 6379, "docker", "tcp", "db,alias (pg)")}));
}

TEST(ContainerCandidatesTest, MappingsThatDoNotFitAreSkipped) {
  struct Case {
    std::string ports;
    std::vector<std::uint16_t> host_ports;
  };
  // A mapping needs a host address, a 16-bit host port, a numeric container port and tcp. Order is
  // kept and a repeated host port counts once, so the last case gives 83 and 84 from three
  // mappings. A leading plus sign is accepted, as is a doubled /tcp.
  const Case cases[] = {
      {"127.0.0.1:11435->11434/tcp", {11435}},
      {"0.0.0.0:53->53/udp", {}},
      {"80/tcp", {}},
      {"8080->80/tcp", {}},           // no host address
      {"0.0.0.0:70000->80/tcp", {}},  // not 16-bit
      {"0.0.0.0:-1->80/tcp", {}},
      {"0.0.0.0:+81->80/tcp/tcp", {81}},
      {"0.0.0.0:82->abc/tcp", {}},
      {"[::]:83->80/tcp, 0.0.0.0:83->80/tcp, 0.0.0.0:84->80/tcp", {83, 84}},
  };
  for (const auto& c : cases) {
    // The doubled braces are literal ones for fmt; the single pair takes the ports.
    auto list = container_candidates(fmt::format(R"({{"Names":"c","Ports":"{}"}})", c.ports));
    std::vector<std::uint16_t> got;
    for (const auto& s : list) got.push_back(s.port);
    EXPECT_EQ(got, c.host_ports) << c.ports;
  }
  // The protocol follows the container port, 11434, and not the host port, 11435. With no image
  // given, the description ends in empty parentheses.
  auto openai = container_candidates(R"({"Names":"llm","Ports":"127.0.0.1:11435->11434/tcp"})");
  ASSERT_EQ(openai.size(), 1u);
  EXPECT_EQ(openai[0].protocol, "openai");
  EXPECT_EQ(openai[0].host, "127.0.0.1");
  EXPECT_EQ(openai[0].description, "llm ()");
  // A mapping bound to one specific address keeps it; only wildcard addresses are turned into
  // loopback.
  auto kept = container_candidates(R"({"Names":"x","Ports":"192.168.1.2:9001->9000/tcp"})");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].host, "192.168.1.2");
  EXPECT_EQ(kept[0].protocol, "http");
}

TEST(ContainerCandidatesTest, NamesAndLinesThatAreNotContainers) {
  // Only the service label: the container name is used.
  auto one = container_candidates(
      R"({"Names":"My_App--1","Ports":"0.0.0.0:3000->3000/tcp","Labels":"com.docker.compose.service=web"})");
  ASSERT_EQ(one.size(), 1u);
  // Upper case is lowered, and the underscore and the double hyphen each become a single hyphen.
  EXPECT_EQ(one[0].name, "my-app-1");
  auto lines = container_candidates(
      "not json\n\n{\"Ports\":\"0.0.0.0:1->1/tcp\"}\n[\"arr\",\"0.0.0.0:2->2/tcp\",\"\",\"img\"]\n");
  ASSERT_EQ(lines.size(), 1u);  // the array form; the one without Names is skipped
  EXPECT_EQ(lines[0].name, "arr");
  EXPECT_EQ(lines[0].description, "arr (img)");
  // A label splits at its first "=", so the value may contain more of them, and the first of two
  // equal keys wins. A key without "=" has no value, which differs from the empty value of "d=".
  EXPECT_EQ(label_value("a=1,b=2=3,c", "b"), "2=3");
  EXPECT_EQ(label_value("a=1,a=2", "a"), "1");
  EXPECT_FALSE(label_value("c,d=", "c"));
  EXPECT_EQ(label_value("c,d=", "d"), "");
}

TEST(ContainerCandidatesTest, TheToolIsRunAndItsFailureGivesNothing) {
  tervik::testing::TempDir tmp("tervik-docker");
  fs::path dir = tmp.path();
  auto script = [&](const std::string& name, const std::string& body) {
    fs::path p = dir / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  };
  // The format has to arrive as one argument: split at its space, $3 would be just "{{json" and
  // the script would exit with 3.
  auto ok = script("docker",
                   "[ \"$1 $2 $3\" = 'ps --format {{json .}}' ] || exit 3\n"
                   "echo '{\"Names\":\"web\",\"Ports\":\"0.0.0.0:8000->8000/tcp\"}'\n");
  auto list = discover_containers(ok);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "web");
  // A docker that runs but fails, for example because its daemon is stopped, means no containers.
  // A program that cannot be started is an error instead, with the command in front of the reason.
  EXPECT_TRUE(discover_containers(script("stopped", "echo 'Cannot connect' >&2; exit 1\n")).empty());
  try {
    discover_containers((dir / "missing").string());
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_THAT(e.text(), ::testing::StartsWith("running docker ps: No such file or directory"));
  }
}

TEST(PortCandidatesTest, LoopbackListenersOnePerPort) {
  using platform::ListeningSocket;
  std::vector<ListeningSocket> sockets = {
      {"0.0.0.0", 5173, 10, "node"},         {"::", 5173, 10, "node"},           // the same port over IPv6
      {"127.0.0.1", 3000, 11, "node"},                                           // a second node: named by its port
      {"192.168.1.5", 4000, 12, "ruby"},                                         // not reachable on loopback
      {"::1", 9229, 13, "Python 3.11"},      {"127.0.0.1", 7770, 99, "tervik"},  // the daemon's own
      {"127.0.0.1", 6000, std::nullopt, ""},
  };
  // Pid 99 is passed as the caller's own, so port 7770 is left out. Names are given in port order,
  // not input order: 3000 gets plain "node" and 5173, listed earlier, becomes node-5173. A
  // listener on ::1 keeps that address, in brackets, and one without a known process is named by
  // its port.
  auto list = port_candidates(sockets, 99);
  EXPECT_EQ(list, (std::vector<ServiceInfo>{
                      service("node", "127.0.0.1", 3000, "port", "http", "node (pid 11)"),
                      service("node-5173", "127.0.0.1", 5173, "port", "http", "node (pid 10)"),
                      service("port-6000", "127.0.0.1", 6000, "port", "tcp", "listening on 127.0.0.1:6000"),
                      service("python-3-11", "[::1]", 9229, "port", "tcp", "Python 3.11 (pid 13)"),
                  }));
}

TEST(CombineCandidatesTest, RegisteredNamesAndPortsAndCoveredPortsAreLeftOut) {
  std::vector<ServiceInfo> containers = {service("web", "127.0.0.1", 8080, "docker", "http", ""),
                                         service("db", "127.0.0.1", 5432, "docker", "tcp", "")};
  std::vector<ServiceInfo> models = {service("ollama", "127.0.0.1", 11434, "ollama", "openai", "")};
  // docker-proxy is dropped because the container web already covers 8080, and redis because 6379
  // is registered under another name. The listener called web has a free port but a taken name, so
  // it becomes web-3000.
  std::vector<ServiceInfo> ports = {service("docker-proxy", "127.0.0.1", 8080, "port", "http", ""),
                                    service("web", "127.0.0.1", 3000, "port", "http", ""),
                                    service("redis", "127.0.0.1", 6379, "port", "tcp", ""),
                                    service("vite", "127.0.0.1", 5173, "port", "http", "")};
  // The name alone is enough to drop a candidate: the container db goes although the registered db
  // has another host and port.
  std::vector<ServiceInfo> registered = {service("db", "10.0.0.1", 1, "manual", "tcp", ""),
                                         service("cache", "127.0.0.1", 6379, "manual", "tcp", "")};
  std::vector<std::string> names;
  // The result keeps containers first, then models, then ports.
  for (const auto& c : combine_candidates(containers, models, ports, registered)) {
    names.push_back(fmt::format("{}:{}", c.name, c.port));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"web:8080", "ollama:11434", "web-3000:3000", "vite:5173"}));
}

}  // namespace
}  // namespace tervik::services
