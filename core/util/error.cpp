#include "core/util/error.hpp"
#include "core/util/error_kind.hpp"

#include <cstring>
#include <system_error>

#include <boost/system/error_code.hpp>

namespace tervik {

Error::Error(std::string message) : chain_{std::move(message)} { rebuild_text(); }

Error::Error(ErrorKind kind, RaiseAs raise_as, std::string message, std::shared_ptr<const void> detail)
    : chain_{std::move(message)}, kind_(kind), raise_as_(raise_as), detail_(std::move(detail)) {
  rebuild_text();
}

Error::Error(ErrorKind kind, RaiseAs raise_as, std::vector<std::string> chain, std::shared_ptr<const void> detail)
    : Error(std::move(chain)) {
  kind_ = kind;
  raise_as_ = raise_as;
  detail_ = std::move(detail);
}

Error::Error(std::vector<std::string> chain) : chain_(std::move(chain)) {
  if (chain_.empty()) chain_.emplace_back();
  rebuild_text();
}

Error Error::context(std::string outer) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(outer));
}

Error Error::context(std::string outer) && {
  chain_.insert(chain_.begin(), std::move(outer));
  rebuild_text();
  return std::move(*this);
}

void Error::raise() const {
  if (raise_as_) raise_as_(*this);
  throw *this;
}

void Error::rebuild_text() {
  text_.clear();
  for (const auto& m : chain_) {
    if (!text_.empty()) text_ += ": ";
    text_ += m;
  }
}

std::string_view error_kind_name(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::other:
      return "other";
    case ErrorKind::json:
      return "json";
    case ErrorKind::transport:
      return "transport";
    case ErrorKind::io:
      return "io";
    case ErrorKind::spake2:
      return "spake2";
    case ErrorKind::rendezvous:
      return "rendezvous";
    case ErrorKind::peer_offline:
      return "peer_offline";
    case ErrorKind::no_stream_free:
      return "no_stream_free";
    case ErrorKind::daemon_not_answering:
      return "daemon_not_answering";
    case ErrorKind::daemon_busy:
      return "daemon_busy";
    case ErrorKind::connection_closed_unanswered:
      return "connection_closed_unanswered";
    case ErrorKind::rejection:
      return "rejection";
  }
  return "unknown";
}

Error current_error() {
  try {
    throw;
  } catch (const Error& e) {
    return e;
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("unknown failure");
  }
}

Error system_error(int errno_value) {
  return Error(fmt::format("{} (os error {})", std::strerror(errno_value), errno_value));
}

Error error_from(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return system_error(ec.value());
  }
  return Error(ec.message());
}

}  // namespace tervik
