// The debug server: one local tool at a time inspects and drives the
// machine over a TCP connection on 127.0.0.1.
//
// Wire format: a request is one line (a carriage return before the line feed
// is dropped); the reply is one JSON object on one line. Requests are not
// parsed as JSON: the command is the first name of the command table that
// appears in double quotes anywhere in the line, and fields are found by
// searching the line for their quoted names. Only lines that look like a
// JSON object (first byte that is not a space or tab is '{'), or the bare
// word "ping", are served at all: anything else, such as the request line
// and headers a web browser sends to a local port, is refused and the
// connection closed before a single command runs.
//
// The server knows nothing of how the machine runs. Everything that runs,
// pauses, saves or loads it goes through callables of the `Context`, and
// every read or write of machine state is a job handed to `run_on_guest`,
// which runs it on the thread that runs guest code while no guest code runs.
// Jobs only copy what a reply needs; the text is built on the server's own
// thread afterwards.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/tcp_socket.h"
#include "runtime_iface/arm_cpu_state.h"
#include "runtime_iface/runtime_trace.h"

namespace armv4t {
struct CPUState;
}

namespace gba {
class GbaBus;
class GbaPpu;
}  // namespace gba

namespace korvane::debug {

class TcpDebugServer {
 public:
  // What the application shell hands the server. Every member may be empty;
  // the commands that need one answer with an error naming it.
  struct Context {
    // Register source used only when `arm_cpu` is null.
    armv4t::CPUState* interp_cpu = nullptr;
    // The guest register file (the shell passes g_cpu).
    ArmCpuState* arm_cpu = nullptr;
    gba::GbaBus* bus = nullptr;
    gba::GbaPpu* ppu = nullptr;
    // Hands a client's keys to the run's input composer; the key commands
    // answer an error while it is empty. Called on the guest's thread.
    std::function<void(std::uint16_t keys)> set_keys;
    // Runs the guest to the next V-blank start; false when it did not get there.
    std::function<bool()> step;
    // One guest step.
    std::function<bool()> step_inst;
    // (path, error text out); false on failure, with the error text filled or empty.
    std::function<bool(const std::string& path, std::string& error)> savestate_save;
    std::function<bool(const std::string& path, std::string& error)> savestate_load;
    // Writes the instruction fingerprint ring; returns the entries written.
    std::function<std::uint32_t(const std::string& path)> fp_save;
    // The one folder the file commands may read and write (the run's state
    // folder); empty means the current folder. A request's "path" is taken
    // relative to it, and the callables above receive the resolved path.
    std::string path_root;
    // Copies the newest runtime trace entries, oldest first; returns how many.
    std::function<std::uint32_t(RuntimeTraceEntry* out, std::uint32_t capacity)> runtime_trace;
    std::uint64_t* irq_entries = nullptr;
    std::uint64_t* swi_entries = nullptr;
    std::uint64_t* halt_steps = nullptr;
    std::uint64_t* vblank_irqs_raised = nullptr;
    std::uint64_t* steps = nullptr;
    std::uint64_t* cycles_elapsed = nullptr;
    std::uint32_t* last_step_cycles = nullptr;
    // The run loop's frame number; the video unit's counter when null.
    std::uint64_t* sync_frames = nullptr;
    // One JSON object describing the self-heal dispatch misses.
    std::function<std::string()> misses;
    std::function<void()> resume;
    std::function<void()> pause;
    // One JSON object describing the run state.
    std::function<std::string()> run_status;
    // Offered every request first; true means `reply` is the answer.
    std::function<bool(const std::string& line, std::string& reply)> command_hook;
    // Runs `job` on the thread that runs guest code, while no guest code
    // runs, and returns once it is done; false when the run is stopping and
    // the job did not run. Empty: jobs run on the server's thread, which is
    // right only when nothing else runs guest code meanwhile.
    std::function<bool(const std::function<void()>& job)> run_on_guest;
  };

  std::atomic<std::uint8_t> stop_requested{0};
  std::atomic<platform::SocketHandle> listen_socket{platform::kInvalidSocket};
  std::atomic<platform::SocketHandle> client_socket{platform::kInvalidSocket};

  TcpDebugServer() = default;
  // Closes nothing: `run` and `stop` own the sockets, and the owner destroys
  // the server only after `run` has returned.
  ~TcpDebugServer() = default;
  TcpDebugServer(const TcpDebugServer&) = delete;
  TcpDebugServer& operator=(const TcpDebugServer&) = delete;

  // Listens on 127.0.0.1 at the low 16 bits of `port` (0: a free port) and
  // serves one client at a time until `stop` or a client's `quit`. False
  // when the listening socket cannot be set up; `context` must outlive it.
  bool run(int port, const Context& context);
  // Ends `run` from any thread, before, during or after it; repeatable.
  void stop();
  // The port `run` is listening on, 0 while it is not listening. Tests use
  // it to find a server started on port 0.
  int bound_port() const;

  // Performs one built-in command (the command hook has declined the line).
  static void dispatch(const Context& context, std::string_view line, std::string& reply, bool& quit);
  // Answers one received line (its line end already removed) as a
  // connection does: a request goes to the hook and then the table; any
  // other line is refused. False when the line was no request, after which
  // the connection is closed.
  static bool answer_line(const Context& context, const std::string& line, std::string& reply, bool& quit);

  // Request and reply helpers, shared with the capture commands. Keys
  // include their double quotes, e.g. "\"addr\"".
  static bool extract_uint(std::string_view line, std::string_view key, std::uint64_t& out);
  static bool extract_string(std::string_view line, std::string_view key, std::string& out);
  static void json_emit_hex(std::string& out, const std::uint8_t* bytes, std::size_t count);
  static void emit_error(std::string& out, std::string_view message);
  // Resolves a request's "path" under `root` (the current folder when
  // empty) into `resolved`. A client may name only files inside that
  // folder: an absolute path, a ".." part, a NUL byte, or a symbolic link
  // (at any level, dangling or not) that leads out of the folder is
  // refused with false and the reason in `why`.
  static bool confine_path(const std::string& root, const std::string& requested, std::string& resolved,
                           std::string& why);
  // How long a connection may go without a complete request line, or
  // without taking a reply, before it is closed so that the next client can
  // be served.
  static constexpr int kIdleLimitMs = 10000;
  // The most reply bytes the server keeps queued for a client that does
  // not read them.
  static constexpr int kReplyBufferBytes = 262144;

 private:
  // Serves one connection; true when it ended with `quit`.
  bool serve(const Context& context, platform::SocketHandle client);
};

}  // namespace korvane::debug
