// The printers of daemon replies: each writes one reply record to standard
// output, as indented JSON with --json, else in its fixed human layout.
//
// The `format_*` functions build the human text (every line ending in a
// line feed, unless said otherwise) and write nothing, so tests compare
// them character for character; the `print_*` functions choose the form and
// write it. Every text that came from the daemon is shown through
// `terminal_safe`, since names, paths and descriptions may have been typed
// on another machine.
//
//     print_status(cli.json, status, unix_now());
//     write_stdout(format_update_view(update) + "\n");
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/records.hpp"

namespace tervik::cli {

// The wall-clock time in Unix seconds.
std::uint64_t unix_now();

// "{}s ago", "{}m ago", "{}h ago" or "{}d ago" for a machine last seen at
// `last_seen` (a time after `now` counts as 0 s).
std::string seen_age(std::uint64_t last_seen, std::uint64_t now);

std::string format_status(const StatusView& view, std::uint64_t now);
std::string format_services(const ServicesView& view);
std::string format_candidates(const std::vector<ServiceInfo>& candidates);
std::string format_exposed_service(const ServiceInfo& service);
std::string format_forward(const ForwardView& forward);
std::string format_models(const ModelsView& view);
std::string format_desktop_opened(const DesktopOpened& opened);
std::string format_doctor_report(const DoctorReport& report);
std::string format_approvals(const ApprovalsView& view);
std::string format_workshop(const WorkshopView& view);
// The text for an update view, without a final line feed; empty when no
// newer release is known.
std::string format_update_view(const UpdateView& view);

void print_status(bool json, const StatusView& view, std::uint64_t now);
void print_services(bool json, const ServicesView& view);
void print_candidates(bool json, const std::vector<ServiceInfo>& candidates);
void print_exposed_service(bool json, const ServiceInfo& service);
void print_forward(bool json, const ForwardView& forward);
void print_models(bool json, const ModelsView& view);
// Who a share reaches, as the user named them: "the circle" for an empty
// list, else the names joined by ", " (shown through terminal_safe).
std::string shared_with_text(const std::vector<std::string>& to);
// The words for this machine's screen: "this Mac's screen" on macOS, "this
// machine's screen" elsewhere.
std::string_view this_screen_text();

// `to` is the share's --to list.
void print_desktop_shared(bool json, bool screen_sharing_enabled, bool shared, const std::vector<std::string>& to);
void print_desktop_unshared(bool json, bool screen_sharing_enabled, bool shared);
// Without a Screen Sharing application on this system (platform::
// has_screen_viewer) nothing opens: a note on standard error then names the
// vnc:// address for a VNC viewer, in both forms.
void print_desktop_opened(bool json, const DesktopOpened& opened);
void print_doctor_report(bool json, const DoctorReport& report);
void print_approvals(bool json, const ApprovalsView& view);
void print_workshop(bool json, const WorkshopView& view);

}  // namespace tervik::cli
