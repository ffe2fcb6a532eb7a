// Test support for the PostgreSQL backend: a plain libpq session on the test server (from
// OMBRIX_TEST_POSTGRES) for preparing tables and looking at what a keystore stored.
#pragma once

#include <libpq-fe.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "backing_store/postgres_support.h"

namespace ombrix_test {

class PgSession {
 public:
  explicit PgSession(const std::string& connection_string)
      : connection_(PQconnectdb(connection_string.c_str())) {
    if (PQstatus(connection_.get()) != CONNECTION_OK) {
      throw std::runtime_error("test cannot reach PostgreSQL: " +
                               std::string(PQerrorMessage(connection_.get())));
    }
    PQsetNoticeProcessor(
        connection_.get(), [](void*, const char*) {}, nullptr);
  }

  // Runs `sql` (any number of statements) and returns the rows of the last one as text.
  std::vector<std::vector<std::string>> Run(const std::string& sql) {
    ombrix_encrypted_index::internal::backing_store::PgResult result(
        PQexec(connection_.get(), sql.c_str()));
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      throw std::runtime_error("test statement failed: " + sql + ": " +
                               PQerrorMessage(connection_.get()));
    }
    std::vector<std::vector<std::string>> rows(PQntuples(result.get()));
    for (int r = 0; r < PQntuples(result.get()); ++r) {
      for (int c = 0; c < PQnfields(result.get()); ++c)
        rows[r].push_back(PQgetvalue(result.get(), r, c));
    }
    return rows;
  }

  // The single value of a one-row, one-column query.
  std::string Value(const std::string& sql) { return Run(sql).at(0).at(0); }

 private:
  ombrix_encrypted_index::internal::backing_store::PgConnection connection_;
};

}  // namespace ombrix_test
