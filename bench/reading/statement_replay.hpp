#pragma once
// The floor of a handler: the statements it ran, recorded with their values, run again through
// the sqlite3 library on a connection of their own. A handler's time divided by this one says
// what the program adds to the engine; the machine's speed changes both alike.
#include <cstddef>
#include <string>
#include <vector>

namespace qvx::bench {

// The statements this thread starts while a Recording lives, as the engine expanded them
// (every "?" replaced by its value), in the order they ran.
class Recording {
 public:
  Recording();
  ~Recording();
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;
  const std::vector<std::string>& statements() const { return statements_; }

 private:
  std::vector<std::string> statements_;
  std::vector<std::string>* outer_;
};

// Statements prepared once on a read-only connection of `path` set up as the store's readers
// are (cache size, temporary storage in memory, the store's SQL functions).
class Replay {
 public:
  Replay(const std::string& path, const std::vector<std::string>& statements);
  ~Replay();
  Replay(const Replay&) = delete;
  Replay& operator=(const Replay&) = delete;

  // Runs every statement to its end, reading every column of every row as the store does;
  // returns the wall-clock milliseconds (negative when a statement failed).
  double RunOnce();
  // The median of `runs` runs after one run that warms the connection's cache.
  double Median(int runs = 7);
  // Statements left out: those that write (the connection only reads).
  std::size_t left_out() const { return left_out_; }

 private:
  struct Impl;
  Impl* impl_;
  std::size_t left_out_ = 0;
};

}  // namespace qvx::bench
