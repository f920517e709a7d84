/*
 * Turns a ListQuery into one SELECT statement with its bound values, and converts column values to
 * and from JSON. BuildListSql joins the pieces made by the clause builders and stops at the first
 * error. Names from the caller are looked up in the table's schema, whose spelling enters the SQL;
 * the free condition text is the exception and passes a word-by-word check first. Values travel
 * apart from the text in one list, whose order must match the question marks. The JSON functions
 * share no state with this and are driven by the column kind.
 */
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
// No suffix is the ending of another ("Id__gte" does not end in "__gt"), so the order of the
// entries does not matter.
constexpr Operator kOperators[] = {
    {"__exact", "="}, {"__gte", ">="}, {"__gt", ">"}, {"__lte", "<="}, {"__lt", "<"},
};

// Lets a key be written with dots: "Id.gte" becomes "Id__gte", the form QueryColumn understands.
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

// Quotes inside the name are not doubled, so pass only names taken from the schema, never text
// from a caller.
std::string Q(const std::string& column) { return '"' + column + '"'; }

// The cast matters: a negative char passed to the character functions is undefined behaviour.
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
class ConditionCheck {
 public:
  ConditionCheck(const TableSchema& table, std::string_view sql) : table_(table), sql_(sql) {}

  Status Run() {
    while (i_ < sql_.size()) {
      const char c = sql_[i_];
      const bool escape_operand = after_escape_;
      // The flag lives for one token: it is taken and cleared here, and blanks put it back, so
      // only the token right after ESCAPE may be a quoted character.
      after_escape_ = false;
      Status st;
      if (std::isspace(static_cast<unsigned char>(c))) {
        after_escape_ = escape_operand;
        ++i_;
      } else if (c == '?') {
        st = Parameter();
      } else if (std::isdigit(static_cast<unsigned char>(c))) {
        st = Number();
      } else if (c == '\'') {
        st = EscapeCharacter(escape_operand);
      } else if (c == '(' || c == ')' || c == ',') {
        st = Punctuation(c);
      } else if (c == '=' || c == '<' || c == '>' || c == '!') {
        st = Operator(c);
      } else if (IsIdentStart(c) || c == '"') {
        st = Name(c);
      } else {
        return Refuse(std::string("character '") + c + "'");
      }
      if (!st) return st;
    }
    if (depth_ != 0) return Refuse("unbalanced parentheses");
    return {};
  }

 private:
  Status Refuse(std::string_view what) const {
    return MakeError("refused in the condition of " + table_.name + ": " + std::string(what), base::ErrorKind::kInvalid);
  }

  // One name, bare or double-quoted; returns false at a malformed quote.
  bool ReadName(std::string& out) {
    out.clear();
    if (sql_[i_] == '"') {
      for (++i_; i_ < sql_.size(); ++i_) {
        if (sql_[i_] == '"') {
          // A doubled quote inside a quoted name stands for one quote and does not end the name.
          if (i_ + 1 < sql_.size() && sql_[i_ + 1] == '"') {
            out += '"';
            ++i_;
            continue;
          }
          ++i_;
          return true;
        }
        out += sql_[i_];
      }
      return false;
    }
    while (i_ < sql_.size() && IsIdentChar(sql_[i_])) out += sql_[i_++];
    return true;
  }

  Status Parameter() {
    ++i_;
    // Values are bound by position, so "?2" or "?name" would upset the match between the marks and
    // the value list.
    if (i_ < sql_.size() && (std::isdigit(static_cast<unsigned char>(sql_[i_])) || IsIdentStart(sql_[i_]))) {
      return Refuse("numbered or named parameter");
    }
    return {};
  }

  Status Number() {
    while (i_ < sql_.size() && (std::isdigit(static_cast<unsigned char>(sql_[i_])) || sql_[i_] == '.')) ++i_;
    if (i_ < sql_.size() && IsIdentChar(sql_[i_])) return Refuse("malformed number");
    return {};
  }

  // Only the escape character of a LIKE: one character between quotes.
  Status EscapeCharacter(bool escape_operand) {
    // The closing quote must be exactly two places after the opening one. After ESCAPE, '!' passes
    // and advances three characters, while '' and 'ab' are refused.
    if (!escape_operand || i_ + 2 >= sql_.size() || sql_[i_ + 2] != '\'' || sql_[i_ + 1] == '\'') {
      return Refuse("text literal (values are bound)");
    }
    i_ += 3;
    return {};
  }

  Status Punctuation(char c) {
    depth_ += c == '(' ? 1 : c == ')' ? -1 : 0;
    // Checked at each parenthesis, not just at the end: ") OR (" balances overall, but its first
    // character would close the wrapping parenthesis, and here the depth is already -1.
    if (depth_ < 0) return Refuse("unbalanced parentheses");
    ++i_;
    return {};
  }

