#include "store/mapper.hpp"

#include <cctype>
#include <set>

#include "base/time.hpp"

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

bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Checks the extra condition of a list query word by word: the table's own columns, "?",
// numbers, a small SQL vocabulary and balanced parentheses (so it cannot close the
// parenthesis it is wrapped in). Values never appear in it: they are bound.
Status CheckCondition(const TableSchema& table, std::string_view sql) {
  static const std::set<std::string, std::less<>> kWords = {"AND", "OR", "NOT", "IS", "NULL", "IN",
                                                            "BETWEEN", "LIKE", "GLOB", "ESCAPE"};
  auto refuse = [&](std::string_view what) {
    return MakeError("refused in the condition of " + table.name + ": " + std::string(what), base::ErrorKind::kInvalid);
  };
  int depth = 0;
  bool after_escape = false;
  std::size_t i = 0;
  // One name, bare or double-quoted; returns false at a malformed quote.
  auto read_name = [&](std::string& out) {
    out.clear();
    if (sql[i] == '"') {
      for (++i; i < sql.size(); ++i) {
        if (sql[i] == '"') {
          if (i + 1 < sql.size() && sql[i + 1] == '"') {
            out += '"';
            ++i;
            continue;
          }
          ++i;
          return true;
        }
        out += sql[i];
      }
      return false;
    }
    while (i < sql.size() && IsIdentChar(sql[i])) out += sql[i++];
    return true;
  };
  while (i < sql.size()) {
    const char c = sql[i];
    const bool escape_operand = after_escape;
    after_escape = false;
    if (std::isspace(static_cast<unsigned char>(c))) {
      after_escape = escape_operand;
      ++i;
    } else if (c == '?') {
      ++i;
      if (i < sql.size() && (std::isdigit(static_cast<unsigned char>(sql[i])) || IsIdentStart(sql[i]))) {
        return refuse("numbered or named parameter");
      }
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      while (i < sql.size() && (std::isdigit(static_cast<unsigned char>(sql[i])) || sql[i] == '.')) ++i;
      if (i < sql.size() && IsIdentChar(sql[i])) return refuse("malformed number");
    } else if (c == '\'') {
      // Only the escape character of a LIKE: one character between quotes.
      if (!escape_operand || i + 2 >= sql.size() || sql[i + 2] != '\'' || sql[i + 1] == '\'') {
        return refuse("text literal (values are bound)");
      }
      i += 3;
    } else if (c == '(' || c == ')' || c == ',') {
      depth += c == '(' ? 1 : c == ')' ? -1 : 0;
      if (depth < 0) return refuse("unbalanced parentheses");
      ++i;
    } else if (c == '=' || c == '<' || c == '>' || c == '!') {
      std::size_t n = 1;
      if (i + 1 < sql.size() && (sql[i + 1] == '=' || (c == '<' && sql[i + 1] == '>'))) n = 2;
      if (c == '!' && n != 2) return refuse("operator !");
      i += n;
    } else if (IsIdentStart(c) || c == '"') {
      std::string name;
      const bool quoted = c == '"';
      if (!read_name(name)) return refuse("unterminated name");
      if (i < sql.size() && sql[i] == '.') {
        // table.column: only this table's name may qualify a column.
        if (name != table.name) return refuse("name " + name);
        ++i;
        if (i >= sql.size() || !(IsIdentStart(sql[i]) || sql[i] == '"')) return refuse("name " + name + ".");
        const bool q2 = sql[i] == '"';
        if (!read_name(name)) return refuse("unterminated name");
        if (!table.ByColumn(name)) return refuse("column " + name);
        if (!q2 && i < sql.size() && sql[i] == '(') return refuse("function " + name);
        continue;
      }
      if (!quoted) {
        const std::string word = Upper(name);
        if (kWords.count(word)) {
          after_escape = word == "ESCAPE";
          continue;
        }
        if (i < sql.size() && sql[i] == '(') return refuse("function " + name);
      }
      if (!table.ByColumn(name)) return refuse("column " + name);
    } else {
      return refuse(std::string("character '") + c + "'");
    }
  }
  if (depth != 0) return refuse("unbalanced parentheses");
  return {};
}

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
    if (auto ok = CheckCondition(table, q.where); !ok) return ok.error();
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
    case ColumnKind::kDateTime:
      // Stored without a zone (UTC); a reader of the JSON must not take it for local time.
      return base::DateTimeToRfc3339(v.AsText());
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
