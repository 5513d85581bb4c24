#include "core/agents/session.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <array>
#include <random>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/util/error.hpp"
#include "core/util/log.hpp"
#include "core/util/runtime.hpp"
#include "core/util/text.hpp"

namespace tervik::agents {

namespace {

constexpr std::string_view LOG_TARGET = "tervik_core::agents::session";

// Unix seconds; 0 before the epoch.
std::uint64_t system_unix_secs() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

std::string join_home(const std::string& home, const std::string& rest) {
  if (!rest.empty() && rest.front() == '/') return rest;
  if (home.empty() || home.back() == '/') return home + rest;
  return home + "/" + rest;
}

// The last path component for a title, "~" when there is none.
std::string last_component(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  auto slash = path.rfind('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return "~";
  return to_valid_utf8(last);
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

// Starts a named, detached thread; a failure is the operating system's error.
void start_thread(const std::string& name, std::function<void()> body) {
  try {
    std::thread([name, body = std::move(body)] {
      set_current_thread_name(name);
      body();
    }).detach();
  } catch (const std::system_error& e) {
    throw system_error(e.code().value());
  }
}

}  // namespace

std::size_t clamp_peek_bytes(std::optional<std::uint64_t> requested) {
  if (!requested) return PEEK_DEFAULT_BYTES;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*requested, PEEK_MIN_BYTES, PEEK_MAX_BYTES));
}

// --- scrollback ----------------------------------------------------------------

void ScrollbackRing::append(std::string_view bytes) {
  if (limit_ == 0) return;
  if (bytes.size() >= limit_) {
    // Only the newest `limit_` bytes survive this append.
    bytes = bytes.substr(bytes.size() - limit_);
    buffer_.assign(bytes.begin(), bytes.end());
    start_ = 0;
    size_ = limit_;
    return;
  }
  if (buffer_.size() < limit_) {
    // Still growing: append up to the limit, keeping capacity within it.
    std::size_t fill = std::min(bytes.size(), limit_ - buffer_.size());
    std::size_t needed = buffer_.size() + fill;
    if (needed > buffer_.capacity()) buffer_.reserve(std::min(limit_, std::max(needed, buffer_.capacity() * 2)));
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(fill));
    size_ = buffer_.size();
    bytes.remove_prefix(fill);
  }
  // Full: overwrite the oldest bytes and advance the start past them.
  while (!bytes.empty()) {
    std::size_t end = (start_ + size_) % limit_;
    std::size_t run = std::min(bytes.size(), limit_ - end);
    std::memcpy(buffer_.data() + end, bytes.data(), run);
    bytes.remove_prefix(run);
    start_ = (start_ + run) % limit_;
  }
}

std::string ScrollbackRing::tail(std::size_t n) const {
  n = std::min(n, size_);
  std::string out;
  out.reserve(n);
  std::size_t cap = buffer_.size();
  std::size_t from = (start_ + size_ - n) % (cap ? cap : 1);
  std::size_t first = std::min(n, cap - from);
  out.append(buffer_.data() + from, first);
  out.append(buffer_.data(), n - first);
  return out;
}

std::string new_session_id() {
  thread_local std::mt19937 rng{std::random_device{}()};
  static constexpr char hex[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 4; ++i) {
    auto byte = static_cast<unsigned>(rng() & 0xff);
    id.push_back(hex[byte >> 4]);
    id.push_back(hex[byte & 0xf]);
  }
  return id;
}

// --- attachment ---------------------------------------------------------------------

Attachment::Attachment(Attachment&& other) noexcept
    : session_(std::move(other.session_)),
      replay_(std::move(other.replay_)),
      status_(std::move(other.status_)),
      receiver_(std::move(other.receiver_)),
      counted_(std::exchange(other.counted_, false)) {}

Attachment& Attachment::operator=(Attachment&& other) noexcept {
  if (this != &other) {
    detach();
    session_ = std::move(other.session_);
    replay_ = std::move(other.replay_);
    status_ = std::move(other.status_);
    receiver_ = std::move(other.receiver_);
    counted_ = std::exchange(other.counted_, false);
  }
  return *this;
}

Attachment::~Attachment() { detach(); }

void Attachment::detach() {
  if (counted_ && session_) session_->viewers_.fetch_sub(1);
  counted_ = false;
}

