#include "core/base/DecoderChild.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/Messages.h"
#include "core/base/Paths.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FRAMESTACK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define FRAMESTACK_SANITIZED 1
#endif
#endif

namespace framestack {

namespace {

#ifdef FRAMESTACK_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

bool g_inChild = false;

std::shared_mutex& ForkMutex() {
  static std::shared_mutex mutex;
  return mutex;
}

// The head of the shared memory: how the child ended, its values, its message.
struct Report {
  int outcome;  // kDelivered, kFailed, kOutOfMemory; anything else: the child died first
  DecoderValues values;
  std::uint64_t lentBytes;  // what the child wrote into the mapping it was lent; 0: none
  char message[1024];
};
constexpr int kDelivered = 0x600D;
constexpr int kFailed = 0xFA11;
constexpr int kOutOfMemory = 0x0043;

std::string EnvText(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The address space the process holds now (what the child starts from).
std::int64_t AddressSpaceBytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t pages = 0;
  statm >> pages;
  return pages * sysconf(_SC_PAGESIZE);
}

using ChildDecode = std::function<void(std::uint8_t*, DecoderValues&, const BlockRequest&)>;

// Maps the pages of [data, data + bytes) at once: one call instead of a fault a page. Pages
// that exist already (a kept mapping's) are mapped for reading, which maps shared memory
// writable too and costs half as much as mapping them for writing; a fresh memory file's are
// made by mapping them for writing. (An older kernel faults them in one by one.) The parent
// maps a fresh block's pages as it reads them: a frame may never read them all.
void Populate(void* data, std::size_t bytes, bool existing) {
#if defined(MADV_POPULATE_READ) && defined(MADV_POPULATE_WRITE)
  madvise(data, bytes, existing ? MADV_POPULATE_READ : MADV_POPULATE_WRITE);
#else
  (void)data, (void)bytes, (void)existing;
#endif
}

// The child's side of the block: the mapping it was lent when the block fits it well (at
// least half of it used), else the memory file sized and mapped where it writes.
BlockRequest ChildBlock(int blockFd, KeptMapping lent, Report* report) {
  return [blockFd, lent, report, asked = false](std::size_t bytes) mutable -> std::uint8_t* {
    if (asked) throw std::logic_error("one block a decoder child");
    asked = true;
    if (bytes == 0) return nullptr;
    if (lent.data && bytes <= lent.capacity && bytes >= lent.capacity / 2) {
      Populate(lent.data, bytes, true);
      report->lentBytes = bytes;
      return static_cast<std::uint8_t*>(lent.data);
    }
    if (blockFd < 0) throw std::logic_error("no block for this decoder child");
    if (ftruncate(blockFd, off_t(bytes)) != 0) throw std::bad_alloc();
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, blockFd, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    Populate(p, bytes, false);
    return static_cast<std::uint8_t*>(p);
  };
}

[[noreturn]] void ChildMain(Report* report, std::uint8_t* out, const DecoderLimits& limits,
                            const ChildDecode& decode, int blockFd, KeptMapping lent) {
  g_inChild = true;
  // The child ends with its parent, and an interrupt ends it at once (the parent decides).
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(s, SIG_DFL);
  // (A sanitizer's shadow memory reserves terabytes: there the limit is left to the time.)
  if (!kSanitized) {
    rlimit as{};
    as.rlim_cur = as.rlim_max = rlim_t(AddressSpaceBytes() + limits.memoryBytes);
    setrlimit(RLIMIT_AS, &as);
  }
  const std::string fault = EnvText("FRAMESTACK_DECODER_FAULT");
  if (fault == "crash") {
    ::signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
  } else if (fault == "hang") {
    for (;;) pause();
  }
  try {
    if (fault == "allocate") {
      std::vector<std::vector<char>> hoard;
      for (;;) hoard.emplace_back(std::size_t(64) << 20, char(1));
    }
    decode(out, report->values, ChildBlock(blockFd, lent, report));
    report->outcome = kDelivered;
  } catch (const std::bad_alloc&) {
    report->outcome = kOutOfMemory;
  } catch (const std::exception& e) {
    std::strncpy(report->message, e.what(), sizeof report->message - 1);
    report->outcome = kFailed;
  } catch (...) {
    report->outcome = kFailed;
  }
  _exit(0);
}

[[noreturn]] void CannotDecode(const std::string& name, const std::string& reason) {
  throw IoError(Text(Msg::LoadCannotDecode, name, reason));
}

}  // namespace

bool InDecoderChild() {
  return g_inChild;
}

bool DecodersRunInChildren() {
  // A sanitizer's allocator is not safe across a fork from many threads (a child can wait
  // forever on a lock another thread held): sanitized builds decode in place, unless a test
  // provokes a fault of the child.
  return !kSanitized || !EnvText("FRAMESTACK_DECODER_FAULT").empty();
}

std::shared_lock<std::shared_mutex> LibraryUseLock() {
  // A child holds no one else's locks; its copy of this one may have been taken when it forked.
  if (g_inChild) return {};
  return std::shared_lock<std::shared_mutex>(ForkMutex());
}

namespace {

// A kept mapping lent to one decoder child: kept again when the child is done with it, unless
// it became the block the child handed back.
struct LentMapping {
  KeptMapping mapping;
  bool forkable = false;  // not kept from later children: given back to the system
  ~LentMapping() {
    if (!mapping.data) return;
    if (forkable) {
      munmap(mapping.data, mapping.capacity);
    } else {
      KeepMapping(mapping);
    }
  }
};

// Forks the child, waits for it and hands what it delivered to deliver (with the block the
// child filled in blockFd, -1: none, or in the mapping lent to it).
std::shared_ptr<SharedBlock> RunChild(
    const std::string& fileName, std::size_t outBytes, const DecoderLimits& limits,
    const ChildDecode& decode, int blockFd, LentMapping& lent,
    const std::function<void(const std::uint8_t*, const DecoderValues&)>& deliver) {
  const std::string name = BareName(fileName);
  auto fail = [&](const std::string& reason) { CannotDecode(name, reason); };
  const std::size_t mapped = sizeof(Report) + outBytes;
  void* shared = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) fail(Text(Msg::ReasonNoSharedMemory));
  struct Unmap {
    void* p;
    std::size_t n;
    ~Unmap() { munmap(p, n); }
  } unmap{shared, mapped};
  auto* report = static_cast<Report*>(shared);
  new (report) Report{};
  std::uint8_t* out = static_cast<std::uint8_t*>(shared) + sizeof(Report);

