/*
 * Tests the mapper, which turns plain structs into table rows and back, on two tables made for the
 * purpose. Widget mixes integers, strings and a bool and has an index; Gadget differs in its
 * window rule, so the same list query can be compared on both. Schema() describes a table, and
 * calls such as Add, List, UpdateById and ToJson work from that description. The window tests fill
 * their table with rising numbers, so that a row's position can be read off its value.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "store/mapper.hpp"
#include "store_fixture.hpp"

namespace qvx::store {
namespace {

using testing::StoreTest;

// A table listed "window always".
struct Widget {
  std::int64_t Id = 0;
  std::string Name;
  std::int64_t Status = 0;
  std::uint32_t Rank = 0;
  bool Enabled = false;
  std::string Notes;
  std::string ConversationID;
  static const Table<Widget>& Schema();
};

// The static local is built once, at the first call, and later calls return the same object.
// Json("notes_text") changes the JSON key alone; the column stays notes. ConversationID names its
// column, because the naming rule would give conversation_i_d. The index on status and name
// becomes idx_widget_status_name.
const Table<Widget>& Widget::Schema() {
  static const Table<Widget> table("widget", {
      QVX_FIELD(Widget, Id).Auto(),
      QVX_FIELD(Widget, Name).Size(128),
      QVX_FIELD(Widget, Status),
      QVX_FIELD(Widget, Rank),
      QVX_FIELD(Widget, Enabled).Default("true"),
      QVX_FIELD(Widget, Notes).Text().Json("notes_text"),
      QVX_FIELD(Widget, ConversationID).Column("conversation_id"),
  }, {Index({"status", "name"})});
  return table;
}

// A table marked "no window at -1".
struct Gadget {
  std::int64_t Id = 0;
  std::int64_t Seq = 0;
  static const Table<Gadget>& Schema();
};

const Table<Gadget>& Gadget::Schema() {
  static const Table<Gadget> table("gadget", {QVX_FIELD(Gadget, Id).Auto(), QVX_FIELD(Gadget, Seq)}, {},
                                   WindowRule::kNoWindowAtMinus1);
  return table;
}

TEST(ColumnNames, DeriveFromFieldNames) {
  // An underscore goes before each capital after the first letter, and letters become lower case;
  // a run of capitals such as ID is therefore split into i_d.
  const std::pair<const char*, const char*> cases[] = {
      {"EmailAccountQvxUserId", "email_account_qvx_user_id"},
      {"FolderEmailAccountId", "folder_email_account_id"},
      {"Delimeter", "delimeter"},
      {"Id", "id"},
      {"ConversationID", "conversation_i_d"},  // the rule alone; the records declare the name
  };
  for (const auto& [field, column] : cases) EXPECT_EQ(ColumnNameFor(field), column) << field;
}

TEST(Schema, CreateStatementFollowsTheKinds) {
  const std::string sql = Widget::Schema().schema().CreateSql();
  EXPECT_NE(sql.find("\"id\" integer NOT NULL PRIMARY KEY AUTOINCREMENT"), std::string::npos) << sql;
  EXPECT_NE(sql.find("\"name\" varchar(128) NOT NULL DEFAULT ''"), std::string::npos) << sql;
  EXPECT_NE(sql.find("\"status\" integer NOT NULL DEFAULT 0"), std::string::npos) << sql;
  EXPECT_NE(sql.find("\"rank\" integer unsigned NOT NULL DEFAULT 0"), std::string::npos) << sql;
  EXPECT_NE(sql.find("\"enabled\" bool NOT NULL DEFAULT true"), std::string::npos) << sql;
  EXPECT_NE(sql.find("\"notes\" text NOT NULL"), std::string::npos) << sql;
  EXPECT_NE(sql.find("\"conversation_id\" varchar(255) NOT NULL DEFAULT ''"), std::string::npos) << sql;
}

class MapperTest : public StoreTest {
 protected:
  // Adds rows with Seq 1 to n, so row k in Seq order has Seq k; the first failed insert ends the
  // transaction with its error.
  void SeedGadgets(int n) {
    ASSERT_TRUE(InTransaction([&]() -> Status {
      for (int i = 1; i <= n; ++i) {
        Gadget g;
        g.Seq = i;
        if (auto id = Add(g); !id) return id.error();
      }
      return {};
    }).ok());
  }
};

TEST_F(MapperTest, AddSetsTheIdAndReadsBack) {
  Widget w;
  w.Name = "first";
  w.Status = 3;
  // Does not fit a signed 32-bit integer, so a narrower conversion on the way in or out would
  // show.
  w.Rank = 4000000000u;
  auto id = Add(w);
  ASSERT_TRUE(id.ok()) << id.error().message;
  EXPECT_GT(*id, 0);
  EXPECT_EQ(w.Id, *id);

  auto byId = GetById<Widget>(w.Id);
  ASSERT_TRUE(byId.ok());
  EXPECT_EQ(byId->Name, "first");
  EXPECT_EQ(byId->Rank, 4000000000u);

  auto byFields = GetBy<Widget>({{"Name", "first"}, {"Status", 3}});
  ASSERT_TRUE(byFields.ok());
  EXPECT_EQ(byFields->Id, w.Id);

  auto missing = GetBy<Widget>({{"Name", "nobody"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_FALSE(GetBy<Widget>({{"NoSuchField", "x"}}).ok());
}

TEST_F(MapperTest, SortRulesAndTheirErrors) {
  struct Case {
    std::vector<std::string> sortby, order;
    const char* error;  // nullptr: no error
  } cases[] = {
      {{}, {"asc"}, "Error: unused 'order' fields"},
      {{"Name", "Id"}, {"desc", "asc", "asc"}, "Error: 'sortby', 'order' sizes mismatch or 'order' size is not 1"},
      {{"Name", "Id"}, {}, "Error: 'sortby', 'order' sizes mismatch or 'order' size is not 1"},
      {{"Name"}, {"DESC"}, "Error: Invalid order. Must be either [asc|desc]"},
      {{"Name", "Id"}, {"asc", "up"}, "Error: Invalid order. Must be either [asc|desc]"},
      {{"Name", "Id"}, {"desc"}, nullptr},
      {{"name", "id"}, {"asc", "desc"}, nullptr},
  };
  // The table is empty, so a case passes or fails by the sort rules alone. One order entry serves
  // for all the sort fields; otherwise the two lists need the same length. Column names work like
  // field names, but DESC in capitals is refused.
  for (const auto& c : cases) {
    ListQuery q;
    q.sortby = c.sortby;
    q.order = c.order;
    auto r = List<Widget>(q);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.error);
    } else {
      EXPECT_TRUE(r.ok()) << r.error().message;
    }
  }
}

TEST_F(MapperTest, SortFieldsApplyInListOrder) {
  for (auto [name, status] : std::vector<std::pair<std::string, int>>{{"b", 1}, {"a", 2}, {"b", 3}, {"a", 4}}) {
    Widget w;
    w.Name = name;
    w.Status = status;
    ASSERT_TRUE(Add(w).ok());
  }
  ListQuery q;
  q.sortby = {"Name", "Id"};
  // The rows have ids 1 to 4 and the single desc applies to both fields: the two b rows come first
  // with ids 3 and 1, then the a rows with 4 and 2.
  q.order = {"desc"};
  auto r = List<Widget>(q);
  ASSERT_TRUE(r.ok());
  std::vector<std::int64_t> statuses;
  for (const auto& w : *r) statuses.push_back(w.Status);
  EXPECT_EQ(statuses, (std::vector<std::int64_t>{3, 1, 4, 2}));
}

TEST_F(MapperTest, WindowsFollowTheTableRule) {
  // More than 1000 rows, so the default limit shows. Offset 1150 with limit 0 leaves Seq 1151 to
  // 1200, which is 50 rows; offset 0 with limit 0 is cut at 1000.
  SeedGadgets(1200);
  struct Case {
    std::int64_t offset, limit;
    std::int64_t first, count;
  } cases[] = {
      {50, -1, 1, 1000},  // no window at -1: offset ignored, first 1000
      {50, 10, 51, 10},
      {0, 0, 1, 1000},
      {1150, 0, 1151, 50},
      {50, -2, 51, 1150},  // any other negative limit: every row from the offset
  };
  for (const auto& c : cases) {
    ListQuery q;
    q.sortby = {"Seq"};
    q.order = {"asc"};
    q.offset = c.offset;
    q.limit = c.limit;
    auto r = List<Gadget>(q);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(static_cast<std::int64_t>(r->size()), c.count) << c.offset << "/" << c.limit;
    EXPECT_EQ(r->front().Seq, c.first) << c.offset << "/" << c.limit;
  }
}

TEST_F(MapperTest, WindowAlwaysAppliesTheOffsetAtMinusOne) {
  ASSERT_TRUE(InTransaction([&]() -> Status {
    for (int i = 1; i <= 1200; ++i) {
      Widget w;
      w.Status = i;
      if (auto id = Add(w); !id) return id.error();
    }
    return {};
  }).ok());
  ListQuery q;
  q.sortby = {"Status"};
  q.order = {"asc"};
  q.offset = 50;
  q.limit = -1;
  auto r = List<Widget>(q);
  ASSERT_TRUE(r.ok());
  // 1200 rows less the offset of 50: Status 51 to 1200, with no cut at 1000. Gadget ignores the
  // offset for the same window.
  ASSERT_EQ(r->size(), 1150u);
  EXPECT_EQ(r->front().Status, 51);
  EXPECT_EQ(r->back().Status, 1200);
}

TEST_F(MapperTest, FiltersFieldSelectionAndOperators) {
  for (int s : {0, 1, 2, 0}) {
    Widget w;
    w.Name = "n" + std::to_string(s);
    w.Status = s;
    ASSERT_TRUE(Add(w).ok());
  }
  ListQuery gt;
  // The suffix __gt after the field name asks for greater than; of 0, 1, 2 and 0 two rows remain.
  gt.query = {{"Status__gt", "0"}};
  auto r = List<Widget>(gt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 2u);

  ListQuery text_matches_int;  // "1" compares with the integer column as a number
  text_matches_int.query = {{"status", "1"}};
  auto one = List<Widget>(text_matches_int);
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().Name, "n1");

  ListQuery sel;
  sel.fields = {"Id", "Name"};
  sel.query = {{"Status", "2"}};
  auto maps = ListFields<Widget>(sel);
  ASSERT_TRUE(maps.ok());
  ASSERT_EQ(maps->size(), 1u);
  const auto& m = maps->front();
  EXPECT_EQ(m.size(), 2u);
  EXPECT_TRUE(m.at("Id").IsInt());
  EXPECT_EQ(m.at("Name").AsText(), "n2");

  ListQuery bad;
  // A column name cannot be bound like a value, so it has to match a declared field; anything else
  // must be refused rather than pasted into the SQL.
  bad.query = {{"Status; DROP TABLE widget", "1"}};
  EXPECT_FALSE(List<Widget>(bad).ok());
  ListQuery badsort;
  badsort.sortby = {"name desc"};
  badsort.order = {"asc"};
  EXPECT_FALSE(List<Widget>(badsort).ok());
}

// The store writes nothing to standard output or error: the count line of a delete goes to
// the log.
class MapperLogTest : public MapperTest {
 protected:
  // Points the log at a file inside the test's home directory, where Logged can read it back.
  void SetUp() override {
    MapperTest::SetUp();
    log_ = home_.path() + "/store.log";
    ASSERT_TRUE(base::log::SetLoggerWithLogRotateCallback("file", nullptr, R"({"filename":")" + log_ + R"("})").ok());
  }
  void TearDown() override { base::log::ResetForTesting(); }
  std::string Logged() const { return base::ReadFile(log_).value_or(""); }
  std::string log_;
};

TEST_F(MapperLogTest, UpdateAndDeleteOfAMissingRowChangeNothing) {
  Widget ghost;
  ghost.Id = 4242;
  ghost.Name = "ghost";
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto u = UpdateById(ghost);
  auto d = DeleteById<Widget>(4242);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(u.ok());
  EXPECT_TRUE(u.error().IsNotFound());
  EXPECT_EQ(*QueryCount("SELECT count(*) AS total FROM widget"), 0);
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(d.error().IsNotFound());
  EXPECT_EQ(Logged().find("Number of records deleted"), std::string::npos);
}

TEST_F(MapperLogTest, UpdateRewritesEveryColumnAndDeleteLogsTheCount) {
  Widget w;
  w.Name = "before";
  w.Enabled = true;
  ASSERT_TRUE(Add(w).ok());
  w.Name = "after";
  // Goes from true to false: an update that left out zero values would keep the old true.
  w.Enabled = false;
  ASSERT_TRUE(UpdateById(w).ok());
  auto back = GetById<Widget>(w.Id);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Name, "after");
  EXPECT_FALSE(back->Enabled);

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto d = DeleteById<Widget>(w.Id);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(d.ok());
  EXPECT_NE(Logged().find("Number of records deleted in database: 1"), std::string::npos) << Logged();
  EXPECT_FALSE(GetById<Widget>(w.Id).ok());
}

TEST_F(MapperTest, JsonKeepsDeclarationOrderAndRoundTrips) {
  Widget w;
  w.Id = 7;
  w.Name = "x";
  w.Enabled = true;
  w.Notes = "long";
  w.ConversationID = "c-1";
  auto j = ToJson(w);
  // Compared as text, since a comparison of parsed objects would not show the key order.
  EXPECT_EQ(j.dump(),
            R"({"id":7,"name":"x","status":0,"rank":0,"enabled":true,"notes_text":"long","conversation_id":"c-1"})");
  // nlohmann::json sorts its keys, so FromJson has to find fields by key and not by position.
  auto back = FromJson<Widget>(nlohmann::json::parse(j.dump()));
  EXPECT_EQ(back.Name, "x");
  EXPECT_TRUE(back.Enabled);
  EXPECT_EQ(back.Notes, "long");
  EXPECT_EQ(back.ConversationID, "c-1");
}

TEST_F(MapperTest, RawStatementsBindEveryValue) {
  Widget w;
  w.Name = "it's \"quoted\"";
  ASSERT_TRUE(Add(w).ok());
  auto rows = QueryRows<Widget>("SELECT * FROM widget WHERE name = ?", {w.Name});
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);

  Widget untouched;
  untouched.Name = "keep";
  // No match is a successful call with the value false, and the target object is left alone.
  auto none = QueryRow("SELECT * FROM widget WHERE id = ?", {-5}, untouched);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  EXPECT_EQ(untouched.Name, "keep");

  // Two marks but one value: the call must fail instead of leaving the second unbound.
  auto mismatch = Query("SELECT * FROM widget WHERE id = ? AND name = ?", {1});
  EXPECT_FALSE(mismatch.ok());
  auto in = QueryRows<Widget>("SELECT * FROM widget WHERE id IN (" + Placeholders(3) + ")", {w.Id, 0, -1});
  ASSERT_TRUE(in.ok());
  EXPECT_EQ(in->size(), 1u);
}

TEST_F(MapperTest, EveryPooledConnectionHasTheSettings) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto r = Query("PRAGMA journal_mode");
        auto s = Query("PRAGMA synchronous");
        auto b = Query("PRAGMA busy_timeout");
        // WAL mode is a property of the file, but synchronous and busy_timeout belong to a
        // connection and have to be set on each one. A synchronous value of 1 is NORMAL; the
        // timeout is in milliseconds.
        if (!r || !s || !b || r->rows[0][0].AsText() != "wal" || s->rows[0][0].AsInt() != 1 ||
            b->rows[0][0].AsInt() != 60000) {
          ++failures;
        }
        Widget w;
        w.Name = "concurrent";
        if (!Add(w)) ++failures;  // writers wait for each other instead of failing
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 6 threads with 50 inserts each.
  EXPECT_EQ(*QueryCount("SELECT count(*) AS total FROM widget"), 300);
}

TEST_F(MapperTest, SchemaSyncAddsMissingColumnsWithDefaultsAndNeverDrops) {
  // An old "widget" table: fewer columns, one the program no longer declares, two rows.
  CloseDatabase();
  const std::string path = home_.path() + "/old.sqlite";
  // OpenDatabase opens the file without creating the widget table, so the old form can be made by
  // hand; OpenDatabaseAt further down runs the sync.
  ASSERT_TRUE(OpenDatabase(path, DropChanges).ok());
  ASSERT_TRUE(ExecScript("CREATE TABLE widget (id integer NOT NULL PRIMARY KEY AUTOINCREMENT, "
                         "name varchar(128) NOT NULL DEFAULT '', legacy integer NOT NULL DEFAULT 9);"
                         "INSERT INTO widget (name) VALUES ('a'), ('b');")
                  .ok());
  CloseDatabase();
  ASSERT_TRUE(OpenDatabaseAt(path, qvx::store::DropChanges).ok());
  auto rows = List<Widget>({});
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_TRUE(rows->front().Enabled);  // the declared default fills existing rows
  EXPECT_EQ(rows->front().Notes, "");
  EXPECT_EQ(*QueryCount("SELECT count(*) AS total FROM pragma_table_info('widget') WHERE name = 'legacy'"), 1);
  EXPECT_EQ(*QueryCount("SELECT count(*) AS total FROM sqlite_master WHERE name = 'idx_widget_status_name'"), 1);
  Widget w;  // and new rows still insert
  // The struct has no legacy field, so the insert leaves that column out and SQLite fills in its
  // default of 9.
  ASSERT_TRUE(Add(w).ok());
}

}  // namespace
}  // namespace qvx::store