// --- session ------------------------------------------------------------------------

Session::Session(Private, std::string id, SessionInfo info, std::vector<Regex> patterns, Pty pty, pid_t pid,
                 std::chrono::milliseconds input_stall_limit)
    : id_(std::move(id)),
      compiled_patterns_(std::move(patterns)),
      output_(OutputBroadcast::create()),
      terminal_(std::make_shared<Pty>(std::move(pty))),
      writer_(PtyWriter::create(terminal_, id_, input_stall_limit)),
      info_(std::move(info)),
      pid_(pid) {}

Session::~Session() { output_->close(); }

SessionInfo Session::info() const {
  std::lock_guard lock(info_mutex_);
  return info_;
}

SessionStatus Session::status() const {
  std::lock_guard lock(state_mutex_);
  return status_;
}

std::optional<std::uint64_t> Session::exited_at() const {
  std::lock_guard lock(exited_mutex_);
  return exited_at_;
}

std::optional<std::uint64_t> Session::last_output_at() const {
  std::lock_guard lock(last_output_mutex_);
  if (!last_output_) return std::nullopt;
  return last_output_->at;
}

std::string Session::scrollback_tail(std::size_t n) const {
  std::lock_guard lock(state_mutex_);
  return scrollback_.tail(n);
}

std::optional<Attention> Session::attention() const {
  if (!std::holds_alternative<SessionRunning>(info().status)) return std::nullopt;
  {
    std::lock_guard lock(last_output_mutex_);
    if (!last_output_ || std::chrono::steady_clock::now() - last_output_->instant < ATTENTION_QUIET_TIME)
      return std::nullopt;
  }
  return detect_attention(scrollback_tail(ATTENTION_WINDOW), compiled_patterns_);
}

PtyWriter::Outcome Session::write_input(std::string_view bytes, PtyWriter::Completion done) {
  return writer_->write(bytes, std::move(done));
}

bool Session::holds_terminal() const {
  std::lock_guard lock(master_mutex_);
  return terminal_ != nullptr;
}

void Session::resize(std::uint16_t cols, std::uint16_t rows) noexcept {
  std::lock_guard lock(master_mutex_);
  if (!terminal_) return;  // closed after the exit
  try {
    terminal_->resize(rows, cols);
  } catch (const std::exception&) {
  }
}

bool Session::hang_up() {
  std::lock_guard lock(killer_mutex_);
  if (reaped_) return false;
  if (::kill(pid_, SIGHUP) != 0) throw system_error(errno).context("stopping session");
  return true;
}

void Session::take_output(std::string_view bytes, const std::function<std::uint64_t()>& clock) {
  AttachOutput chunk = make_output(std::string(bytes));
  OutputBroadcast::Wakes wakes;
  {
    std::lock_guard state(state_mutex_);
    scrollback_.append(*chunk.data);
    {
      std::lock_guard last(last_output_mutex_);
      last_output_ = LastOutput{std::chrono::steady_clock::now(), clock()};
    }
    output_->send(std::move(chunk), &wakes);
  }
  // A viewer on this event loop writes the chunk to its client right here.
  for (auto& wake : wakes) wake();
}

void Session::reader_loop(std::shared_ptr<Pty> terminal, std::function<std::uint64_t()> clock) {
  char buffer[PTY_READ_CHUNK];
  for (;;) {
    std::size_t n = terminal->read(buffer, sizeof buffer);
    if (n == 0) return;
    take_output(std::string_view(buffer, n), clock);
  }
}

// Reads a session's terminal on an event loop run by one thread, through a
// descriptor of its own (a duplicate of the master, closed with the
// reader). When the terminal is readable, the handler reads what it holds
// and hands each chunk to the session right there, then waits again; the
// end of output (EIO once the child side is gone) or the loop's end lets go
// of the session. `move_to` takes the
// reading to another such loop: the pending wait is cancelled there and
// made again on the new loop; bytes are only ever read in a handler, so
// none is read twice or skipped.
class PtyReader : public std::enable_shared_from_this<PtyReader> {
 public:
  using Take = std::function<void(std::string_view)>;
  PtyReader(boost::asio::posix::stream_descriptor fd, std::shared_ptr<Session> session, Take take)
      : home_(fd.get_executor()),
        fd_(std::make_unique<boost::asio::posix::stream_descriptor>(std::move(fd))),
        session_(std::move(session)),
        take_(std::move(take)) {}

