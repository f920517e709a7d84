/*
 * Turns table declarations into SQL text and looks up their columns by name. CreateSql asks
 * Definition for each column in its new-table form; the added-column form differs in its defaults
 * and in leaving UNIQUE out. Index names are built separately, and CreateSql creates no indexes.
 */
#include "store/schema.hpp"

#include <cctype>
#include <stdexcept>

namespace qvx::store {
namespace {

std::string Quoted(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    // A quote inside an SQL literal is written twice: it's becomes 'it''s'.
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Numbers and booleans are written bare; anything else would be a declaration mistake, so
// it is quoted rather than pasted into the table definition.
std::string BareOrQuoted(const std::string& v) {
  if (v == "true" || v == "false" || v == "TRUE" || v == "FALSE") return v;
  // An empty value starts as no number and so ends up quoted. -1.5 stays bare, while 1e3 is quoted
  // because of its letter.
  bool number = !v.empty();
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || (i == 0 && c == '-'))) number = false;
  }
  return number ? v : Quoted(v);
}

}  // namespace

std::string ColumnSchema::Definition(bool for_added_column) const {
  std::string def;
  std::string fallback;  // the kind's own default, if any
  bool text_default = false;
  switch (kind) {
    case ColumnKind::kAutoId:
      // Returns at once, so a declared default or unique flag has no effect on the auto id.
      return "integer NOT NULL PRIMARY KEY AUTOINCREMENT";
    case ColumnKind::kText:
      def = "varchar(" + std::to_string(size > 0 ? size : 255) + ")";
      fallback = "''";
      text_default = true;
      break;
    case ColumnKind::kLongText:
      def = "text";
      text_default = true;
      // SQLite refuses to add a NOT NULL column without a default, so the kinds that have none in
      // a new table get one here.
      if (for_added_column) fallback = "''";
      break;
    case ColumnKind::kInt:
      def = "integer";
      fallback = "0";
      break;
    case ColumnKind::kUint:
      def = "integer unsigned";
      fallback = "0";
      break;
    case ColumnKind::kBool:
      def = "bool";
      fallback = "FALSE";
      break;
    case ColumnKind::kReal:
      def = "real";
      fallback = "0";
      break;
    case ColumnKind::kDateTime:
      def = "datetime";
      text_default = true;
      if (for_added_column) fallback = "'1970-01-01 00:00:00'";
      break;
  }
  def += " NOT NULL";
  // A declared default replaces the kind's own. Declared as "1", it gives DEFAULT '1' on a text
  // column and DEFAULT 1 on an integer one.
  if (default_value) {
    def += " DEFAULT " + (text_default ? Quoted(*default_value) : BareOrQuoted(*default_value));
  } else if (!fallback.empty()) {
    def += " DEFAULT " + fallback;
  }
  // SQLite refuses ADD COLUMN ... UNIQUE; schema sync adds a unique index instead.
  if (unique && !for_added_column) def += " UNIQUE";
  return def;
}

std::string IndexSchema::Name(std::string_view table) const {
  std::string n = std::string(unique ? "uq_" : "idx_") + std::string(table);
  for (const auto& c : columns) {
    n += '_';
    // Characters that don't fit a plain name become underscores and trailing ones are cut: column
    // "a(b)" of table t gives idx_t_a_b.
    for (char ch : c) n += std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' ? ch : '_';
  }
  while (!n.empty() && n.back() == '_') n.pop_back();
  return n;
}

const ColumnSchema* TableSchema::ByField(std::string_view field) const {
  for (const auto& c : columns) {
    // The pointer leads into the columns vector, so it holds only while the schema lives and its
    // columns are not changed.
    if (c.field == field) return &c;
  }
  return nullptr;
}

const ColumnSchema* TableSchema::ByColumn(std::string_view column) const {
  for (const auto& c : columns) {
    if (c.column == column) return &c;
  }
  return nullptr;
}

const ColumnSchema* TableSchema::ByFieldOrColumn(std::string_view name) const {
  // The field name wins if a text matches one column's field and another's column name.
  if (const auto* c = ByField(name)) return c;
  return ByColumn(name);
}

const ColumnSchema& TableSchema::AutoId() const {
  for (const auto& c : columns) {
    if (c.kind == ColumnKind::kAutoId) return c;
  }
  // A table without an auto id is a declaration mistake, so this throws where the other look-ups
  // return null.
  throw std::logic_error("table " + name + " declares no auto id");
}

std::string TableSchema::CreateSql() const {
  // A table that already exists is left as it is, even if its columns differ from the declaration.
  std::string sql = "CREATE TABLE IF NOT EXISTS \"" + name + "\" (\n";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    sql += "    \"" + columns[i].column + "\" " + columns[i].Definition(false);
    sql += i + 1 < columns.size() ? ",\n" : "\n";
  }
  return sql + ")";
}

std::string ColumnNameFor(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    char c = field[i];
    // Capitals in a row are split too: "ConversationID" becomes "conversation_i_d".
    if (std::isupper(static_cast<unsigned char>(c))) {
      if (i > 0) out += '_';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace qvx::store
