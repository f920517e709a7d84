#pragma once
// The entity mapper: one declaration per table gives add, get, list, update, delete, row to
// and from JSON, schema sync and the template database.
//
// How to declare an entity (src/store/<entity>.hpp + .cpp):
//
//   // widget.hpp
//   struct Widget {
//     std::int64_t Id = 0;
//     std::string Name;
//     std::int64_t QvxUserId = 0;
//     static const qvx::store::Table<Widget>& Schema();  // the one column list
//   };
//
//   // widget.cpp
//   const Table<Widget>& Widget::Schema() {
//     static const Table<Widget> table("widget", {
//         QVX_FIELD(Widget, Id).Auto(),
//         QVX_FIELD(Widget, Name).Size(128).Unique(),
//         QVX_FIELD(Widget, QvxUserId),            // column "qvx_user_id"
//     }, {Index({"qvx_user_id"})}, WindowRule::kAlways);
//     return table;
//   }
//
// Then Add(w), GetById<Widget>(id), GetBy<Widget>({{"Name", "x"}}), List<Widget>(query),
// UpdateById(w), DeleteById<Widget>(id), ToJson(w) just work, and raw statements read into
// records with QueryRows<Widget>(sql, {values}) / QueryRow(sql, {values}, w).
//
// Registration: the declaration registers its table with schema sync the first time
// Schema() runs (a function-local static, so no static-initialisation order). Every generic
// operation also makes sure its table exists, so a table used before start-up's sync still
// works. The store's own tables are listed in RegisterStoreEntities() (entities.hpp), which
// start-up and the template generator call; RegisterEntity<E>() adds any other one.
//
// Column types follow the member: std::int64_t/int -> integer, std::uint32_t -> integer
// unsigned, bool -> bool, double -> real, std::string -> varchar(255) (.Size(n) for
// varchar(n), .Text() for a long text, .DateTime() for a date-time). Every column is NOT
// NULL with the kind's default unless .Default("v") says otherwise; .Column("name") and
// .Json("key") rename the column and the JSON key (default: the column name).
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/result.hpp"
#include "store/db.hpp"
#include "store/schema.hpp"
#include "store/value.hpp"

namespace qvx::store {

template <class E>
struct FieldDecl {
  ColumnSchema schema;
  std::function<Value(const E&)> get;
  std::function<void(E&, const Value&)> set;

