// Reading ModelsView: servers, routes and their tagged backends.
#include <gtest/gtest.h>

#include <string>

#include "core/models/views.hpp"
#include "tests/cli/read_helpers.hpp"

using tervik::models::Backend;
using tervik::models::BackendLocal;
using tervik::models::BackendRemote;
using tervik::models::DetectedServer;
using tervik::models::ModelsView;

namespace tervik {
namespace {

using namespace readers_test;

// The empty view is read in three spellings, with gateway_url absent, null, and as the first
// element of an array. Only the object form may leave it out, as the Failures test shows.
TEST(ModelsViewReader, GatewayAndLists) {
  ModelsView none = json::from_json<ModelsView>(R"({"servers":[],"models":[]})");
  EXPECT_FALSE(none.gateway_url);
  EXPECT_TRUE(none.servers.empty());
  EXPECT_TRUE(none.models.empty());
  EXPECT_EQ(json::from_json<ModelsView>(R"({"gateway_url":null,"servers":[],"models":[]})"), none);
  EXPECT_EQ(json::from_json<ModelsView>(R"([null,[],[]])"), none);

  // Mixes the two forms at every level: an object next to an array among the servers, the same
  // among the routes, and a backend object and a backend array inside them. The form of an outer
  // value therefore must not decide how an inner one is read.
  std::string text = std::string(R"({"gateway_url":"http://127.0.0.1:7781/v1",)") +
                     R"("servers":[{"id":"lmstudio","name":"LM Studio","port":1234,"models":[],"shared":true},)"
                     R"(["ollama","Ollama",11434,["llama3"],false]],)"
                     R"("models":[{"id":"qwen3","alias":"qwen3","machine":"this",)"
                     R"("backend":{"label":"LM Studio","type":"local","port":1234}},)"
                     R"(["llama3","llama3@studio","studio",["remote",")" +
                     ID_A + R"(","studio","models-ollama"]]]})";
  ModelsView v = json::from_json<ModelsView>(text);
  EXPECT_EQ(v.gateway_url, "http://127.0.0.1:7781/v1");
  ASSERT_EQ(v.servers.size(), 2u);
  // The extra parentheses around the expected value are needed because EXPECT_EQ is a macro. The
  // preprocessor does not group by braces, so the commas inside would otherwise split it into more
  // arguments.
  EXPECT_EQ(v.servers[0], (DetectedServer{"lmstudio", "LM Studio", 1234, {}, true}));
  EXPECT_EQ(v.servers[1], (DetectedServer{"ollama", "Ollama", 11434, {"llama3"}, false}));
  ASSERT_EQ(v.models.size(), 2u);
  EXPECT_EQ(v.models[0].backend, Backend{(BackendLocal{1234, "LM Studio"})});
  EXPECT_EQ(v.models[1].backend, Backend{(BackendRemote{id_a(), "studio", "models-ollama"})});
  // The input was partly in array form. Writing the view and reading it again must give the same
  // value, whichever form it came from.
  EXPECT_EQ(json::from_json<ModelsView>(json::to_json_compact(v)), v);
}

// The tag may stand anywhere in the object. In the second and third texts label or port comes
// before type, so the reader cannot discard what it has passed before it knows which backend it is
// reading. The third also has an undeclared key ahead of the tag. In the array form the tag has to
// come first.
TEST(ModelsViewReader, BackendForms) {
  Backend expected = BackendLocal{1234, "LM Studio"};
  for (const char* text :
       {R"({"type":"local","port":1234,"label":"LM Studio"})", R"({"label":"LM Studio","type":"local","port":1234})",
        R"({"port":1234,"label":"LM Studio","note":[1],"type":"local"})", R"(["local",1234,"LM Studio"])"}) {
    EXPECT_EQ(json::from_json<Backend>(text), expected) << text;
  }
  // Output does not depend on how the value was read: the tag comes first, then port and label.
  EXPECT_EQ(json::to_json_compact(expected), R"({"type":"local","port":1234,"label":"LM Studio"})");
}

TEST(ModelsViewReader, Failures) {
  // Leaving gateway_url out of an array shifts the others, so [[],[]] puts a sequence where a
  // string belongs and fails on the type before the length matters. Port 70000 is above 65535, the
  // largest u16, and is reported although the server's other keys are missing too. A server of
  // four lacks index 4, which is shared.
  expect_failures<ModelsView>({
      {"no servers", R"({"models":[]})", "missing field `servers`"},
      {"no models", R"({"servers":[]})", "missing field `models`"},
      {"servers as object", R"({"servers":{},"models":[]})", "invalid type: map, expected a sequence"},
      {"array of two", R"([null,[]])", "invalid length 2, expected struct ModelsView with 3 elements"},
      {"gateway omitted in array", R"([[],[]])", R"(invalid type: sequence, expected a string)"},
      {"server port 70000", R"({"servers":[{"port":70000}],"models":[]})",
       "invalid value: integer `70000`, expected u16"},
      {"server of four", R"({"servers":[["a","b",1,[]]],"models":[]})",
       "invalid length 4, expected struct DetectedServer with 5 elements"},
      {"server without shared", R"({"servers":[{"id":"a","name":"b","port":1,"models":[]}],"models":[]})",
       "missing field `shared`"},
      {"route of three", R"({"servers":[],"models":[["a","b","c"]]})",
       "invalid length 3, expected struct ModelRoute with 4 elements"},
      {"route without backend", R"({"servers":[],"models":[{"id":"a","alias":"b","machine":"c"}]})",
       "missing field `backend`"},
  });
  // Ends right after the backend key with three levels still open. Each case supplies the backend
  // value and then closes the route, the models array and the view.
  std::string route = R"({"servers":[],"models":[{"id":"a","alias":"b","machine":"c","backend":)";
  // Array lengths here leave out the tag. ["local",1] has two elements, but only port is counted,
  // so the message says length 1 of 2. The remote case holds the machine and the slug, giving 2 of
  // 3, with service absent. An unknown tag lists the accepted ones, while a plain string is
  // refused as a whole, even if it spells a valid tag.
  expect_failures<ModelsView>({
      {"unknown backend", route + R"({"type":"cloud"}}]})", "unknown variant `cloud`, expected `local` or `remote`"},
      {"backend without type", route + R"({"port":1,"label":"x"}}]})", "missing field `type`"},
      {"local without label", route + R"({"type":"local","port":1}}]})", "missing field `label`"},
      {"local port 70000", route + R"({"type":"local","port":70000,"label":"x"}}]})",
       "invalid value: integer `70000`, expected u16"},
      {"remote without machine_slug", route + R"({"type":"remote","machine":")" + ID_A + R"(","service":"s"}}]})",
       "missing field `machine_slug`"},
      {"remote with a bad machine",
       route + R"({"type":"remote","machine":"studio","machine_slug":"s","service":"s"}}]})",
       machine_id_error("studio")},
      {"local array short", route + R"(["local",1]}]})",
       "invalid length 1, expected struct variant Backend::Local with 2 elements"},
      {"remote array short", route + R"(["remote",")" + ID_A + R"(","s"]}]})",
       "invalid length 2, expected struct variant Backend::Remote with 3 elements"},
      {"backend as text", route + R"("local"}]})",
       R"(invalid type: string "local", expected internally tagged enum Backend)"},
  });
}

}  // namespace
}  // namespace tervik
