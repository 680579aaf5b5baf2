// Private to package db: LOAD DATA LOCAL INFILE fed from memory. Once a
// client allows local files, a server may ask for any file in answer to any
// statement; every connection therefore refuses such requests
// (RefuseLocalInfile, at connect), and only LoadFromMemory, for the
// duration of its own statement, answers one, with its bytes and never a
// file.
#pragma once

#include <mysql.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/db/mysql_conn.h"

namespace db::internal {

void RefuseLocalInfile(MYSQL* m);

// Runs sql, a LOAD DATA LOCAL INFILE statement, with data as the file's
// content. *affected: the rows stored; *warnings: the server's warning
// count (a row it changed or skipped).
utils::Error LoadFromMemory(MYSQL* m, const std::string& sql, std::string_view data,
                            uint64_t* affected, unsigned* warnings);

}  // namespace db::internal