  FieldDecl Auto() && { schema.kind = ColumnKind::kAutoId; return std::move(*this); }
  FieldDecl Size(int n) && { schema.size = n; return std::move(*this); }
  FieldDecl Text() && { schema.kind = ColumnKind::kLongText; return std::move(*this); }
  FieldDecl DateTime() && { schema.kind = ColumnKind::kDateTime; return std::move(*this); }
  FieldDecl AutoNowAdd() && {
    schema.kind = ColumnKind::kDateTime;
    schema.auto_now_add = true;
    return std::move(*this);
  }
  FieldDecl Default(std::string v) && { schema.default_value = std::move(v); return std::move(*this); }
  FieldDecl Unique() && { schema.unique = true; return std::move(*this); }
  FieldDecl Column(std::string name) && {
    if (schema.json == schema.column) schema.json = name;
    schema.column = std::move(name);
    return std::move(*this);
  }
  FieldDecl Json(std::string key) && { schema.json = std::move(key); return std::move(*this); }
  FieldDecl FillOnAdd(std::string sql) && { schema.fill_on_add = std::move(sql); return std::move(*this); }
};

template <class E, class M>
FieldDecl<E> Field(std::string name, M E::*member) {
  FieldDecl<E> f;
  f.schema.field = name;
  f.schema.column = ColumnNameFor(name);
  f.schema.json = f.schema.column;
  if constexpr (std::is_same_v<M, std::string>) {
    f.schema.kind = ColumnKind::kText;
    f.get = [member](const E& e) { return Value(e.*member); };
    f.set = [member](E& e, const Value& v) { e.*member = v.AsText(); };
  } else if constexpr (std::is_same_v<M, bool>) {
    f.schema.kind = ColumnKind::kBool;
    f.get = [member](const E& e) { return Value(e.*member); };
    f.set = [member](E& e, const Value& v) { e.*member = v.AsBool(); };
  } else if constexpr (std::is_same_v<M, std::uint32_t>) {
    f.schema.kind = ColumnKind::kUint;
    f.get = [member](const E& e) { return Value(static_cast<std::int64_t>(e.*member)); };
    f.set = [member](E& e, const Value& v) { e.*member = static_cast<std::uint32_t>(v.AsInt()); };
  } else if constexpr (std::is_integral_v<M>) {
    f.schema.kind = ColumnKind::kInt;
    f.get = [member](const E& e) { return Value(static_cast<std::int64_t>(e.*member)); };
    f.set = [member](E& e, const Value& v) { e.*member = static_cast<M>(v.AsInt()); };
  } else if constexpr (std::is_floating_point_v<M>) {
    f.schema.kind = ColumnKind::kReal;
    f.get = [member](const E& e) { return Value(static_cast<double>(e.*member)); };
    f.set = [member](E& e, const Value& v) { e.*member = static_cast<M>(v.AsReal()); };
  } else {
    static_assert(sizeof(M) == 0, "unsupported field type");
  }
  return f;
}

#define QVX_FIELD(Type, member) ::qvx::store::Field(#member, &Type::member)

// A text column that holds a value computed from the record (written on every insert and
// update, never read back, not in the JSON form), so a look-up can use a plain index on it.
template <class E>
FieldDecl<E> DerivedText(std::string name, std::function<std::string(const E&)> compute) {
  FieldDecl<E> f;
  f.schema.field = name;
  f.schema.column = ColumnNameFor(name);
  f.schema.json = f.schema.column;
  f.schema.kind = ColumnKind::kText;
  f.schema.derived = true;
  f.get = [compute = std::move(compute)](const E& e) { return Value(compute(e)); };
  f.set = [](E&, const Value&) {};
  return f;
}

inline IndexSchema Index(std::vector<std::string> columns) { return IndexSchema{std::move(columns), false, {}}; }
inline IndexSchema UniqueIndex(std::vector<std::string> columns, std::string fit_rows = {}) {
  return IndexSchema{std::move(columns), true, std::move(fit_rows)};
}

template <class E>
class Table {
 public:
  Table(std::string name, std::vector<FieldDecl<E>> fields, std::vector<IndexSchema> indexes = {},
        WindowRule window = WindowRule::kAlways, std::vector<std::string> retired_indexes = {})
      : fields_(std::move(fields)) {
    schema_.name = std::move(name);
    schema_.window = window;
    schema_.indexes = std::move(indexes);
    schema_.retired_indexes = std::move(retired_indexes);
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      schema_.columns.push_back(fields_[i].schema);
      if (fields_[i].schema.kind == ColumnKind::kAutoId) id_ = i;
    }
    // The statements of the generic operations, built once from the column list.
    const std::string table = '"' + schema_.name + '"';
    const std::string id = '"' + fields_[id_].schema.column + '"';
    std::string cols, marks, sets;
    for (const auto& f : fields_) {
      if (f.schema.kind == ColumnKind::kAutoId) continue;
      if (!cols.empty()) {
        cols += ", ";
        marks += ", ";
        sets += ", ";
      }
      cols += '"' + f.schema.column + '"';
      marks += '?';
      sets += '"' + f.schema.column + "\" = ?";
    }
    insert_sql_ = "INSERT OR FAIL INTO " + table + " (" + cols + ") VALUES (" + marks + ")";
    select_by_id_sql_ = "SELECT * FROM " + table + " WHERE " + id + " = ? LIMIT 1";
    update_sql_ = "UPDATE " + table + " SET " + sets + " WHERE " + id + " = ?";
    delete_sql_ = "DELETE FROM " + table + " WHERE " + id + " = ?";
    RegisterTable(&schema_);
  }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  const TableSchema& schema() const { return schema_; }
  const std::vector<FieldDecl<E>>& fields() const { return fields_; }
  const FieldDecl<E>& id_field() const { return fields_[id_]; }
  std::int64_t IdOf(const E& e) const { return fields_[id_].get(e).AsInt(); }
  void SetId(E& e, std::int64_t id) const { fields_[id_].set(e, Value(id)); }
  const FieldDecl<E>* ByField(std::string_view name) const {
    for (const auto& f : fields_) {
      if (f.schema.field == name) return &f;
    }
    return nullptr;
  }
  const FieldDecl<E>* ByColumn(std::string_view column) const {
    for (const auto& f : fields_) {
      if (f.schema.column == column) return &f;
    }
    return nullptr;
  }
  const std::string& insert_sql() const { return insert_sql_; }
  const std::string& select_by_id_sql() const { return select_by_id_sql_; }
  const std::string& update_sql() const { return update_sql_; }
  const std::string& delete_sql() const { return delete_sql_; }