  Status Operator(char c) {
    std::size_t n = 1;
    // Takes "<=", ">=", "!=", "==" and "<>" as one operator; a lone "!" is refused below.
    if (i_ + 1 < sql_.size() && (sql_[i_ + 1] == '=' || (c == '<' && sql_[i_ + 1] == '>'))) n = 2;
    if (c == '!' && n != 2) return Refuse("operator !");
    i_ += n;
    return {};
  }

  // table.column: only this table's name may qualify a column.
  Status QualifiedColumn(const std::string& qualifier) {
    if (qualifier != table_.name) return Refuse("name " + qualifier);
    // Steps over the dot, on which Name left the position.
    ++i_;
    if (i_ >= sql_.size() || !(IsIdentStart(sql_[i_]) || sql_[i_] == '"')) return Refuse("name " + qualifier + ".");
    const bool quoted = sql_[i_] == '"';
    std::string name;
    if (!ReadName(name)) return Refuse("unterminated name");
    if (!table_.ByColumn(name)) return Refuse("column " + name);
    if (!quoted && i_ < sql_.size() && sql_[i_] == '(') return Refuse("function " + name);
    return {};
  }

  // A column, a qualified column or a word of the vocabulary; never a function.
  Status Name(char c) {
    static const std::set<std::string, std::less<>> kWords = {"AND", "OR", "NOT", "IS", "NULL", "IN",
                                                              "BETWEEN", "LIKE", "GLOB", "ESCAPE"};
    std::string name;
    const bool quoted = c == '"';
    if (!ReadName(name)) return Refuse("unterminated name");
    if (i_ < sql_.size() && sql_[i_] == '.') return QualifiedColumn(name);
    // Only a bare name can be a keyword; a double-quoted "AND" is looked up as a column.
    if (!quoted) {
      const std::string word = Upper(name);
      if (kWords.count(word)) {
        after_escape_ = word == "ESCAPE";
        return {};
      }
      if (i_ < sql_.size() && sql_[i_] == '(') return Refuse("function " + name);
    }
    if (!table_.ByColumn(name)) return Refuse("column " + name);
    return {};
  }

  // The table and the text are referred to, not copied, so both must outlive the check.
  const TableSchema& table_;
  std::string_view sql_;
  std::size_t i_ = 0;
  int depth_ = 0;
  bool after_escape_ = false;
};

Status CheckCondition(const TableSchema& table, std::string_view sql) { return ConditionCheck(table, sql).Run(); }

// " ORDER BY ..." of the sort rules; one order may stand for all of them.
Result<std::string> OrderByClause(const TableSchema& table, const ListQuery& q) {
  std::vector<std::string> orders;
  if (q.sortby.empty()) {
    if (!q.order.empty()) return MakeError("Error: unused 'order' fields");
  } else if (q.sortby.size() == q.order.size()) {
    orders = q.order;
  } else if (q.order.size() == 1) {
    // Three sort fields with the single order "desc" become three times "desc", so the loop below
    // can index both lists alike.
    orders.assign(q.sortby.size(), q.order.front());
  } else {
    return MakeError("Error: 'sortby', 'order' sizes mismatch or 'order' size is not 1");
  }
  std::string order_by;
  for (std::size_t i = 0; i < q.sortby.size(); ++i) {
    // Only these two exact words pass, so "DESC" in capitals is an error.
    if (orders[i] != "asc" && orders[i] != "desc") return MakeError("Error: Invalid order. Must be either [asc|desc]");
    const auto* c = table.ByFieldOrColumn(q.sortby[i]);
    if (!c) return MakeError("Error: unknown sort field " + q.sortby[i]);
    order_by += order_by.empty() ? " ORDER BY " : ", ";
    order_by += Q(c->column) + (orders[i] == "asc" ? " ASC" : " DESC");
  }
  return order_by;
}

// The selected columns: the asked fields, or all.
Result<std::string> SelectList(const TableSchema& table, const ListQuery& q) {
  if (q.fields.empty()) return std::string("*");
  std::string select;
  for (const auto& f : q.fields) {
    // Only field names are accepted, not column names, because ListFields looks the same names up
    // again with ByField and uses the result unchecked.
    const auto* c = table.ByField(f);
    if (!c) return MakeError("unknown field name " + f + " of " + table.name);
    if (!select.empty()) select += ", ";
    select += Q(c->column);
  }
  return select;
}

// The column of a query key, bare or with an operator suffix, and its operator.
const ColumnSchema* QueryColumn(const TableSchema& table, const std::string& key, const char*& op) {
  op = "=";
  // The whole key is tried first, so a column whose own name ends in a suffix is still found.
  // "Id__gte" is no column, so it is cut to "Id" with the operator ">=".
  if (const ColumnSchema* c = table.ByFieldOrColumn(key)) return c;
  for (const auto& o : kOperators) {
    std::string_view suffix = o.suffix;
    if (key.size() > suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0) {
      op = o.sql;
      return table.ByFieldOrColumn(key.substr(0, key.size() - suffix.size()));
    }
  }
  return nullptr;
}

