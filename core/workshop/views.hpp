// Workshop views: the workshop directory and its approvals as the control API
// shows them.
//
// GET /v1/workshop and POST /v1/workshop/sync answer with a `WorkshopView`:
// the directory, its digest, one `WorkshopEntryView` per file and one
// `BlockedView` per path kept out of the sync. GET /v1/approvals answers with
// an `ApprovalsView`, the files from other machines that wait for the user's
// approval.
//
// An entry is a `WorkshopFileView` whose eight keys stand directly in the
// entry's object, followed by `author_name`:
//
//     {"path":"bin/deploy.sh","size":120,"version":3,"author":"3b6a..","exec":true,
//      "updated":1766112000,"trusted":true,"needs_approval":false,"author_name":"Studio"}
//
// so an entry is read from an object only. Its `author_name` is checked
// first: an entry without it fails naming author_name whatever else it lacks.
//
// Entries also carry the content hash of the version they show, as "hash"
// after "needs_approval", so that a client can check a file against it
// before running it and can name the content it approves; a reader that
// finds none reads "".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/config/machine_view.hpp"
#include "core/util/json_record.hpp"
#include "core/util/machine_id.hpp"

namespace tervik::workshop {

// One workshop file as the listing shows it.
struct WorkshopFileView {
  std::string path;        // path inside the workshop
  std::uint64_t size = 0;  // bytes
  std::uint64_t version = 0;
  MachineId author;
  bool exec = false;          // executable
  std::uint64_t updated = 0;  // Unix seconds
  bool trusted = false;       // may run here without approval
  bool needs_approval = false;
  std::string hash;  // SHA-256 of this version's content

  friend bool operator==(const WorkshopFileView&, const WorkshopFileView&) = default;
};
BOOST_DESCRIBE_STRUCT(WorkshopFileView, (), (path, size, version, author, exec, updated, trusted, needs_approval, hash))
TERVIK_JSON_DEFAULTS(WorkshopFileView, hash)

// A file of the listing with its author's name.
struct WorkshopEntryView {
  WorkshopFileView file;  // its keys stand in the entry's own object
  std::string author_name;

  friend bool operator==(const WorkshopEntryView&, const WorkshopEntryView&) = default;
};
BOOST_DESCRIBE_STRUCT(WorkshopEntryView, (), (file, author_name))
TERVIK_JSON_FLATTEN(WorkshopEntryView, file)

// A workshop path kept out of the sync, and why.
struct BlockedView {
  std::string path;
  std::string reason;

  friend bool operator==(const BlockedView&, const BlockedView&) = default;
};
BOOST_DESCRIBE_STRUCT(BlockedView, (), (path, reason))

// The reply of GET /v1/workshop and POST /v1/workshop/sync.
struct WorkshopView {
  std::string dir;     // the workshop directory
  std::string digest;  // digest of the manifest
  std::vector<WorkshopEntryView> entries;
  std::vector<BlockedView> blocked;

  friend bool operator==(const WorkshopView&, const WorkshopView&) = default;
};
BOOST_DESCRIBE_STRUCT(WorkshopView, (), (dir, digest, entries, blocked))

// What the sync route (in the log), the command line and the MCP server say
// when `workshop_enabled` is false: the machine may still scan and receive,
// but it answers other machines with no files.
inline constexpr const char* NOT_SHARED_NOTE =
    "this machine does not share its workshop (workshop_enabled is false in its config.json): other machines "
    "receive none of its files";

// A workshop file from another machine that waits for approval.
struct ApprovalItem {
  config::MachineView machine;  // the machine on which it waits
  std::string path;             // path inside the workshop
  MachineId author;
  std::string author_name;
  std::uint64_t version = 0;
  std::uint64_t size = 0;    // bytes
  bool can_approve = false;  // whether it can be approved from here

  friend bool operator==(const ApprovalItem&, const ApprovalItem&) = default;
};
BOOST_DESCRIBE_STRUCT(ApprovalItem, (), (machine, path, author, author_name, version, size, can_approve))

// The reply of GET /v1/approvals.
struct ApprovalsView {
  std::vector<ApprovalItem> items;

  friend bool operator==(const ApprovalsView&, const ApprovalsView&) = default;
};
BOOST_DESCRIBE_STRUCT(ApprovalsView, (), (items))

// The body of POST /v1/workshop/approve. `hash`, when given, names the
// content the user reviewed; the approval fails when the file has changed.
// It came after the path, so the array form may leave it out: ["tools/g.sh"].
struct ApproveRequest {
  std::string path;
  std::optional<std::string> hash;
};
BOOST_DESCRIBE_STRUCT(ApproveRequest, (), (path, hash))
TERVIK_JSON_DEFAULTS(ApproveRequest, hash)

// The body of POST /v1/approvals: the machine ("self", a name, slug or id;
// null for this machine), the path and, optionally, the content hash (which
// the array form may leave out: ["self","tools/g.sh"]).
struct ApproveOnRequest {
  std::optional<std::string> machine;
  std::string path;
  std::optional<std::string> hash;
};
BOOST_DESCRIBE_STRUCT(ApproveOnRequest, (), (machine, path, hash))
TERVIK_JSON_DEFAULTS(ApproveOnRequest, hash)

// The reply of GET /v1/approvals/content: the start of a waiting file.
struct ApprovalContent {
  std::string path;
  std::string text;        // the first 65536 bytes as UTF-8 (invalid sequences replaced)
  bool truncated = false;  // the file is longer
  std::string hash;        // SHA-256 of the whole file, to approve exactly this content

  friend bool operator==(const ApprovalContent&, const ApprovalContent&) = default;
};
BOOST_DESCRIBE_STRUCT(ApprovalContent, (), (path, text, truncated, hash))
TERVIK_JSON_DEFAULTS(ApprovalContent, hash)

}  // namespace tervik::workshop