 private:
  TableSchema schema_;
  std::vector<FieldDecl<E>> fields_;
  std::size_t id_ = 0;
  std::string insert_sql_, select_by_id_sql_, update_sql_, delete_sql_;
};

template <class E>
concept Entity = requires {
  { E::Schema() } -> std::same_as<const Table<E>&>;
};

// Makes sure an entity's table is known to schema sync.
template <Entity E>
void RegisterEntity() {
  (void)E::Schema();
}

// A list query (GetAll<Record>). Filters are field or column names, optionally ending in
// "__gt", "__gte", "__lt", "__lte" or "__exact"; values compare by the column's type.
// Sort fields are field or column names, each taking "asc" or "desc" from `order`.
// Window: offset rows are skipped when above 0; limit > 0 caps the rows, limit 0 means at
// most 1000, a negative limit means no cap; for tables declared kNoWindowAtMinus1 a limit of
// exactly -1 means the first 1000 rows with the offset ignored.
struct ListQuery {
  std::vector<std::pair<std::string, Value>> query;
  std::vector<std::string> fields;  // field names; ListFields only
  std::vector<std::string> sortby;
  std::vector<std::string> order;
  std::int64_t offset = 0;
  std::int64_t limit = 0;
  // For entity-specific variants: one more condition (with its own bound values) and
  // grouping by column names. The condition may name only the table's own columns (bare,
  // double-quoted or after the table's name), "?" for its values, numbers, parentheses,
  // commas, comparison operators and AND, OR, NOT, IS, NULL, IN, BETWEEN, LIKE, GLOB and
  // ESCAPE with a one-character text; anything else is refused before the database is asked.
  std::string where;
  Values where_args;
  std::vector<std::string> group_by;
};

inline constexpr std::int64_t kDefaultRowCap = 1000;

// Builds "SELECT <cols> FROM <table> WHERE ... ORDER BY ... LIMIT ? OFFSET ?" and its values.
// `selected` names the columns read (all when `fields` is empty). Fails with the three sort
// texts and for names that are not the table's.
Result<std::string> BuildListSql(const TableSchema& table, const ListQuery& q, Values& args);

// Maps one result row onto a record by column name; columns the record lacks are skipped.
// The field each result column fills (nullptr for a column the record lacks); a column at
// its declared position is matched without a search, as "SELECT *" gives them.
template <Entity E>
std::vector<const FieldDecl<E>*> ColumnFields(const QueryResult& r) {
  const auto& fields = E::Schema().fields();
  std::vector<const FieldDecl<E>*> map(r.columns.size(), nullptr);
  for (std::size_t c = 0; c < r.columns.size(); ++c) {
    map[c] = c < fields.size() && fields[c].schema.column == r.columns[c] ? &fields[c]
                                                                          : E::Schema().ByColumn(r.columns[c]);
  }
  return map;
}

template <Entity E>
void FillFromRow(E& e, const QueryResult& r, const Values& row) {
  const auto map = ColumnFields<E>(r);
  for (std::size_t c = 0; c < map.size(); ++c) {
    if (map[c]) map[c]->set(e, row[c]);
  }
}