// " WHERE ..." of the query keys and the checked extra condition; their values join `args`.
Result<std::string> WhereClause(const TableSchema& table, const ListQuery& q, Values& args) {
  std::string where;
  for (const auto& [raw_key, value] : q.query) {
    const char* op = "=";
    const ColumnSchema* c = QueryColumn(table, ReplaceDots(raw_key), op);
    if (!c) return MakeError("unknown field/column name " + raw_key + " of " + table.name);
    where += where.empty() ? " WHERE " : " AND ";
    where += Q(c->column) + " " + op + " ?";
    // Pushed in the same step as its question mark, which keeps text and values aligned.
    args.push_back(value);
  }
  if (!q.where.empty()) {
    if (auto ok = CheckCondition(table, q.where); !ok) return ok.error();
    where += where.empty() ? " WHERE (" : " AND (";
    where += q.where + ")";
    // These follow the key values because the condition stands after them in the text. Its
    // parentheses keep an OR inside it from escaping the other filters: "a = ? AND (b = ? OR c =
    // ?)".
    args.insert(args.end(), q.where_args.begin(), q.where_args.end());
  }
  return where;
}

Result<std::string> GroupByClause(const TableSchema& table, const ListQuery& q) {
  std::string group;
  for (const auto& g : q.group_by) {
    const auto* c = table.ByFieldOrColumn(g);
    if (!c) return MakeError("unknown group field " + g + " of " + table.name);
    group += group.empty() ? " GROUP BY " : ", ";
    group += Q(c->column);
  }
  return group;
}

// " LIMIT ? [OFFSET ?]": a limit of 0 is the default cap; its values join `args`.
std::string WindowClause(const TableSchema& table, const ListQuery& q, Values& args) {
  // This case returns before the offset is looked at; in tables with the other rule, -1 falls
  // through and means no cap.
  if (table.window == WindowRule::kNoWindowAtMinus1 && q.limit == -1) {
    args.push_back(Value(kDefaultRowCap));
    return " LIMIT ?";
  }
  std::string window = " LIMIT ?";
  // Limit 0 gives 1000, 25 stays 25, and -5 becomes -1, which SQLite reads as unlimited. The LIMIT
  // is written even then, since SQLite accepts OFFSET only after it.
  std::int64_t limit = q.limit == 0 ? kDefaultRowCap : (q.limit < 0 ? -1 : q.limit);
  args.push_back(Value(limit));
  if (q.offset > 0) {
    window += " OFFSET ?";
    args.push_back(Value(q.offset));
  }
  return window;
}

}  // namespace

Result<std::string> BuildListSql(const TableSchema& table, const ListQuery& q, Values& args) {
  // Sort rules first: their errors come before any database access.
  auto order_by = OrderByClause(table, q);
  if (!order_by) return order_by.error();
  auto select = SelectList(table, q);
  if (!select) return select.error();
  // Must run before WindowClause: both append to args, and the WHERE marks come first in the
  // statement. After an error args may already hold some values, so it should not be reused.
  auto where = WhereClause(table, q, args);
  if (!where) return where.error();
  auto group = GroupByClause(table, q);
  if (!group) return group.error();
  const std::string window = WindowClause(table, q, args);
  return "SELECT " + *select + " FROM " + Q(table.name) + *where + *group + *order_by + window;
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
      // A fractional number loses its fraction: 3.7 is stored as 3.
      if (j.is_number()) return Value(j.get<std::int64_t>());
      if (j.is_boolean()) return Value(j.get<bool>());
      if (j.is_string()) return Value(j.get<std::string>()).AsInt();
      return Value(0);
    case ColumnKind::kBool:
      if (j.is_boolean()) return Value(j.get<bool>());
      // Any number other than zero is true, so 0.5 is true as well.
      if (j.is_number()) return Value(j.get<double>() != 0);
      // The comparison is exact: "TRUE" or "yes" gives false.
      if (j.is_string()) return Value(j.get<std::string>() == "true" || j.get<std::string>() == "1");
      return Value(false);
    case ColumnKind::kReal:
      if (j.is_number()) return Value(j.get<double>());
      return Value(0.0);
    default:
      if (j.is_string()) return Value(j.get<std::string>());
      // Other JSON is kept as its serialized text: the number 5 becomes "5" and an array its
      // compact form. A null would become the text "null", but FromJson skips nulls before
      // calling.
      return Value(j.dump());
  }
}

}  // namespace qvx::store
