/*
 * Serves diagnostic HTTP pages for the running process: a CPU profile in pprof format,
 * address-to-symbol lookup, allocator and memory figures, and listings of its threads read from
 * /proc, optionally with stacks. attachProfiler registers each Diagnostics method on the router,
 * and every route first rejects callers that are not loopback peers. The thread pages go through
 * snapshotThreads, which lists /proc/self/task, describes and filters each thread, and, for stack
 * pages, holds dumpMu while it signals one thread at a time and collects its return addresses from
 * the shared g_slot. writeThread turns those addresses into text through libbacktrace via lookup.
 * CPU profiles are serialized by profileMu and stack dumps by dumpMu, independently of each other.
 */
#include "agent/api/diagnostics.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <dirent.h>
#include <execinfo.h>
#include <gperftools/profiler.h>
#include <malloc.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/logger.h"
#include "common/uuid.h"

namespace orvane::agentapi {
namespace {

// Caps both the handler's backtrace buffer and the frames copied out per thread; deeper stacks are
// cut at 64 frames.
constexpr int kMaxFrames = 64;
// A profile file read back larger than 64 MiB is refused with a 500 rather than sent.
constexpr size_t kMaxProfileBytes = 64ull * 1024 * 1024;

// ---- Stacks of other threads ------------------------------------------------
// A thread's stack can only be read by that thread itself, so the dumper
// signals each thread in turn and its handler records its own return
// addresses into this one slot. The handler reaches the slot only through a
// static: a signal handler has no other way in. Dumps run one at a time
// (dumpMu), so the single slot serves them all.

// Slot states: idle, requested (the target may start writing), writing, written.
enum : int { kIdle = 0, kRequested = 1, kWriting = 2, kWritten = 3 };

// frames and depth are plain fields: the target thread writes them only between kWriting and
// kWritten, and the dumper reads them only after it sees kWritten.
struct StackSlot {
  std::atomic<int> state{kIdle};
  std::atomic<pid_t> target{0};
  void* frames[kMaxFrames];
  int depth = 0;
};

StackSlot g_slot;
std::mutex dumpMu;  // one stack dump at a time; guards nothing else

// One real-time signal is set aside for stack requests; its handler is installed once by
// installStackSignal.
int stackSignal() { return SIGRTMIN + 4; }

pid_t currentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Any thread receiving the signal runs this, but only the named target writes, and only if it can
// move the state from requested to writing. A signal arriving after the dumper timed out therefore
// writes nothing. errno is saved and restored because the interrupted code may be relying on it.
void onStackSignal(int, siginfo_t*, void*) {
  const int savedErrno = errno;
  if (g_slot.target.load() == currentTid()) {
    int expected = kRequested;
    // A dumper that gave up on this thread has reset the state: write nothing.
    if (g_slot.state.compare_exchange_strong(expected, kWriting)) {
      g_slot.depth = ::backtrace(g_slot.frames, kMaxFrames);
      g_slot.state.store(kWritten);
    }
  }
  errno = savedErrno;
}

void installStackSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The first backtrace loads the unwinder, which must not happen inside a signal handler.
    void* warm[4];
    (void)::backtrace(warm, 4);
    struct sigaction sa {};
    sa.sa_sigaction = onStackSignal;
    // SA_RESTART lets system calls interrupted in the target thread resume instead of failing with
    // EINTR.
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(stackSignal(), &sa, nullptr);
  });
}

// ---- Symbols ----------------------------------------------------------------

backtrace_state* symbolState() {
  // Created once on first use; threaded=1 allows concurrent lookups from several requests. Errors
  // are swallowed, so a failed state only makes lookups come back empty.
  static backtrace_state* state = [] {
    return backtrace_create_state(nullptr, /*threaded=*/1, [](void*, const char*, int) {}, nullptr);
  }();
  return state;
}

// Returns the raw name when it does not demangle; a successful result is malloc'd by the ABI and
// freed here.
std::string demangle(const char* name) {
  if (name == nullptr) return "";
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status == 0 && out != nullptr) {
    std::string s(out);
    std::free(out);
    return s;
  }
  return name;
}