  // Starts reading on the reader's loop.
  void start() {
    boost::asio::post(home(), [self = shared_from_this()] { self->drain_and_wait(); });
  }

  // Moves the reading to the loop of `target`; from any thread.
  void move_to(boost::asio::any_io_executor target) {
    boost::asio::any_io_executor at = home();
    boost::asio::post(at, [self = shared_from_this(), target, at] { self->move_here(target, at); });
  }

 private:
  boost::asio::any_io_executor home() const {
    std::lock_guard lock(home_mutex_);
    return home_;
  }

  // On the loop `at`, where the reader was when the move was asked for.
  void move_here(const boost::asio::any_io_executor& target, const boost::asio::any_io_executor& at) {
    if (home() != at) {
      move_to(target);  // it has moved meanwhile: its new loop decides
      return;
    }
    if (target == at) {
      moving_to_.reset();
      return;
    }
    bool pending = moving_to_.has_value();
    moving_to_ = target;
    // The wait in flight ends at once and the next one is made on the new
    // loop.
    if (!pending) {
      boost::system::error_code ignored;
      fd_->cancel(ignored);
    }
  }

  // On the reader's loop: reads what the terminal holds, then waits for
  // more. A readiness that the loop saw before the wait was made (the
  // descriptor is registered from another thread) is not missed: the read
  // comes first, and the loop, run by one thread, looks again only after
  // this handler.
  void drain_and_wait() {
    if (!read_available()) return;  // the end of output
    fd_->async_wait(boost::asio::posix::descriptor_base::wait_read,
                    [self = shared_from_this()](const boost::system::error_code& ec) {
                      if (ec && ec != boost::asio::error::operation_aborted) return;
                      if (self->moving_to_) {
                        self->move_now();
                        return;
                      }
                      self->drain_and_wait();
                    });
  }

