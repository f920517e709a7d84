#include "store/mapper.hpp"

namespace qvx::store {
namespace {

using base::MakeError;

struct Operator {
  const char* suffix;
  const char* sql;
};
constexpr Operator kOperators[] = {
    {"__exact", "="}, {"__gte", ">="}, {"__gt", ">"}, {"__lte", "<="}, {"__lt", "<"},
};

std::string ReplaceDots(std::string key) {
  std::string out;
  for (char c : key) {
    if (c == '.') {
      out += "__";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Q(const std::string& column) { return '"' + column + '"'; }

}  // namespace

Result<std::string> BuildListSql(const TableSchema& table, const ListQuery& q, Values& args) {
  // Sort rules first: their errors come before any database access.
  std::vector<std::string> orders;
  if (q.sortby.empty()) {
    if (!q.order.empty()) return MakeError("Error: unused 'order' fields");
  } else if (q.sortby.size() == q.order.size()) {
    orders = q.order;
  } else if (q.order.size() == 1) {
    orders.assign(q.sortby.size(), q.order.front());
  } else {
    return MakeError("Error: 'sortby', 'order' sizes mismatch or 'order' size is not 1");
  }
  std::string order_by;
  for (std::size_t i = 0; i < q.sortby.size(); ++i) {
    if (orders[i] != "asc" && orders[i] != "desc") return MakeError("Error: Invalid order. Must be either [asc|desc]");
    const auto* c = table.ByFieldOrColumn(q.sortby[i]);
    if (!c) return MakeError("Error: unknown sort field " + q.sortby[i]);
    order_by += order_by.empty() ? " ORDER BY " : ", ";
    order_by += Q(c->column) + (orders[i] == "asc" ? " ASC" : " DESC");
  }

  std::string select;
  if (q.fields.empty()) {
    select = "*";
  } else {
    for (const auto& f : q.fields) {
      const auto* c = table.ByField(f);
      if (!c) return MakeError("unknown field name " + f + " of " + table.name);
      if (!select.empty()) select += ", ";
      select += Q(c->column);
    }
  }

  std::string where;
  for (const auto& [raw_key, value] : q.query) {
    std::string key = ReplaceDots(raw_key);
    const char* op = "=";
    const ColumnSchema* c = table.ByFieldOrColumn(key);
    if (!c) {
      for (const auto& o : kOperators) {
        std::string_view suffix = o.suffix;
        if (key.size() > suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0) {
          c = table.ByFieldOrColumn(key.substr(0, key.size() - suffix.size()));
          op = o.sql;
          break;
        }
      }
    }
    if (!c) return MakeError("unknown field/column name " + raw_key + " of " + table.name);
    where += where.empty() ? " WHERE " : " AND ";
    where += Q(c->column) + " " + op + " ?";
    args.push_back(value);
  }
  if (!q.where.empty()) {
    where += where.empty() ? " WHERE (" : " AND (";
    where += q.where + ")";
    args.insert(args.end(), q.where_args.begin(), q.where_args.end());
  }

  std::string group;
  for (const auto& g : q.group_by) {
    const auto* c = table.ByFieldOrColumn(g);
    if (!c) return MakeError("unknown group field " + g + " of " + table.name);
    group += group.empty() ? " GROUP BY " : ", ";
    group += Q(c->column);
  }

  std::string window;
  if (table.window == WindowRule::kNoWindowAtMinus1 && q.limit == -1) {
    window = " LIMIT ?";
    args.push_back(Value(kDefaultRowCap));
  } else {
    std::int64_t limit = q.limit == 0 ? kDefaultRowCap : (q.limit < 0 ? -1 : q.limit);
    window = " LIMIT ?";
    args.push_back(Value(limit));
    if (q.offset > 0) {
      window += " OFFSET ?";
      args.push_back(Value(q.offset));
    }
  }
  return "SELECT " + select + " FROM " + Q(table.name) + where + group + order_by + window;
}

nlohmann::ordered_json ValueToJson(const Value& v, ColumnKind kind) {
  switch (kind) {
    case ColumnKind::kAutoId:
    case ColumnKind::kInt:
    case ColumnKind::kUint:
      return v.AsInt();
    case ColumnKind::kBool:
      return v.AsBool();
    case ColumnKind::kReal:
      return v.AsReal();
    default:
      return v.AsText();
  }
}

Value JsonToValue(const nlohmann::json& j, ColumnKind kind) {
  switch (kind) {
    case ColumnKind::kAutoId:
    case ColumnKind::kInt:
    case ColumnKind::kUint:
      if (j.is_number()) return Value(j.get<std::int64_t>());
      if (j.is_boolean()) return Value(j.get<bool>());
      if (j.is_string()) return Value(j.get<std::string>()).AsInt();
      return Value(0);
    case ColumnKind::kBool:
      if (j.is_boolean()) return Value(j.get<bool>());
      if (j.is_number()) return Value(j.get<double>() != 0);
      if (j.is_string()) return Value(j.get<std::string>() == "true" || j.get<std::string>() == "1");
      return Value(false);
    case ColumnKind::kReal:
      if (j.is_number()) return Value(j.get<double>());
      return Value(0.0);
    default:
      if (j.is_string()) return Value(j.get<std::string>());
      return Value(j.dump());
  }
}

}  // namespace qvx::store
