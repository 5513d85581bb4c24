// The reply records of the daemon that the command line reads, gathered
// from their owners' headers for the printers and handlers.
#pragma once

#include "core/control/status_view.hpp"
#include "core/daemon/doctor_report.hpp"
#include "core/config/machine_view.hpp"
#include "core/models/views.hpp"
#include "core/pairing/views.hpp"
#include "core/services/records.hpp"
#include "core/services/views.hpp"
#include "core/updates/views.hpp"
#include "core/workshop/views.hpp"
#include "cli/workshop_replies.hpp"

namespace tervik::cli {

using control::StatusView;
using daemon::DoctorReport;
using models::ModelsView;
using pairing::JoinRequest;
using pairing::PairingAwaitingConfirmation;
using pairing::PairingCancelled;
using pairing::PairingDone;
using pairing::PairingFailed;
using pairing::PairingShowingCode;
using pairing::PairingView;
using services::DesktopOpened;
using services::DesktopShareView;
using services::ForwardView;
using services::ServiceInfo;
using services::ServicesView;
using updates::InstallRequestsView;
using updates::UpdateInstalled;
using updates::UpdateView;
using workshop::ApprovalsView;
using workshop::WorkshopView;

}  // namespace tervik::cli
