#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "db/database.hpp"
#include "temp_dir.hpp"

namespace qb::testing {

// A fresh database file in its own directory, with small helpers for the statements tests check by hand.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_database(dir_ / "qb.db", 16);
    ASSERT_TRUE(opened) << opened.error().report();
    db_.emplace(std::move(*opened));
  }

  void exec(const std::string& sql) {
    auto lease = db_->lease();
    ASSERT_TRUE(lease);
    auto status = (*lease)->execute(sql);
    ASSERT_TRUE(status) << status.error().report() << "\n" << sql;
  }

  // The first column of the first row, as an integer.
  std::int64_t scalar(const std::string& sql) {
    auto lease = db_->lease();
    EXPECT_TRUE(lease);
    auto stmt = (*lease)->prepare(sql);
    EXPECT_TRUE(stmt) << sql;
    EXPECT_TRUE(*stmt->step()) << sql;
    return stmt->column_int64(0);
  }

  // The first column of the first row, as text.
  std::string text(const std::string& sql) {
    auto lease = db_->lease();
    EXPECT_TRUE(lease);
    auto stmt = (*lease)->prepare(sql);
    EXPECT_TRUE(stmt && *stmt->step()) << sql;
    return std::string(stmt->column_text(0));
  }

  TempDir dir_;
  std::optional<Database> db_;
};

}  // namespace qb::testing