struct Symbol {
  std::string function;
  std::string file;
  int line = 0;
};

// Function, file and line of a program address; empty function when unknown.
Symbol lookup(uintptr_t pc) {
  Symbol sym;
  auto* state = symbolState();
  if (state == nullptr) return sym;
  // The callback can fire several times for one address when frames are inlined; only the first
  // that carries a function name is kept.
  backtrace_pcinfo(
      state, pc,
      [](void* data, uintptr_t, const char* file, int line, const char* function) -> int {
        auto* s = static_cast<Symbol*>(data);
        if (function != nullptr && s->function.empty()) {
          s->function = demangle(function);
          s->file = file != nullptr ? file : "";
          s->line = line;
        }
        return 0;
      },
      [](void*, const char*, int) {}, &sym);
  if (sym.function.empty()) {
    backtrace_syminfo(
        state, pc,
        [](void* data, uintptr_t, const char* name, uintptr_t, uintptr_t) {
          if (name != nullptr) static_cast<Symbol*>(data)->function = demangle(name);
        },
        [](void*, const char*, int) {}, &sym);
  }
  return sym;
}

std::string hex(uintptr_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(v));
  return buf;
}

// ---- Threads ----------------------------------------------------------------

struct ThreadInfo {
  pid_t tid = 0;
  std::string name;
  char state = '?';
  long syscallNr = -2;  // -1: running in user space; -2: unknown
  std::string wchan;
  std::string voluntary, nonvoluntary;
  unsigned long long startTicks = 0;
  std::vector<uintptr_t> stack;
  std::string stackNote;  // why there is no stack
};

// A missing or unreadable file gives an empty string, since gcount is then 0. Trailing newlines
// and NULs are trimmed so single-value files compare directly, as "running" is compared later.
std::string readSmall(const std::string& path, size_t max = 4096) {
  std::ifstream in(path);
  std::string s(max, '\0');
  in.read(s.data(), static_cast<std::streamsize>(max));
  s.resize(static_cast<size_t>(in.gcount()));
  while (!s.empty() && (s.back() == '\n' || s.back() == '\0')) s.pop_back();
  return s;
}

// Entries that are not whole positive numbers, such as "." and "..", fail from_chars and are
// skipped; sorting keeps the output in tid order.
std::vector<pid_t> listThreads() {
  std::vector<pid_t> tids;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return tids;
  while (auto* e = ::readdir(dir)) {
    pid_t tid = 0;
    const std::string_view name(e->d_name);
    if (std::from_chars(name.data(), name.data() + name.size(), tid).ec == std::errc() && tid > 0) tids.push_back(tid);
  }
  ::closedir(dir);
  std::sort(tids.begin(), tids.end());
  return tids;
}

ThreadInfo describe(pid_t tid) {
  ThreadInfo t;
  t.tid = tid;
  const std::string base = "/proc/self/task/" + std::to_string(tid);
  t.name = readSmall(base + "/comm", 64);
  const std::string stat = readSmall(base + "/stat");
  // The name in parentheses may hold spaces; the fields after it do not.
  if (auto close = stat.rfind(')'); close != std::string::npos && close + 2 < stat.size()) {
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    if (!fields.empty()) t.state = fields[0].empty() ? '?' : fields[0][0];
    // fields[19] is the 22nd field of the stat line, the thread's start time in clock ticks after
    // boot.
    if (fields.size() > 19) t.startTicks = std::strtoull(fields[19].c_str(), nullptr, 10);
  }
  const std::string sc = readSmall(base + "/syscall", 256);
  // The file reads "running" while the thread is in user space; otherwise its leading number is
  // the system call, parsed by strtol.
  if (sc == "running") {
    t.syscallNr = -1;
  } else if (!sc.empty()) {
    t.syscallNr = std::strtol(sc.c_str(), nullptr, 10);
  }
  t.wchan = readSmall(base + "/wchan", 128);
  std::istringstream status(readSmall(base + "/status", 8192));
  for (std::string line; std::getline(status, line);) {
    // Lines look like "voluntary_ctxt_switches:\t12"; the text after the colon is kept, and the
    // strip below removes the leading tab.
    if (line.starts_with("voluntary_ctxt_switches:")) t.voluntary = line.substr(line.find(':') + 1);
    if (line.starts_with("nonvoluntary_ctxt_switches:")) t.nonvoluntary = line.substr(line.find(':') + 1);
  }
  auto strip = [](std::string& s) { s.erase(0, s.find_first_not_of(" \t")); };
  strip(t.voluntary);
  strip(t.nonvoluntary);
  return t;
}

