#pragma once
// What the process's database has done: write generations, for results kept between
// requests, and statement counts, for tests and benchmarks.
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace qvx::store {

// A number that grows after every committed write of this process that may have changed a
// row of one of `tables` (and whenever another database is opened), so a result computed from
// those tables stays valid while the number is unchanged. Read it before computing the result.
std::uint64_t WriteGeneration(std::initializer_list<std::string_view> tables);

// Tests and benchmarks: the statements this thread has started (every execution of a
// statement once, the steps of triggers not counted).
std::uint64_t StatementsStartedOnThisThread();

// Tests and benchmarks: the engine's steps in the statements this thread has run. It grows
// with the rows a statement walks, so it tells a look-up through an index from a scan.
std::uint64_t StatementStepsOnThisThread();

}  // namespace qvx::store