  int seconds = limits.seconds;
  if (const std::string s = EnvText("FRAMESTACK_DECODER_SECONDS"); !s.empty()) {
    seconds = std::max(1, std::atoi(s.c_str()));
  }
  pid_t child = -1;
  {
    std::unique_lock<std::shared_mutex> noLibraryInUse(ForkMutex());
    // The lent mapping alone goes to this child: it is kept from every other one again before
    // another can be forked.
    if (lent.mapping.data && madvise(lent.mapping.data, lent.mapping.capacity, MADV_DOFORK) != 0)
      KeepMapping(std::exchange(lent.mapping, KeptMapping{}));
    lent.forkable = lent.mapping.data != nullptr;
    child = fork();
    if (child != 0 && lent.mapping.data &&
        madvise(lent.mapping.data, lent.mapping.capacity, MADV_DONTFORK) == 0)
      lent.forkable = false;
  }
  if (child == 0) ChildMain(report, out, limits, decode, blockFd, lent.mapping);
  if (child < 0) fail(Text(Msg::ReasonNoDecoderProcess, SystemErrorText(errno)));

  // Waits for the child: woken as it ends where the system hands out a descriptor of the
  // process, else looking a little longer between looks the longer it takes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  struct ProcessFd {
    int fd;
    ~ProcessFd() {
      if (fd >= 0) close(fd);
    }
  } processFd{int(syscall(SYS_pidfd_open, child, 0))};
  auto pause = std::chrono::microseconds(50);
  int status = 0;
  bool timedOut = false;
  for (;;) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0 && errno != EINTR) fail(Text(Msg::ReasonDecoderLost));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      kill(child, SIGKILL);
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      timedOut = true;
      break;
    }
    if (processFd.fd >= 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      pollfd ended{processFd.fd, POLLIN, 0};
      poll(&ended, 1, int(std::min<std::int64_t>(left, 1000)));
      continue;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
  if (timedOut) fail(Text(Msg::ReasonDecodingTimedOut, seconds));
  if (WIFSIGNALED(status)) {
    fail(Text(Msg::ReasonDecoderKilled, WTERMSIG(status)));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail(Text(Msg::ReasonDecoderExit, WEXITSTATUS(status)));
  }
  switch (report->outcome) {
    case kDelivered: {
      std::shared_ptr<SharedBlock> block;
      struct stat st {};
      if (report->lentBytes > 0) {
        if (!lent.mapping.data || lent.forkable || report->lentBytes > lent.mapping.capacity)
          fail(Text(Msg::ReasonNoSharedMemory));
        block = SharedBlock::Kept(std::exchange(lent.mapping, KeptMapping{}),
                                  std::size_t(report->lentBytes));
      } else if (blockFd >= 0 && fstat(blockFd, &st) == 0 && st.st_size > 0) {
        const std::size_t bytes = std::size_t(st.st_size);
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, blockFd, 0);
        if (p == MAP_FAILED) fail(Text(Msg::ReasonNoSharedMemory));
        // The block may live on as a frame's buffer: no later decoder child of this process
        // (of another frame, another thread) shares it.
        if (madvise(p, bytes, MADV_DONTFORK) != 0) {
          munmap(p, bytes);
          fail(Text(Msg::ReasonNoSharedMemory));
        }
        block = SharedBlock::Kept({p, bytes}, bytes);
      }
      deliver(out, report->values);
      return block;
    }
    case kOutOfMemory:
      CannotDecode(name, Text(Msg::ReasonDecoderMemory, limits.memoryBytes >> 20));
    case kFailed:
      report->message[sizeof report->message - 1] = 0;
      throw IoError(report->message[0] ? report->message
                                       : Text(Msg::LoadCannotDecode, name,
                                              Text(Msg::ReasonDecoderFailed)));
    default:
      fail(Text(Msg::ReasonDecoderNoResult));
  }
  return nullptr;
}

}  // namespace

