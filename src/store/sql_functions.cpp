/*
 * Makes FoldCase callable from SQL as qvx_fold, so queries and C++ code fold text alike. SQLite
 * registers functions per connection, so each connection needs the install call before its
 * statements use it.
 */
#include "store/sql_functions.hpp"

#include <sqlite3.h>
#include <unicode/unistr.h>
#include <unicode/uchar.h>

namespace qvx::store {
namespace {

void FoldFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  // The text is fetched before its byte count, because the fetch may convert the value and change
  // its length.
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  int n = sqlite3_value_bytes(argv[0]);
  std::string folded = FoldCase(std::string_view(p ? p : "", p ? static_cast<std::size_t>(n) : 0));
  // SQLITE_TRANSIENT makes SQLite copy the text, which dies with this call.
  sqlite3_result_text64(ctx, folded.data(), folded.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

std::string FoldCase(std::string_view utf8) {
  auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  // Folding goes beyond lower case: "ß" becomes "ss", so "Straße" matches "STRASSE".
  s.foldCase(U_FOLD_CASE_DEFAULT);
  std::string out;
  s.toUTF8String(out);
  return out;
}

void InstallSqlFunctions(sqlite3* db) {
  sqlite3_create_function_v2(db, "qvx_fold", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr, FoldFunction, nullptr,
                             nullptr, nullptr);
}

}  // namespace qvx::store
