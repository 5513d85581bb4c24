#include "core/util/error.hpp"

#include <cstring>
#include <system_error>

namespace tervik {

Error::Error(std::string message) : chain_{std::move(message)} { rebuild_text(); }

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

void Error::rebuild_text() {
  text_.clear();
  for (const auto& m : chain_) {
    if (!text_.empty()) text_ += ": ";
    text_ += m;
  }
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

}  // namespace tervik