// Asks the thread for its stack, waiting at most `wait`.
void captureStack(ThreadInfo& t, std::chrono::milliseconds wait) {
  // Depth and target are set before the state becomes requested, so a handler that wins the
  // requested-to-writing exchange always sees its own tid as target.
  g_slot.depth = 0;
  g_slot.target.store(t.tid);
  g_slot.state.store(kRequested);
  // tgkill fails when the thread has already exited; the slot is reset so the next thread starts
  // from idle.
  if (::syscall(SYS_tgkill, ::getpid(), t.tid, stackSignal()) != 0) {
    g_slot.state.store(kIdle);
    t.stackNote = "thread ended";
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Polls every 200 microseconds; with a 100 ms wait that is at most about 500 checks.
  while (g_slot.state.load() != kWritten && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  int expected = kRequested;
  // Succeeding here means the handler never started; the state is idle again, so a late handler's
  // exchange fails and it leaves the slot alone.
  if (g_slot.state.compare_exchange_strong(expected, kIdle)) {
    // Never entered the handler (signal blocked or thread stopped).
    t.stackNote = "no answer within " + std::to_string(wait.count()) + "ms";
    g_slot.target.store(0);
    return;
  }
  // Writing or written: the handler finishes in a few microseconds.
  while (g_slot.state.load() != kWritten) std::this_thread::yield();
  // Depth is clamped so a bad value can never index past frames.
  const int depth = std::clamp(g_slot.depth, 0, kMaxFrames);
  for (int i = 0; i < depth; ++i) t.stack.push_back(reinterpret_cast<uintptr_t>(g_slot.frames[i]));
  // Target is cleared before idle so no handler can match a finished request.
  g_slot.target.store(0);
  g_slot.state.store(kIdle);
}

// The lock is taken only for stack pages, so plain listings never wait on a dump. keep runs before
// any capture, so filtered-out threads are never signalled. Example: with maxStackThreads 2 and
// five kept threads, the first two get stacks and the other three get the over-the-limit note.
std::vector<ThreadInfo> snapshotThreads(const DiagnosticsOptions& o, bool stacks,
                                        const std::function<bool(const ThreadInfo&)>& keep) {
  std::vector<ThreadInfo> out;
  std::unique_lock dump(dumpMu, std::defer_lock);
  if (stacks) {
    installStackSignal();
    dump.lock();
  }
  size_t withStacks = 0;
  for (pid_t tid : listThreads()) {
    ThreadInfo t = describe(tid);
    if (!keep(t)) continue;
    if (stacks) {
      if (withStacks++ < o.maxStackThreads) {
        captureStack(t, o.stackWait);
      } else {
        t.stackNote = "over the limit of threads with stacks";
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

// -1 and -2 are the markers set by describe; numbers not named here are printed as "syscall N".
std::string syscallName(long nr) {
  switch (nr) {
    case -1: return "running";
    case -2: return "unknown";
    case SYS_read: return "read";
    case SYS_write: return "write";
    case SYS_poll: return "poll";
    case SYS_ppoll: return "ppoll";
    case SYS_select: return "select";
    case SYS_pselect6: return "pselect6";
    case SYS_nanosleep: return "nanosleep";
    case SYS_clock_nanosleep: return "clock_nanosleep";
    case SYS_futex: return "futex";
    case SYS_epoll_wait: return "epoll_wait";
    case SYS_epoll_pwait: return "epoll_pwait";
    case SYS_accept: return "accept";
    case SYS_accept4: return "accept4";
    case SYS_recvfrom: return "recvfrom";
    case SYS_recvmsg: return "recvmsg";
    case SYS_sendto: return "sendto";
    case SYS_connect: return "connect";
    case SYS_wait4: return "wait4";
    case SYS_fsync: return "fsync";
    case SYS_fdatasync: return "fdatasync";
    case SYS_flock: return "flock";
    case SYS_fcntl: return "fcntl";
    default: return "syscall " + std::to_string(nr);
  }
}

void writeThread(std::string& out, const ThreadInfo& t, bool withStack) {
  out += "thread " + std::to_string(t.tid) + " \"" + t.name + "\" state " + std::string(1, t.state) + " in " +
         syscallName(t.syscallNr);
  // A wchan of "0" means no kernel wait and is left out.
  if (!t.wchan.empty() && t.wchan != "0") out += " wchan " + t.wchan;
  out += "\n";
  if (!withStack) return;
  if (!t.stackNote.empty()) {
    out += "    (" + t.stackNote + ")\n";
  }
  // The first frames are the signal handler's own.
  size_t first = 0;
  for (size_t i = 0; i < t.stack.size(); ++i) {
    if (lookup(t.stack[i]).function.find("onStackSignal") != std::string::npos) first = i + 2;
  }
  // A match on the last frame would make first one past the end; all frames are then shown
  // instead.
  if (first > t.stack.size()) first = 0;
  for (size_t i = first; i < t.stack.size(); ++i) {
    // Return addresses point after the call; look up the call itself.
    const Symbol s = lookup(t.stack[i] - 1);
    out += "    #" + std::to_string(i - first) + " " + hex(t.stack[i]) + " " + (s.function.empty() ? "??" : s.function);
    if (!s.file.empty()) out += " " + s.file + ":" + std::to_string(s.line);
    out += "\n";
  }
  out += "\n";
}

// nosniff keeps browsers from reinterpreting the plain text as another type.
void writeText(api::ResponseWriter& w, const std::string& text) {
  w.Header().set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  w.Write(text);
}

// ---- Handlers -----------------------------------------------------------------

struct Diagnostics {
  // Owned by a shared_ptr captured in every route lambda, so it lives as long as the router keeps
  // those routes.
  DiagnosticsOptions options;
  std::mutex profileMu;  // one CPU profile at a time; guards nothing else

  void index(api::ResponseWriter& w, api::Request&) {
    writeText(w,
              "Diagnostics of this process\n\n"
              "/debug/pprof/profile?seconds=N  CPU profile over N seconds (default " +
                  std::to_string(options.defaultProfile.count()) + ", at most " +
                  std::to_string(options.maxProfile.count()) +
                  "), pprof format; one at a time\n"
                  "/debug/pprof/symbol             symbol lookup: POST (or GET ?) addresses joined by '+'\n"
                  "/debug/heap                     memory: allocator figures and the process's memory\n"
                  "/debug/mutex                    threads waiting on a lock or condition now, with stacks\n"
                  "/debug/block                    threads blocked now: system call, kernel wait, context switches\n"
                  "/debug/threadcreate             threads now and when each was created\n"
                  "/debug/stacks                   every thread with its stack\n");
  }

  void profile(api::ResponseWriter& w, api::Request& req) {
    auto seconds = options.defaultProfile;
    // The whole value must be a positive integer: "10s", "0" and "-3" get a 400. Larger values are
    // clamped, e.g. 600 with maxProfile 300 profiles for 300 seconds.
    if (auto q = req.Query("seconds"); q && !q->empty()) {
      long long n = 0;
      auto [p, ec] = std::from_chars(q->data(), q->data() + q->size(), n);
      if (ec != std::errc() || p != q->data() + q->size() || n <= 0) {
        return api::WriteError(w, "invalid value for \"seconds\": " + *q, 400);
      }
      seconds = std::chrono::seconds(std::min<long long>(n, options.maxProfile.count()));
    }
    // try_to_lock makes a second concurrent request fail at once with 409 instead of queueing
    // behind a long profile.
    std::unique_lock l(profileMu, std::try_to_lock);
    if (!l.owns_lock()) return api::WriteError(w, "a CPU profile is already being taken", 409);
    const std::string folder = options.tempFolder.empty() ? std::filesystem::temp_directory_path().string()
                                                          : options.tempFolder;
    // A fresh UUID per file keeps profiles from separate processes sharing the folder apart; the
    // file is removed once read.
    const std::string file = folder + "/cpu-" + uuid::NewV4() + ".prof";
    if (ProfilerStart(file.c_str()) == 0) return api::WriteError(w, "could not start the CPU profiler", 500);
    // The request's thread sleeps for the whole profile while the profiler samples the process.
    std::this_thread::sleep_for(seconds);
    ProfilerStop();
    std::string data;
    {
      std::ifstream in(file, std::ios::binary);
      std::ostringstream buf;
      buf << in.rdbuf();
      data = buf.str();
    }
    std::error_code ec;
    std::filesystem::remove(file, ec);
    if (data.empty() || data.size() > kMaxProfileBytes) return api::WriteError(w, "the CPU profile is unusable", 500);
    w.Header().set(boost::beast::http::field::content_type, "application/octet-stream");
    w.Header().set(boost::beast::http::field::content_disposition, "attachment; filename=\"profile\"");
    w.WriteHeader(200);
    w.Write(data);
  }

  void symbol(api::ResponseWriter& w, api::Request& req) {
    // A POST reads addresses from the body, any other method from the raw query string.
    std::string input = req.method == "POST" ? req.Body() : req.rawQuery;
    std::string out;
    // A client checks with an empty request whether symbols are offered.
    out = "num_symbols: 1\n";
    if (input.find_first_not_of(" \r\n") == std::string::npos) return writeText(w, out);
    out.clear();
    size_t count = 0, start = 0;
    // Words that do not parse as hex are skipped and not counted, so maxSymbols limits parsed
    // addresses. Example: "0x4a3f+zz+4b10" yields lookups of 0x4a3f and 0x4b10, and addresses with
    // no known function are left out of the reply.
    while (start < input.size() && count < options.maxSymbols) {
      size_t end = input.find('+', start);
      if (end == std::string::npos) end = input.size();
      std::string word = input.substr(start, end - start);
      start = end + 1;
      while (!word.empty() && (word.back() == '\n' || word.back() == '\r' || word.back() == ' ')) word.pop_back();
      uintptr_t addr = 0;
      std::string_view digits(word);
      if (digits.starts_with("0x") || digits.starts_with("0X")) digits.remove_prefix(2);
      if (digits.empty() ||
          std::from_chars(digits.data(), digits.data() + digits.size(), addr, 16).ec != std::errc()) {
        continue;
      }
      ++count;
      const Symbol s = lookup(addr);
      if (!s.function.empty()) out += hex(addr) + " " + s.function + "\n";
    }
    writeText(w, out);
  }

  void heap(api::ResponseWriter& w, api::Request&) {
    std::string out = "# allocator (glibc mallinfo2), bytes\n";
    const struct mallinfo2 mi = ::mallinfo2();
    auto line = [&](const char* name, size_t v) { out += std::string(name) + ": " + std::to_string(v) + "\n"; };
    // arena is heap from brk, hblkhd the bytes in mmap'd chunks, uordblks bytes in use, fordblks
    // free bytes, keepcost what trimming the top could return.
    line("arena (from the system by brk)", mi.arena);
    line("mapped (from the system by mmap)", mi.hblkhd);
    line("in use", mi.uordblks);
    line("free in the allocator", mi.fordblks);
    line("releasable at the top", mi.keepcost);
    line("free chunks", mi.ordblks);
    line("mapped regions", mi.hblks);
    out += "\n# process (/proc/self/status)\n";
    std::istringstream status(readSmall("/proc/self/status", 16384));
    for (std::string l; std::getline(status, l);) {
      if (l.starts_with("Vm") || l.starts_with("Rss") || l.starts_with("Threads")) out += l + "\n";
    }
    out += "\n# arenas (glibc malloc_info)\n";
    char* buf = nullptr;
    size_t size = 0;
    if (FILE* f = ::open_memstream(&buf, &size)) {
      ::malloc_info(0, f);
      std::fclose(f);
      // malloc_info output, XML text, is cut at 1 MiB.
      if (buf != nullptr) out.append(buf, std::min<size_t>(size, 1024 * 1024));
      std::free(buf);
    }
    writeText(w, out);
  }

  void threadList(api::ResponseWriter& w, std::string header, bool stacks,
                  const std::function<bool(const ThreadInfo&)>& keep) {
    auto threads = snapshotThreads(options, stacks, keep);
    std::string out = std::move(header) + std::to_string(threads.size()) + "\n\n";
    for (const auto& t : threads) writeThread(out, t, stacks);
    writeText(w, out);
  }

  void mutex(api::ResponseWriter& w, api::Request&) {
    // This lists every thread currently in a futex call, which covers mutex and condition waits
    // alike.
    threadList(w, "# threads waiting on a lock or condition (futex) now: ", true,
               [](const ThreadInfo& t) { return t.syscallNr == SYS_futex; });
  }

  void block(api::ResponseWriter& w, api::Request&) {
    // Any state other than 'R' counts as blocked, including ordinary sleeps.
    auto threads = snapshotThreads(options, false, [](const ThreadInfo& t) { return t.state != 'R'; });
    std::string out = "# threads blocked now: " + std::to_string(threads.size()) + "\n\n";
    for (const auto& t : threads) {
      writeThread(out, t, false);
      out += "    context switches: voluntary " + t.voluntary + ", involuntary " + t.nonvoluntary + "\n";
    }
    writeText(w, out);
  }

  void threadcreate(api::ResponseWriter& w, api::Request&) {
    auto threads = snapshotThreads(options, false, [](const ThreadInfo&) { return true; });
    // Start times are in clock ticks; e.g. 12345 ticks at 100 per second prints "123.45s after
    // boot". Without a tick rate the line is omitted.
    const long hz = ::sysconf(_SC_CLK_TCK);
    std::string out = "# threads: " + std::to_string(threads.size()) + "\n\n";
    for (const auto& t : threads) {
      writeThread(out, t, false);
      if (hz > 0) {
        char when[64];
        std::snprintf(when, sizeof when, "%.2f", static_cast<double>(t.startTicks) / static_cast<double>(hz));
        out += "    created " + std::string(when) + "s after boot\n";
      }
    }
    writeText(w, out);
  }

  void stacks(api::ResponseWriter& w, api::Request&) {
    threadList(w, "# threads: ", true, [](const ThreadInfo&) { return true; });
  }
};

}  // namespace

bool IsLoopbackPeer(std::string_view remoteAddr) {
  // The port follows the last colon, so colons inside an IPv6 host stay in host; input with no
  // colon is refused.
  const auto colon = remoteAddr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = remoteAddr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(host, ec);
  if (ec) return false;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6()).is_loopback();
  }
  return addr.is_loopback();
}

void attachProfiler(api::Router& router, DiagnosticsOptions options) {
  auto d = std::make_shared<Diagnostics>();
  d->options = std::move(options);
  // Wraps a member function so the loopback check runs before it; the Handle results below are not
  // checked.
  auto bind = [d](void (Diagnostics::*fn)(api::ResponseWriter&, api::Request&)) {
    return [d, fn](api::ResponseWriter& w, api::Request& req) {
      if (!IsLoopbackPeer(req.remoteAddr)) {
        api::WriteError(w, "diagnostics answer callers on this machine only", 403);
        return;
      }
      ((*d).*fn)(w, req);
    };
  };
  (void)router.Handle({}, "/debug/pprof", bind(&Diagnostics::index));
  (void)router.Handle({}, "/debug/pprof/profile", bind(&Diagnostics::profile));
  (void)router.Handle({}, "/debug/pprof/symbol", bind(&Diagnostics::symbol));
  (void)router.Handle({}, "/debug/heap", bind(&Diagnostics::heap));
  (void)router.Handle({}, "/debug/mutex", bind(&Diagnostics::mutex));
  (void)router.Handle({}, "/debug/block", bind(&Diagnostics::block));
  (void)router.Handle({}, "/debug/threadcreate", bind(&Diagnostics::threadcreate));
  (void)router.Handle({}, std::string(kStacksPath), bind(&Diagnostics::stacks));
}

}  // namespace orvane::agentapi