template <Entity E>
std::vector<E> RowsToRecords(const QueryResult& r) {
  // Column positions resolved once per query, not per row.
  const auto map = ColumnFields<E>(r);
  std::vector<E> out;
  out.reserve(r.rows.size());
  for (const auto& row : r.rows) {
    E e{};
    for (std::size_t c = 0; c < map.size(); ++c) {
      if (map[c]) map[c]->set(e, row[c]);
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Raw SQL read into records ("SELECT *" or "SELECT folder.*": columns map by name).
template <Entity E>
Result<std::vector<E>> QueryRows(std::string_view sql, const Values& args = {}) {
  auto r = Query(sql, args);
  if (!r) return r.error();
  return RowsToRecords<E>(*r);
}

// Raw SQL read into one record: the first row; `out` stays as it was when there is none.
// Returns whether a row was read.
template <Entity E>
Result<bool> QueryRow(std::string_view sql, const Values& args, E& out) {
  auto r = Query(sql, args);
  if (!r) return r.error();
  if (r->rows.empty()) return false;
  FillFromRow(out, *r, r->rows.front());
  return true;
}

template <Entity E>
Values RowValues(const E& e, bool with_id) {
  Values v;
  for (const auto& f : E::Schema().fields()) {
    if (f.schema.kind == ColumnKind::kAutoId && !with_id) continue;
    v.push_back(f.get(e));
  }
  return v;
}

// Add: inserts every column but the id; returns the new id and sets it in the record.
template <Entity E>
Result<std::int64_t> Add(E& e) {
  const auto& t = E::Schema();
  if (auto s = EnsureTable(t.schema()); !s) return s.error();
  Values args;
  args.reserve(t.fields().size());
  for (const auto& f : t.fields()) {
    if (f.schema.kind == ColumnKind::kAutoId) continue;
    if (f.schema.auto_now_add && f.get(e).AsText().empty()) f.set(e, Value(DateTimeNow()));
    args.push_back(f.get(e));
  }
  auto id = Insert(t.insert_sql(), args);
  if (!id) return id.error();
  t.SetId(e, *id);
  return *id;
}

// Read by fields: the first row whose named fields (field names only) all equal the values.
template <Entity E>
Result<E> GetBy(const std::vector<std::pair<std::string, Value>>& fields) {
  const auto& t = E::Schema();
  if (auto s = EnsureTable(t.schema()); !s) return s.error();
  std::string where;
  Values args;
  for (const auto& [name, value] : fields) {
    const auto* f = t.ByField(name);
    if (!f) return base::MakeError("unknown field name " + name + " of " + t.schema().name);
    where += where.empty() ? " WHERE " : " AND ";
    where += '"' + f->schema.column + "\" = ?";
    args.push_back(value);
  }
  auto rows = QueryRows<E>("SELECT * FROM \"" + t.schema().name + "\"" + where + " LIMIT 1", args);
  if (!rows) return rows.error();
  if (rows->empty()) return base::Error::NotFound();
  return std::move(rows->front());
}

template <Entity E>
Result<E> GetById(std::int64_t id) {
  const auto& t = E::Schema();
  if (auto s = EnsureTable(t.schema()); !s) return s.error();
  auto rows = QueryRows<E>(t.select_by_id_sql(), {Value(id)});
  if (!rows) return rows.error();
  if (rows->empty()) return base::Error::NotFound();
  return std::move(rows->front());
}

// List of whole records; `q.fields` must be empty (see ListFields).
template <Entity E>
Result<std::vector<E>> List(const ListQuery& q) {
  const auto& t = E::Schema();
  if (!q.fields.empty()) return base::MakeError("a field selection is read with ListFields");
  if (auto s = EnsureTable(t.schema()); !s) return s.error();
  Values args;
  auto sql = BuildListSql(t.schema(), q, args);
  if (!sql) return sql.error();
  return QueryRows<E>(*sql, args);
}

// List of maps from each selected field name to its value (typed as the field).
template <Entity E>
Result<std::vector<FieldMap>> ListFields(const ListQuery& q) {
  const auto& t = E::Schema();
  if (auto s = EnsureTable(t.schema()); !s) return s.error();
  Values args;
  auto sql = BuildListSql(t.schema(), q, args);
  if (!sql) return sql.error();
  auto r = Query(*sql, args);
  if (!r) return r.error();
  std::vector<FieldMap> out;
  out.reserve(r->rows.size());
  for (const auto& row : r->rows) {
    E e{};
    FillFromRow(e, *r, row);
    FieldMap m;
    for (const auto& name : q.fields) m[name] = t.ByField(name)->get(e);
    out.push_back(std::move(m));
  }
  return out;
}

// Update by id: rewrites every column but the id of the row with the record's id; the
// not-found error, and nothing written, when there is none.
template <Entity E>
Status UpdateById(const E& e) {
  const auto& t = E::Schema();
  if (auto s = EnsureTable(t.schema()); !s) return s;
  Values args = RowValues(e, false);
  args.push_back(Value(t.IdOf(e)));
  auto n = Exec(t.update_sql(), args);
  if (!n) return n.error();
  if (*n == 0) return base::Error::NotFound();
  return {};
}

// Update of some columns by id: writes only the named fields (field names) of the row with
// the record's id, so columns that another writer changed since the record was read keep
// their new values. The not-found error, and nothing written, when there is no such row.
template <Entity E>
Status UpdateColumnsById(const E& e, std::initializer_list<std::string_view> fields) {
  const auto& t = E::Schema();
  if (auto s = EnsureTable(t.schema()); !s) return s;
  std::string sets;
  Values args;
  for (std::string_view name : fields) {
    const auto* f = t.ByField(name);
    if (!f) return base::MakeError("unknown field name " + std::string(name) + " of " + t.schema().name);
    if (!sets.empty()) sets += ", ";
    sets += '"' + f->schema.column + "\" = ?";
    args.push_back(f->get(e));
  }
  if (sets.empty()) return {};
  args.push_back(Value(t.IdOf(e)));
  auto n = Exec("UPDATE \"" + t.schema().name + "\" SET " + sets + " WHERE \"" + t.id_field().schema.column + "\" = ?",
                args);
  if (!n) return n.error();
  if (*n == 0) return base::Error::NotFound();
  return {};
}

// Delete by id: the not-found error when there is no such row; otherwise the row goes and
// the count line is logged.
template <Entity E>
Status DeleteById(std::int64_t id) {
  const auto& t = E::Schema();
  if (auto s = EnsureTable(t.schema()); !s) return s;
  auto n = Exec(t.delete_sql(), {Value(id)});
  if (!n) return n.error();
  if (*n == 0) return base::Error::NotFound();
  base::log::Info("Number of records deleted in database:", *n);
  return {};
}

nlohmann::ordered_json ValueToJson(const Value& v, ColumnKind kind);
Value JsonToValue(const nlohmann::json& j, ColumnKind kind);

// The record as JSON: its fields in declaration order under their JSON keys.
template <Entity E>
nlohmann::ordered_json ToJson(const E& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& f : E::Schema().fields()) {
    if (!f.schema.derived) j[f.schema.json] = ValueToJson(f.get(e), f.schema.kind);
  }
  return j;
}

// A record from JSON keyed as ToJson writes it; absent keys keep the record's defaults.
template <Entity E>
E FromJson(const nlohmann::json& j) {
  E e{};
  if (!j.is_object()) return e;
  for (const auto& f : E::Schema().fields()) {
    if (f.schema.derived) continue;
    auto it = j.find(f.schema.json);
    if (it != j.end() && !it->is_null()) f.set(e, JsonToValue(*it, f.schema.kind));
  }
  return e;
}

// The count row that count statements are read into.
struct OrmTotal {
  std::int64_t Total = 0;
};

}  // namespace qvx::store