void DecodeInChild(const std::string& fileName, std::size_t outBytes, const DecoderLimits& limits,
                   const std::function<void(std::uint8_t*, DecoderValues&)>& decode,
                   const std::function<void(const std::uint8_t*, const DecoderValues&)>& deliver) {
  LentMapping none;
  RunChild(
      fileName, outBytes, limits,
      [&](std::uint8_t* out, DecoderValues& values, const BlockRequest&) { decode(out, values); },
      -1, none, deliver);
}

std::shared_ptr<SharedBlock> DecodeInChildWithBlock(
    const std::string& fileName, std::size_t outBytes, const DecoderLimits& limits,
    const std::function<void(std::uint8_t*, DecoderValues&, const BlockRequest&)>& decode,
    const std::function<void(const std::uint8_t*, const DecoderValues&)>& deliver) {
  // The block is a mapping kept from an earlier decoding when one fits, else a memory file the
  // child sizes once it knows how much it hands back (its pages zero without anyone clearing
  // them).
  LentMapping lent{TakeKeptMapping()};
  const int fd = memfd_create("framestack-decoder", MFD_CLOEXEC);
  if (fd < 0) CannotDecode(BareName(fileName), Text(Msg::ReasonNoSharedMemory));
  struct Close {
    int fd;
    ~Close() { close(fd); }
  } closeFd{fd};
  return RunChild(fileName, outBytes, limits, decode, fd, lent, deliver);
}

}  // namespace framestack
