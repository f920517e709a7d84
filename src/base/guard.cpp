#include "base/guard.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <typeinfo>

#define BOOST_STACKTRACE_USE_ADDR2LINE
#include <boost/stacktrace.hpp>

#include "base/log.hpp"

namespace qvx::base {

namespace {

std::mutex reporter_mu;  // guards reporter
FailureReporter reporter;

constexpr int kMaxFrames = 48;

// The frames of the last exception thrown on this thread, and its object, so a guard can
// tell that the exception it caught is that one.
struct ThrowRecord {
  const void* object = nullptr;
  void* frames[kMaxFrames];
  int count = 0;
};
thread_local ThrowRecord last_throw;

// "file:line" where debug information says; else the function's name; else the module and
// the offset in it, which addr2line resolves later against the same build.
std::string Describe(const boost::stacktrace::frame& frame) {
  std::string file = frame.source_file();
  if (!file.empty()) return file + ":" + std::to_string(frame.source_line());
  std::string name = frame.name();
  if (!name.empty()) return name;
  Dl_info info{};
  if (dladdr(frame.address(), &info) != 0 && info.dli_fname != nullptr) {
    char offset[32];
    std::snprintf(offset, sizeof offset, "+0x%zx",
                  static_cast<std::size_t>(static_cast<const char*>(frame.address()) -
                                           static_cast<const char*>(info.dli_fbase)));
    return std::string(info.dli_fname) + offset;
  }
  return "??:0";
}

}  // namespace

}  // namespace qvx::base

// Every throw passes here first: the frames are recorded, then the runtime's own throw runs.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* object, std::type_info* type, void(_GLIBCXX_CDTOR_CALLABI* destroy)(void*)) {
  using Throw = void (*)(void*, std::type_info*, void(_GLIBCXX_CDTOR_CALLABI*)(void*));
  static std::atomic<Throw> next{nullptr};
  Throw real = next.load(std::memory_order_acquire);
  if (real == nullptr) {
    real = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
    next.store(real, std::memory_order_release);
  }
  auto& record = qvx::base::last_throw;
  record.object = object;
  record.count = backtrace(record.frames, qvx::base::kMaxFrames);
  real(object, type, destroy);
  __builtin_unreachable();
}
}  // namespace __cxxabiv1

namespace qvx::base {

std::vector<std::string> CurrentStack(std::size_t skip) {
  std::vector<std::string> out;
  boost::stacktrace::stacktrace trace(skip + 1, kMaxFrames);
  for (const auto& frame : trace) out.push_back(Describe(frame));
  return out;
}

std::vector<std::string> CaughtStack() {
  const void* caught = nullptr;
  try {
    throw;  // a rethrow: the record of the original throw stays as it is
  } catch (const std::exception& e) {
    caught = dynamic_cast<const void*>(&e);
  } catch (...) {
  }
  const ThrowRecord& record = last_throw;
  if (caught == nullptr || caught != record.object || record.count <= 0) return CurrentStack(1);
  std::vector<std::string> out;
  // Frame 0 is the hook itself.
  for (int i = 1; i < record.count; ++i) out.push_back(Describe(boost::stacktrace::frame(record.frames[i])));
  return out;
}

void SetFailureReporter(FailureReporter r) {
  std::lock_guard lock(reporter_mu);
  reporter = std::move(r);
}

void ReportFailure(std::string_view where, std::string_view what, const std::vector<std::string>& stack) {
  log::Critical(where, "crashed with error", what);
  for (const auto& frame : stack) log::Critical("   ", frame);
  FailureReporter r;
  {
    std::lock_guard lock(reporter_mu);
    r = reporter;
  }
  if (!r) return;
  try {
    r(where, what, stack);
  } catch (...) {
    log::Critical("the failure reporter failed for", where);
  }
}

Error ReportCaughtFailure(std::string_view where) {
  std::string what = "unknown exception";
  try {
    throw;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  ReportFailure(where, what, CaughtStack());
  return MakeError(std::string(where) + " failed: " + what);
}

}  // namespace qvx::base
