#pragma once
// The one leveled logger of the process. Before a file output is registered every line goes
// to standard output with colour; afterwards only to the registered outputs. Writes are
// synchronous: a call has written its line everywhere before it returns.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qvx::base::log {

enum class Level { kEmergency = 0, kAlert, kCritical, kError, kWarning, kNotice, kInfo, kDebug };

using Clock = std::chrono::system_clock;

// One value in its default text form: text as it stands, integers in decimal, booleans as
// "true"/"false", an error as its message.
inline void AppendValue(std::string& out, std::string_view v) { out.append(v); }
inline void AppendValue(std::string& out, const char* v) { out.append(v ? v : ""); }
inline void AppendValue(std::string& out, const std::string& v) { out.append(v); }
inline void AppendValue(std::string& out, bool v) { out.append(v ? "true" : "false"); }
inline void AppendValue(std::string& out, const qvx::base::Error& e) { out.append(e.message); }
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
void AppendValue(std::string& out, T v) {
  out.append(std::to_string(v));
}
inline void AppendValue(std::string& out, char c) { out.push_back(c); }
template <std::floating_point T>
void AppendValue(std::string& out, T v) {
  std::ostringstream s;
  s << v;
  out.append(s.str());
}

// Each value followed by one blank, so a message always ends with a blank.
template <class... A>
std::string Message(const A&... values) {
  std::string out;
  ((AppendValue(out, values), out.push_back(' ')), ...);
  return out;
}

void Write(Level level, std::string_view message);
void WriteAt(Level level, std::string_view message, Clock::time_point at);
// The writer form: one whole text, one trailing line feed removed, no level tag.
void WriteRaw(std::string_view text);

template <class... A> void Emergency(const A&... v) { Write(Level::kEmergency, Message(v...)); }
template <class... A> void Alert(const A&... v) { Write(Level::kAlert, Message(v...)); }
template <class... A> void Critical(const A&... v) { Write(Level::kCritical, Message(v...)); }
template <class... A> void Error(const A&... v) { Write(Level::kError, Message(v...)); }
template <class... A> void Warning(const A&... v) { Write(Level::kWarning, Message(v...)); }
template <class... A> void Notice(const A&... v) { Write(Level::kNotice, Message(v...)); }
template <class... A> void Info(const A&... v) { Write(Level::kInfo, Message(v...)); }
template <class... A> void Debug(const A&... v) { Write(Level::kDebug, Message(v...)); }

// The line written after every call to the Quorvex service: "API call" METHOD PATH "success"
// STATUS at info level, or "failed. code:" STATUS "reason" RESULT at error level.
void LogApiResponse(std::string_view outcome, std::string_view method, std::string_view path,
                    std::string_view result, long status);

// "yyyy/mm/dd hh:mm:ss " in local time (20 characters).
std::string FormatLineTime(Clock::time_point at);
std::string_view LevelTag(Level level);

// Produces the header a write-caused rotation puts at the top of the new file. It runs under
// the file output's lock and must never log.
using RotateHeaderProducer = std::function<std::string()>;

// Registers an output by name ("file" is the only kind besides the console). The first
// registration drops the console. Settings are JSON: filename, daily, rotate, maxsize,
// maxdays, perm.
Status SetLoggerWithLogRotateCallback(const std::string& name, RotateHeaderProducer producer,
                                      const std::string& settings_json);

// Start-up: unless the configuration's log switch is off, every later line goes to the file
// "qvx.log" in AppUserLogDir only, rotated daily and at 22 MiB. `header` heads a file that a
// write rotated. An error of the registration is not passed on: the lines stay on the console.
void initLogger(RotateHeaderProducer header);

// Tests: forget every output and go back to the console.
void ResetForTesting();
// Tests: the clock the file output uses for its midnight check and clean-up.
void SetClockForTesting(std::function<Clock::time_point()> now);
// Tests: run the file output's midnight check now.
void RunMidnightCheckForTesting();

}  // namespace qvx::base::log
