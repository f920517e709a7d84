#pragma once
// The type-free description of a table that the entity declarations produce: what schema
// sync, the template database and the SQL builders work from.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::store {

enum class ColumnKind {
  kAutoId,    // integer NOT NULL PRIMARY KEY AUTOINCREMENT
  kText,      // varchar(size or 255), default ''
  kLongText,  // text, no default
  kInt,       // integer, default 0 (32 or 64 bits)
  kUint,      // integer unsigned, default 0
  kBool,      // bool, default FALSE
  kReal,      // real, default 0
  kDateTime,  // datetime, no default
};

struct ColumnSchema {
  std::string field;   // the record's field name, "EmailAccountQvxUserId"
  std::string column;  // "email_account_qvx_user_id"
  std::string json;    // key in the record's JSON form
  ColumnKind kind = ColumnKind::kText;
  int size = 0;                        // text: varchar(size); 0 means 255
  std::optional<std::string> default_value;  // as declared, unquoted ("light", "1", "true")
  bool unique = false;
  bool auto_now_add = false;  // date-time filled with the insert time when empty
  // Written from other fields of the record on every insert and update, never read back
  // into it, and left out of the record's JSON form.
  bool derived = false;
  // When schema sync adds the column to an existing table, the rows already there are set
  // to this SQL expression over the row (a fixed text of the declaration, never outside
  // text) instead of keeping the default. Empty: they keep the default.
  std::string fill_on_add;

  // "varchar(128) NOT NULL DEFAULT ''" and the like. For a column added to an existing
  // table every kind gets a default, so rows already there stay valid.
  std::string Definition(bool for_added_column) const;
};

struct IndexSchema {
  std::vector<std::string> columns;
  bool unique = false;
  // For a unique index: statements (fixed text of the declaration) that schema sync runs
  // before it creates the index, so rows stored before the index existed fit it.
  std::string fit_rows;
  std::string Name(std::string_view table) const;  // "idx_<table>_<col>_<col>"
};

// How a list query treats a limit of -1 (see ListQuery).
enum class WindowRule {
  kAlways,           // -1 means every row from the offset on
  kNoWindowAtMinus1  // -1 means the first 1000 rows, offset ignored
};

struct TableSchema {
  std::string name;
  std::vector<ColumnSchema> columns;  // declaration order; exactly one kAutoId
  std::vector<IndexSchema> indexes;
  // Names of indexes that earlier versions created and schema sync drops when it finds them.
  std::vector<std::string> retired_indexes;
  WindowRule window = WindowRule::kAlways;

  const ColumnSchema* ByField(std::string_view field) const;
  const ColumnSchema* ByColumn(std::string_view column) const;
  // A field name or a column name, as list filters and sort fields accept.
  const ColumnSchema* ByFieldOrColumn(std::string_view name) const;
  const ColumnSchema& AutoId() const;
  std::string CreateSql() const;
};

// "EmailAccountQvxUserId" -> "email_account_qvx_user_id": an underscore before every capital
// but the first, all lower case.
std::string ColumnNameFor(std::string_view field);

}  // namespace qvx::store
