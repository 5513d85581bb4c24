// Models views: the model servers and models as GET /v1/models shows them.
//
// A `ModelsView` lists the model servers found on this machine
// (`DetectedServer`) and every model that the local OpenAI-compatible gateway
// can reach (`ModelRoute`), each with its `Backend`: a server on this machine
// ("local", by port) or a shared server of another machine ("remote", by
// machine and service).
//
//     {"gateway_url":"http://127.0.0.1:7781/v1","servers":[...],
//      "models":[{"id":"qwen3","alias":"studio/qwen3","machine":"studio",
//                 "backend":{"type":"remote","machine":"ab12…","machine_slug":"studio","service":"lmstudio"}}]}
//
//     auto view = json::from_json<ModelsView>(body);
//
// No field has a default in the positional form: `gateway_url` is given as
// null when absent; a backend array is the tag followed by its fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/util/json_record.hpp"
#include "core/util/machine_id.hpp"

namespace tervik::models {

// A model server on this machine.
struct DetectedServer {
  std::string id;                   // e.g. "lmstudio"
  std::string name;                 // e.g. "LM Studio"
  std::uint16_t port = 0;           // its port on 127.0.0.1
  std::vector<std::string> models;  // the models it serves
  bool shared = false;              // offered to the circle

  friend bool operator==(const DetectedServer&, const DetectedServer&) = default;
};
BOOST_DESCRIBE_STRUCT(DetectedServer, (), (id, name, port, models, shared))

// The gateway reaches the model on this machine.
struct BackendLocal {
  std::uint16_t port = 0;  // the server's port on 127.0.0.1
  std::string label;       // the server's name

  friend bool operator==(const BackendLocal&, const BackendLocal&) = default;
};
BOOST_DESCRIBE_STRUCT(BackendLocal, (), (port, label))

// The gateway reaches the model through another machine's shared service.
struct BackendRemote {
  MachineId machine;
  std::string machine_slug;
  std::string service;

  friend bool operator==(const BackendRemote&, const BackendRemote&) = default;
};
BOOST_DESCRIBE_STRUCT(BackendRemote, (), (machine, machine_slug, service))

// How the gateway reaches a model server; tagged "type": "local" or "remote".
using Backend = std::variant<BackendLocal, BackendRemote>;
TERVIK_JSON_ENUM(Backend, type, Local, Remote)

// One model that the gateway can reach.
struct ModelRoute {
  std::string id;       // the model's own id
  std::string alias;    // the name under which the gateway offers it
  std::string machine;  // the machine that serves it
  Backend backend;

  friend bool operator==(const ModelRoute&, const ModelRoute&) = default;
};
BOOST_DESCRIBE_STRUCT(ModelRoute, (), (id, alias, machine, backend))

// The reply of GET /v1/models.
struct ModelsView {
  std::optional<std::string> gateway_url;  // absent when the gateway is off
  std::vector<DetectedServer> servers;
  std::vector<ModelRoute> models;

  friend bool operator==(const ModelsView&, const ModelsView&) = default;
};
BOOST_DESCRIBE_STRUCT(ModelsView, (), (gateway_url, servers, models))

}  // namespace tervik::models
