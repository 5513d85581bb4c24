// The texts that records put into messages: the reader's expected texts for
// every record (wrong type, short array) and the one-line debug texts.
#include <gtest/gtest.h>

#include <string>

#include "core/control/status_view.hpp"
#include "core/daemon/doctor_report.hpp"
#include "core/config/machine_view.hpp"
#include "core/models/views.hpp"
#include "core/pairing/views.hpp"
#include "core/services/records.hpp"
#include "core/services/views.hpp"
#include "core/updates/views.hpp"
#include "core/workshop/records.hpp"
#include "core/workshop/views.hpp"
#include "tests/cli/read_helpers.hpp"

using tervik::config::MachineView;

using tervik::control::CircleView;
using tervik::control::StatusView;

using tervik::daemon::DoctorCheck;
using tervik::daemon::DoctorReport;

using tervik::models::Backend;
using tervik::models::BackendLocal;
using tervik::models::DetectedServer;
using tervik::models::ModelRoute;
using tervik::models::ModelsView;

using tervik::pairing::JoinRequest;
using tervik::pairing::PairingView;
using tervik::pairing::RequestPairingState;

using tervik::services::DesktopOpened;
using tervik::services::DesktopShareView;
using tervik::services::ForwardView;
using tervik::services::RemoteServices;
using tervik::services::ServiceInfo;
using tervik::services::ServicesView;
using tervik::services::Visibility;
using tervik::services::VisibilityCircle;
using tervik::services::VisibilityMachines;

using tervik::updates::InstallView;
using tervik::updates::ReleaseInfo;
using tervik::updates::UpdateDownloading;
using tervik::updates::UpdateState;
using tervik::updates::UpdateUpToDate;
using tervik::updates::UpdateView;