  // Reads until the terminal has nothing more for now, handing over each
  // chunk; false at the end of output (EIO once the child side is gone).
  bool read_available() {
    for (;;) {
      ssize_t n = ::read(fd_->native_handle(), buffer_.data(), buffer_.size());
      if (n > 0) {
        take_(std::string_view(buffer_.data(), static_cast<std::size_t>(n)));
        if (static_cast<std::size_t>(n) < buffer_.size()) return true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }

  // Ends a move: a descriptor of its own on the new loop, and the reading
  // goes on there (here, when the new loop cannot take it).
  void move_now() {
    boost::asio::any_io_executor target = std::move(*moving_to_);
    moving_to_.reset();
    int fd = ::fcntl(fd_->native_handle(), F_DUPFD_CLOEXEC, 3);
    auto moved = std::make_unique<boost::asio::posix::stream_descriptor>(target);
    boost::system::error_code ec;
    if (fd >= 0) moved->assign(fd, ec);
    if (fd < 0 || ec) {
      if (fd >= 0) ::close(fd);
      drain_and_wait();  // stays here
      return;
    }
    // The old descriptor goes here, on its own loop.
    fd_ = std::move(moved);
    {
      std::lock_guard lock(home_mutex_);
      home_ = target;
    }
    boost::asio::post(target, [self = shared_from_this()] { self->drain_and_wait(); });
  }

  mutable std::mutex home_mutex_;
  boost::asio::any_io_executor home_;                          // the loop the reader runs on
  std::unique_ptr<boost::asio::posix::stream_descriptor> fd_;  // on home_'s loop
  std::optional<boost::asio::any_io_executor> moving_to_;      // on home_'s loop only
  std::shared_ptr<Session> session_;                           // kept until the end of output
  Take take_;
  std::array<char, PTY_READ_CHUNK> buffer_{};
};

void Session::follow_viewer(const boost::asio::any_io_executor& ex) {
  std::shared_ptr<PtyReader> reader;
  {
    std::lock_guard lock(master_mutex_);
    reader = reader_.lock();
  }
  if (reader) reader->move_to(ex);
}

void Session::start_reader(boost::asio::any_io_executor ex, std::function<std::uint64_t()> clock) {
  std::shared_ptr<Pty> terminal = terminal_;
#if TERVIK_LINUX_API
  // epoll waits on terminals; macOS's kqueue does not do so reliably, so
  // there a thread reads.
  int fd = ::fcntl(terminal->master(), F_DUPFD_CLOEXEC, 3);
#else
  (void)ex;
  int fd = -1;
#endif
  if (fd >= 0) {
    boost::asio::posix::stream_descriptor descriptor(ex);
    boost::system::error_code ec;
    descriptor.assign(fd, ec);
    if (!ec) {
      Session* self = this;
      auto take = [self, clock](std::string_view bytes) { self->take_output(bytes, clock); };
      auto reader = std::make_shared<PtyReader>(std::move(descriptor), shared_from_this(), std::move(take));
      {
        std::lock_guard lock(master_mutex_);
        reader_ = reader;
      }
      reader->start();
      return;
    }
    ::close(fd);
  }
  // The loop cannot wait on this terminal (or no descriptor is left for a
  // duplicate): a thread reads it.
  start_thread("tervik-pty-" + id_,
               [session = shared_from_this(), clock, terminal] { session->reader_loop(terminal, clock); });
}

void Session::wait_for_exit(std::function<std::uint64_t()> clock, std::chrono::milliseconds settle) {
  std::optional<std::int32_t> code;
  // Wait without reaping, so the pid stays ours until the killer lock
  // records that it is gone: a stop never signals a reused pid.
  siginfo_t si{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  {
    std::lock_guard lock(killer_mutex_);
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (rc == 0 && r == pid_) {
      if (WIFEXITED(status))
        code = WEXITSTATUS(status);
      else if (WIFSIGNALED(status))
        code = 1;
    }
    reaped_ = true;
  }
  std::this_thread::sleep_for(settle);
  OutputBroadcast::Wakes wakes;
  {
    std::lock_guard state(state_mutex_);
    SessionStatus exited = SessionExited{code};
    status_ = exited;
    {
      std::lock_guard lock(info_mutex_);
      info_.status = exited;
    }
    {
      std::lock_guard lock(exited_mutex_);
      exited_at_ = clock();
      exited_instant_ = std::chrono::steady_clock::now();
    }
    output_->send(AttachExit{code}, &wakes);
  }
  for (auto& wake : wakes) wake();
  release_terminal();
}

void Session::release_terminal() {
  writer_->close(fmt::format("session {} has ended", id_));
  std::lock_guard lock(master_mutex_);
  // The reader keeps its own reference until it has read the output to the
  // end; the descriptor closes when both have let go.
  terminal_.reset();
}

// --- manager ------------------------------------------------------------------------

namespace {

std::function<bool()> container_check(const std::map<std::string, AgentRuntimePtr>& runtimes) {
  auto it = runtimes.find("container");
  if (it == runtimes.end()) return nullptr;
  AgentRuntimePtr rt = it->second;
  return [rt] { return rt->is_available(); };
}

std::map<std::string, AgentRuntimePtr> runtime_map(const std::vector<AgentRuntimePtr>& runtimes) {
  std::map<std::string, AgentRuntimePtr> out;
  for (const auto& r : runtimes) out[r->name()] = r;
  return out;
}

}  // namespace

SessionManager::SessionManager(std::vector<AgentAdapterPtr> adapters, AgentPrograms agent_programs,
                               std::vector<AgentRuntimePtr> runtimes, SessionManagerOptions options)
    : adapters_(std::move(adapters)),
      agent_programs_(std::move(agent_programs)),
      runtimes_(runtime_map(runtimes)),
      options_(std::move(options)),
      probe_(adapters_, agent_programs_, container_check(runtimes_), options_.probe_timeout) {
  if (!options_.wall_clock) options_.wall_clock = system_unix_secs;
  if (!options_.reader_executor) start_own_loop();
}

SessionManager::~SessionManager() {
  // The loop's thread goes on until the terminals it reads have ended.
  own_loop_guard_.reset();
}

void SessionManager::start_own_loop() {
  auto loop = std::make_shared<boost::asio::io_context>(1);
  prepare_reactor(*loop);
  own_loop_guard_.emplace(loop->get_executor());
  try {
    std::thread([loop] {
      set_current_thread_name("tervik-pty");
      loop->run();
    }).detach();
  } catch (const std::system_error& e) {
    own_loop_guard_.reset();
    throw system_error(e.code().value()).context("starting the terminal reader");
  }
  own_loop_ = std::move(loop);
}

boost::asio::any_io_executor SessionManager::reader_executor() {
  if (options_.reader_executor) return options_.reader_executor();
  return own_loop_->get_executor();
}

std::shared_ptr<SessionManager> SessionManager::create(std::vector<AgentAdapterPtr> adapters,
                                                       AgentPrograms agent_programs,
                                                       std::vector<AgentRuntimePtr> runtimes,
                                                       SessionManagerOptions options) {
  return std::make_shared<SessionManager>(std::move(adapters), std::move(agent_programs), std::move(runtimes),
                                          std::move(options));
}

std::shared_ptr<SessionManager> SessionManager::create_default(AgentPrograms agent_programs, std::string container_tool,
                                                               std::string container_image,
                                                               std::vector<std::string> container_env,
                                                               SessionManagerOptions options) {
  std::vector<AgentRuntimePtr> runtimes = {
      std::make_shared<NativeRuntime>(),
      std::make_shared<ContainerRuntime>(std::move(container_tool), std::move(container_image),
                                         std::move(container_env))};
  return create(builtin_adapters(), std::move(agent_programs), std::move(runtimes), std::move(options));
}

AgentRuntimePtr SessionManager::find_runtime(const std::string& name) const {
  auto it = runtimes_.find(name);
  return it == runtimes_.end() ? nullptr : it->second;
}

SessionInfo SessionManager::start_session(const StartAgent& request, const MachineId& started_by) {
  AgentAdapterPtr adapter;
  for (const auto& a : adapters_) {
    if (a->id() == request.adapter) {
      adapter = a;
      break;
    }
  }
  if (!adapter) fail("unknown agent '{}'", request.adapter);

  std::string runtime_name = request.runtime.value_or("native");
  AgentRuntimePtr runtime = find_runtime(runtime_name);
  if (!runtime) fail("unknown runtime '{}'", runtime_name);
  if (!runtime->is_available()) fail("the {} runtime is not available on this machine", runtime_name);

  const char* home_env = std::getenv("HOME");
  std::string home = home_env ? home_env : "/";
  std::string cwd;
  const std::string requested = request.cwd.value_or("");
  if (requested.empty() || requested == "~")
    cwd = home;
  else if (requested.rfind("~/", 0) == 0)
    cwd = join_home(home, requested.substr(2));
  else
    cwd = requested;
  if (!is_directory(cwd)) fail("working directory {} does not exist on this machine", cwd);

  std::vector<std::string> args = adapter->base_args();
  args.insert(args.end(), request.args.begin(), request.args.end());
  if (request.prompt && !is_blank(*request.prompt)) {
    auto p = adapter->prompt_args(*request.prompt);
    args.insert(args.end(), p.begin(), p.end());
  }
  std::string program = resolve_adapter_program(agent_programs_, *adapter);
  PtyCommand command = runtime->build_command(LaunchSpec{program, args, cwd, adapter});

  std::uint16_t rows = std::max(request.rows, MIN_PTY_ROWS);
  std::uint16_t cols = std::max(request.cols, MIN_PTY_COLS);
  Pty pty = with_context("opening pty", [&] { return open_pty(rows, cols); });
  pid_t pid = with_context(fmt::format("starting {}", adapter->name()), [&] { return spawn_on_pty(pty, command); });

  std::string id;
  {
    std::lock_guard lock(sessions_mutex_);
    do id = new_session_id();
    while (sessions_.count(id));  // drawn again on the rare collision
  }
  SessionInfo info;
  info.id = id;
  info.adapter = adapter->id();
  info.adapter_name = adapter->name();
  info.runtime = runtime_name;
  info.cwd = to_valid_utf8(cwd);
  info.title = fmt::format("{} · {}", adapter->name(), last_component(cwd));
  info.started_at = options_.wall_clock();
  info.started_by = started_by;
  info.status = SessionRunning{};

  auto session =
      std::make_shared<Session>(Session::Private{}, id, info, compile_attention_patterns(adapter->attention_patterns()),
                                std::move(pty), pid, options_.input_stall_limit);
  auto clock = options_.wall_clock;
  auto settle = options_.exit_settle;
  try {
    session->start_reader(reader_executor(), clock);
  } catch (...) {
    ::kill(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw;
  }
  try {
    start_thread("tervik-wait-" + id, [session, clock, settle] { session->wait_for_exit(clock, settle); });
  } catch (...) {
    // The reader runs already; killing the child ends it at end of file.
    std::lock_guard lock(session->killer_mutex_);
    ::kill(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    session->reaped_ = true;
    throw;
  }
  log_info(LOG_TARGET, "started {} session {} in {}", adapter->name(), id, info.cwd);
  {
    std::lock_guard lock(sessions_mutex_);
    sessions_[id] = session;
  }
  return info;
}

std::shared_ptr<Session> SessionManager::find_session(const std::string& id) const {
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) fail("no session '{}'", id);
  return it->second;
}

void SessionManager::stop_session(const std::string& id) { find_session(id)->hang_up(); }

std::vector<SessionInfo> SessionManager::list_sessions() {
  std::lock_guard lock(sessions_mutex_);
  std::uint64_t now = options_.wall_clock();
  auto steady_now = std::chrono::steady_clock::now();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    bool expired = false;
    {
      std::lock_guard ex(it->second->exited_mutex_);
      const auto& at = it->second->exited_at_;
      // The wall clock decides; a clock set back is caught by the
      // monotonic time since the exit.
      expired = at && ((now >= *at && now - *at >= EXITED_SESSION_KEEP) ||
                       steady_now - *it->second->exited_instant_ >= std::chrono::seconds(EXITED_SESSION_KEEP));
    }
    it = expired ? sessions_.erase(it) : std::next(it);
  }
  std::vector<SessionInfo> out;
  for (const auto& [id, session] : sessions_) {
    SessionInfo info = session->info();
    info.viewers = session->viewers();
    info.last_output_at = session->last_output_at();
    info.attention = session->attention();
    out.push_back(std::move(info));
  }
  return out;
}

std::size_t SessionManager::count_running_sessions() const {
  std::lock_guard lock(sessions_mutex_);
  std::size_t n = 0;
  for (const auto& [id, session] : sessions_)
    if (!session->exited_at()) ++n;
  return n;
}

std::vector<AdapterInfo> SessionManager::probe_adapters_blocking() { return probe_.probe_blocking(); }

Attachment SessionManager::subscribe(const std::string& id, std::uint16_t cols, std::uint16_t rows,
                                     std::optional<std::size_t> tail) {
  std::shared_ptr<Session> session = find_session(id);
  Attachment a;
  a.session_ = session;
  {
    std::lock_guard state(session->state_mutex_);
    a.replay_ = session->scrollback_.tail(tail.value_or(session->scrollback_.size()));
    a.status_ = session->status_;
    a.receiver_ = session->output_->subscribe();
  }
  if (cols != 0 && rows != 0 && std::holds_alternative<SessionRunning>(a.status_)) session->resize(cols, rows);
  if (!tail) {
    session->viewers_.fetch_add(1);
    a.counted_ = true;
  }
  return a;
}

void SessionManager::reader_follows(Session& session, const boost::asio::any_io_executor& viewer) {
  if (options_.is_reader_loop && options_.is_reader_loop(viewer)) session.follow_viewer(viewer);
}

SessionPeek SessionManager::peek_session(const std::string& id, std::size_t tail, TextCleaner clean) {
  Attachment a = subscribe(id, 0, 0, tail);
  SessionPeek peek;
  std::string collected = a.replay();
  if (auto* exited = std::get_if<SessionExited>(&a.status())) {
    peek.exited = true;
    peek.exit_code = exited->code;
  } else {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + PEEK_FIRST_OUTPUT_WAIT;
    for (;;) {
      auto limit = collected.empty() ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                                     : PEEK_QUIET_TIME;
      if (limit.count() <= 0) break;
      auto r = a.output().recv_for(limit);
      if (r.outcome != OutputReceiver::Outcome::message) break;
      if (auto* out = std::get_if<AttachOutput>(&*r.message)) {
        collected += *out->data;
        if (Clock::now() >= deadline) break;
      } else {
        peek.exited = true;
        peek.exit_code = std::get<AttachExit>(*r.message).code;
        break;
      }
    }
  }
  a.detach();
  if (collected.size() > tail) collected.erase(0, collected.size() - tail);
  peek.text = clean ? clean(to_valid_utf8(collected)) : to_valid_utf8(collected);
  return peek;
}

}  // namespace tervik::agents
