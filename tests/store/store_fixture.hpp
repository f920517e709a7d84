#pragma once
// A database under a private temporary HOME. Every test gets its own folder, so tests run in
// parallel safely.
#include <gtest/gtest.h>
#include <string>

#include "base/config.hpp"
#include "store/database.hpp"
#include "store/db.hpp"
#include "support/temp_home.hpp"

namespace qvx::store::testing {

// The shared temporary HOME, with the per-user folders set up as start-up does; the
// database is closed before the folder goes.
class TempHome {
 public:
  TempHome() { home_.SetUpUserFolders(); }
  ~TempHome() { CloseDatabase(); }
  const std::string& path() const { return home_.path(); }

 private:
  test::TempHome home_;
};

// A fresh database under a temporary HOME with every registered table.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = OpenDatabaseAt(home_.path() + "/test.sqlite", qvx::store::DropChanges);
    ASSERT_TRUE(s.ok()) << s.error().message;
  }
  TempHome home_;
};

}  // namespace qvx::store::testing