namespace tervik {
namespace {

using namespace readers_test;

// Reading `true` names the record; reading `[]` names it with its field count.
template <class T>
void expect_record_texts(const std::string& name, std::size_t fields) {
  // `true` fits no record, so the reader fails at the first value and names the type it wanted.
  EXPECT_EQ(reason<T>("true"), "invalid type: boolean `true`, expected struct " + name);
  // The reader uses the singular for one field: "1 element" for DoctorReport, "3 elements" for
  // DoctorCheck.
  std::string count = fields == 1 ? "1 element" : std::to_string(fields) + " elements";
  EXPECT_EQ(reason<T>("[]"), "invalid length 0, expected struct " + name + " with " + count);
}

// The number is the length of the record's array form, so adding or removing a field means
// changing its row here. Optional fields count as well: ServiceInfo's 7 includes `description`,
// which may be nullopt.
TEST(ExpectedTexts, EveryRecordNamesItselfAndItsFieldCount) {
  expect_record_texts<MachineView>("MachineView", 12);
  expect_record_texts<DoctorCheck>("DoctorCheck", 3);
  expect_record_texts<DoctorReport>("DoctorReport", 1);
  expect_record_texts<JoinRequest>("JoinRequest", 5);
  expect_record_texts<ServiceInfo>("ServiceInfo", 7);
  expect_record_texts<RemoteServices>("RemoteServices", 2);
  expect_record_texts<ForwardView>("ForwardView", 4);
  expect_record_texts<ServicesView>("ServicesView", 4);
  expect_record_texts<DesktopShareView>("DesktopShareView", 2);
  expect_record_texts<DesktopOpened>("DesktopOpened", 3);
  expect_record_texts<workshop::FileEntry>("FileEntry", 8);
  expect_record_texts<workshop::Manifest>("Manifest", 1);
  expect_record_texts<workshop::LocalMeta>("LocalMeta", 2);
  expect_record_texts<workshop::State>("State", 3);
  expect_record_texts<workshop::BlockedView>("BlockedView", 2);
  expect_record_texts<workshop::WorkshopView>("WorkshopView", 4);
  expect_record_texts<workshop::ApprovalItem>("ApprovalItem", 7);
  expect_record_texts<workshop::ApprovalsView>("ApprovalsView", 1);
  expect_record_texts<DetectedServer>("DetectedServer", 5);
  expect_record_texts<ModelRoute>("ModelRoute", 4);
  expect_record_texts<ModelsView>("ModelsView", 3);
  expect_record_texts<InstallView>("InstallView", 4);
  expect_record_texts<ReleaseInfo>("ReleaseInfo", 4);
  expect_record_texts<UpdateView>("UpdateView", 12);
  expect_record_texts<CircleView>("CircleView", 5);
  expect_record_texts<StatusView>("StatusView", 11);
  // Records that carry another record's keys in their own object have no
  // array form.
  EXPECT_EQ(reason<PairingView>("[]"), "invalid type: sequence, expected struct PairingView");
  // The array is refused for its type, before any length is looked at; compare "invalid length 0"
  // for the records above.
  EXPECT_EQ(reason<workshop::WorkshopEntryView>("[]"), "invalid type: sequence, expected struct WorkshopEntryView");
}

// A tagged enum is read from an object with a `type` key or from an array whose first element is
// the tag. Other kinds of value fail with a text that names the enum, not a variant.
TEST(ExpectedTexts, TaggedEnums) {
  EXPECT_EQ(reason<Visibility>("1"), "invalid type: integer `1`, expected internally tagged enum Visibility");
  EXPECT_EQ(reason<Backend>("null"), "invalid type: null, expected internally tagged enum Backend");
  // The tag as a bare string is not enough, even for a variant's name.
  EXPECT_EQ(reason<UpdateState>(R"("idle")"),
            R"(invalid type: string "idle", expected internally tagged enum UpdateState)");
  EXPECT_EQ(reason<RequestPairingState>("false"),
            "invalid type: boolean `false`, expected internally tagged enum RequestPairingState");
  // The length leaves out the tag: `["local",1]` has one value after it where Local needs two.
  // Once the tag is known, the text names the variant and no longer the enum.
  EXPECT_EQ(reason<Backend>(R"(["local",1])"),
            "invalid length 1, expected struct variant Backend::Local with 2 elements");
  EXPECT_EQ(reason<Backend>(R"(["remote"])"),
            "invalid length 0, expected struct variant Backend::Remote with 3 elements");
  // Installed and Failed hold a single value, so these texts use the singular "1 element".
  EXPECT_EQ(reason<UpdateState>(R"(["installed"])"),
            "invalid length 0, expected struct variant UpdateState::Installed with 1 element");
  EXPECT_EQ(reason<UpdateState>(R"(["failed"])"),
            "invalid length 0, expected struct variant UpdateState::Failed with 1 element");
  // Two values follow the tag where one is expected. Here the surplus is counted and reported as a
  // length, whereas a plain record with too many values gives "trailing characters".
  EXPECT_EQ(reason<UpdateState>(R"(["failed","a","b"])"), "invalid length 2, expected 1 element in sequence");
  // With no first element there is no tag, so the missing `type` is reported and not a length.
  EXPECT_EQ(reason<Visibility>(R"([])"), "missing field `type`");
}

TEST(DebugText, RecordsAndVariants) {
  // The initializers follow the field order of ServiceInfo. In the text, the visibility shows its
  // variant name without the enum's, ids are wrapped in PublicKey(...), and an empty optional
  // prints as None.
  ServiceInfo s{"web", "127.0.0.1", 3000, VisibilityMachines{{id_a()}}, "manual", "tcp", std::nullopt};
  EXPECT_EQ(json::debug_text(s),
            std::string(R"(ServiceInfo { name: "web", host: "127.0.0.1", port: 3000, visibility: )") +
                "Machines { ids: [PublicKey(" + ID_A + R"()] }, provider: "manual", protocol: "tcp", )" +
                "description: None }");
  // A variant without fields prints as its bare name, with no braces.
  EXPECT_EQ(json::debug_text(Visibility{VisibilityCircle{}}), "Circle");

  workshop::Manifest m;
  // The quote inside the key must come out as \" in the text, so that the end of the key stays
  // recognizable on the one line.
  m.entries["a\"b"] = workshop::FileEntry{"ab", 1, false, 2, id_b(), true, 3, "s"};
  EXPECT_EQ(json::debug_text(m),
            std::string(R"(Manifest { entries: {"a\"b": FileEntry { hash: "ab", size: 1, exec: false, )") +
                "version: 2, author: PublicKey(" + ID_B + R"(), deleted: true, ts: 3, sig: "s" }} })");

  // `received` is a plain number, while the unknown `total` is an empty optional and prints None.
  EXPECT_EQ(json::debug_text(UpdateState{UpdateDownloading{5, std::nullopt}}),
            "Downloading { received: 5, total: None }");
  EXPECT_EQ(json::debug_text(UpdateState{UpdateUpToDate{}}), "UpToDate");
  // The tab in the label is printed as the two characters \t, which keeps the debug text on one
  // line.
  EXPECT_EQ(json::debug_text(Backend{BackendLocal{1234, "LM\tStudio"}}),
            R"(Local { port: 1234, label: "LM\tStudio" })");
}

}  // namespace
}  // namespace tervik
