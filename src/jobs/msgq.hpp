#pragma once
// The contract of a job type of the durable task queue, and the one encoder of a job's input:
// a JSON object with one member per field, in declaration order, keyed by the field's name.
// Duplicates are found by comparing that text, so every writer and checker uses this encoder.
#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "store/task.hpp"

namespace qvx::jobs {

class MsgQ {
 public:
  virtual ~MsgQ() = default;
  // How many rows of the topic one firing may claim.
  virtual int Concurency() const { return 1; }
  // How many firings of the topic may run at once, each on a thread of its own (each claims
  // up to `Concurency` rows and runs them in turn). By default `Concurency`.
  virtual int Firings() const { return Concurency(); }
  // The lane of a queued row (store::TaskLane), e.g. the account of the email the job names.
  // Rows of one lane run one at a time: a claim passes over a
  // waiting row while a row of its lane runs (it waits, without spending an attempt, until a
  // later firing), and takes a row of another lane instead. A row whose lane is NULL runs
  // freely. A type with lanes claims one row per firing, so a row never waits behind a row of
  // another lane. Empty (the default): the type has no lanes.
  virtual store::TaskLane Lane() const { return {}; }
  // Runs the job for the claiming firing `worker_id`. `stop` fires when the attempt's time-out
  // passes or the process ends: a job stops its work (network waits made under it are
  // interrupted) and returns soon after.
  virtual base::Status Exec(std::stop_token stop, std::uint64_t worker_id) = 0;
  // A fresh, empty job of the same type, into which a row's input is decoded.
  virtual std::unique_ptr<MsgQ> New() const = 0;
  // Six-field cron specification of the topic's entry, seconds first.
  virtual std::string TaskSpec() const = 0;
  // Time-out of one attempt in milliseconds.
  virtual std::int64_t Timeout() const = 0;
  virtual std::string Topic() const = 0;

  virtual base::Result<std::string> Encode() const = 0;
  virtual base::Status Decode(std::string_view input) = 0;
};

// Writes the members of a job's input in the order they are visited.
class JobWriter {
 public:
  void operator()(std::string_view name, const std::string& value);
  void operator()(std::string_view name, bool value);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  void operator()(std::string_view name, T value) {
    if constexpr (std::is_signed_v<T>) {
      Int(name, static_cast<std::int64_t>(value));
    } else {
      UInt(name, static_cast<std::uint64_t>(value));
    }
  }
  // The JSON text; the error when a text is not valid UTF-8.
  base::Result<std::string> Finish() const;

 private:
  void Int(std::string_view name, std::int64_t value);
  void UInt(std::string_view name, std::uint64_t value);
  void Raw(std::string_view name, std::string json);
  std::vector<std::pair<std::string, std::string>> members_;  // name, encoded value
  std::string error_;
};

// Reads the members of a job's input; members that are missing keep their value, unknown ones
// are ignored, a member of the wrong type is an error.
class JobReader {
 public:
  explicit JobReader(std::string_view input);
  ~JobReader();
  JobReader(const JobReader&) = delete;
  JobReader& operator=(const JobReader&) = delete;

  void operator()(std::string_view name, std::string& value);
  void operator()(std::string_view name, bool& value);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  void operator()(std::string_view name, T& value) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t v = value;
      if (Int(name, v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max())) value = static_cast<T>(v);
    } else {
      std::uint64_t v = value;
      if (UInt(name, v, std::numeric_limits<T>::max())) value = static_cast<T>(v);
    }
  }
  base::Status Finish() const;

 private:
  bool Int(std::string_view name, std::int64_t& value, std::int64_t low, std::int64_t high);
  bool UInt(std::string_view name, std::uint64_t& value, std::uint64_t high);
  struct Doc;
  std::unique_ptr<Doc> doc_;
  std::string error_;
};

// The base of a job type: `Derived` declares
//   template <class Self, class V> static void Fields(Self& self, V& visit)
// which visits each field as visit("Name", self.Name), in declaration order.
template <class Derived>
class Job : public MsgQ {
 public:
  std::unique_ptr<MsgQ> New() const override { return std::make_unique<Derived>(); }
  base::Result<std::string> Encode() const override {
    JobWriter writer;
    Derived::Fields(static_cast<const Derived&>(*this), writer);
    return writer.Finish();
  }
  base::Status Decode(std::string_view input) override {
    JobReader reader(input);
    Derived::Fields(static_cast<Derived&>(*this), reader);
    return reader.Finish();
  }
};

// A job type whose rows run with what its registration gave them (`services`, never stored
// with a row): the seeded job carries it, and every job made from that one gets a copy.
template <class Derived, class Given>
class JobWith : public Job<Derived> {
 public:
  Given services;
  std::unique_ptr<MsgQ> New() const override {
    auto job = std::make_unique<Derived>();
    job->services = services;
    return job;
  }
};

}  // namespace qvx::jobs
