#include "utils/db/mysql_conn.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <variant>
#include <vector>

#include "utils/db/local_infile.h"

namespace db::internal {

namespace {

utils::Error MakeFailure(unsigned errnum, const char* sqlstate, const char* message) {
  std::string text = "Error " + std::to_string(errnum);
  if (sqlstate && *sqlstate && std::strcmp(sqlstate, "00000") != 0) {
    text += " (";
    text += sqlstate;
    text += ")";
  }
  text += ": ";
  text += message ? message : "";
  return utils::Error(std::move(text), errnum);
}

// Size of a column's first buffer: its display width, within limits; longer
// values grow the buffer on the row that needs it.
size_t InitialBufferSize(const MYSQL_FIELD& f) {
  constexpr size_t kMin = 32, kMax = 4096;
  return std::clamp<size_t>(static_cast<size_t>(f.length) + 1, kMin, kMax);
}

// Writes v as exactly `width` decimal digits (zero-padded) and returns the end.
char* Digits(char* p, unsigned long v, int width) {
  for (int i = width - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
  return p + width;
}

// The text of a date, time or date-time value bound as MYSQL_TIME, with
// `decimals` digits of the fraction of a second (0: none). The form follows
// the column's type: the server sends a date-time whose time of day is
// midnight without its time part, and the client then marks it as a date.
std::string TimeText(const MYSQL_TIME& t, enum_field_types type, unsigned decimals) {
  char buf[64];
  char* p = buf;
  const bool date_only = type == MYSQL_TYPE_DATE || type == MYSQL_TYPE_NEWDATE;
  if (type == MYSQL_TYPE_TIME) {
    // The client may already have folded the days into the hours.
    unsigned hours = t.hour >= 24 || t.day == 0 ? t.hour : t.hour + t.day * 24;
    int n = std::snprintf(buf, sizeof buf, "%s%02u:%02u:%02u", t.neg ? "-" : "", hours, t.minute,
                          t.second);
    p += n > 0 ? n : 0;
  } else {
    p = Digits(p, t.year, 4);
    *p++ = '-';
    p = Digits(p, t.month, 2);
    *p++ = '-';
    p = Digits(p, t.day, 2);
    if (!date_only) {
      *p++ = ' ';
      p = Digits(p, t.hour, 2);
      *p++ = ':';
      p = Digits(p, t.minute, 2);
      *p++ = ':';
      p = Digits(p, t.second, 2);
    }
  }
  if (decimals > 0 && decimals <= 6 && !date_only) {
    char frac[6];
    Digits(frac, t.second_part % 1000000, 6);
    *p++ = '.';
    std::memcpy(p, frac, decimals);
    p += decimals;
  }
  return std::string(buf, static_cast<size_t>(p - buf));
}

bool IsTemporal(enum_field_types t) {
  return t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_TIMESTAMP ||
         t == MYSQL_TYPE_TIME || t == MYSQL_TYPE_NEWDATE;
}

// Integer columns that read the same whether written here or by the server
// (zero-filled ones and YEAR keep their padding only as text).
bool IsInteger(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
      return (f.flags & ZEROFILL_FLAG) == 0;
    default:
      return false;
  }
}

}  // namespace

utils::Error ConnFailure(MYSQL* m) {
  return MakeFailure(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
}

utils::Error StmtFailure(MYSQL_STMT* s) {
  return MakeFailure(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s));
}

utils::Error Connect(const Dsn& dsn, MysqlPtr* out, int statement_seconds) {
  MysqlPtr m(mysql_init(nullptr));
  if (!m) return utils::Error("mysql: out of memory", 2008);
  mysql_optionsv(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  unsigned protocol = dsn.socket.empty() ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
  mysql_optionsv(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
  // A connection lost is never silently re-made: the pool decides what a
  // lost connection means for the statement on it.
  my_bool reconnect = 0;
  mysql_optionsv(m.get(), MYSQL_OPT_RECONNECT, &reconnect);
  // Rows may be loaded from memory (local_infile.h); no file is ever sent.
  unsigned local_infile = 1;
  mysql_optionsv(m.get(), MYSQL_OPT_LOCAL_INFILE, &local_infile);
  RefuseLocalInfile(m.get());
  auto set_timeout = [&](mysql_option opt, int seconds) {
    if (seconds <= 0) return;
    unsigned v = static_cast<unsigned>(seconds);
    mysql_optionsv(m.get(), opt, &v);
  };
  set_timeout(MYSQL_OPT_CONNECT_TIMEOUT, dsn.connect_timeout);
  set_timeout(MYSQL_OPT_READ_TIMEOUT, dsn.read_timeout);
  set_timeout(MYSQL_OPT_WRITE_TIMEOUT, dsn.write_timeout);
  if (dsn.tls != TlsMode::kOff) {
    my_bool on = 1;
    my_bool verify = dsn.tls == TlsMode::kVerify;
    mysql_optionsv(m.get(), MYSQL_OPT_SSL_ENFORCE, &on);
    mysql_optionsv(m.get(), MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    if (!dsn.tls_ca.empty()) mysql_optionsv(m.get(), MYSQL_OPT_SSL_CA, dsn.tls_ca.c_str());
  }
  const char* host = dsn.socket.empty() ? dsn.host.c_str() : nullptr;
  const char* socket = dsn.socket.empty() ? nullptr : dsn.socket.c_str();
  const char* dbname = dsn.dbname.empty() ? nullptr : dsn.dbname.c_str();
  if (!mysql_real_connect(m.get(), host, dsn.user.c_str(), dsn.password.c_str(), dbname,
                          dsn.socket.empty() ? dsn.port : 0, socket, 0)) {
    return ConnFailure(m.get());
  }
  std::string session = "SET time_zone = '+00:00'";
  if (statement_seconds > 0) {
    session += ", SESSION max_statement_time = " + std::to_string(statement_seconds);
  }
  if (mysql_real_query(m.get(), session.data(), session.size())) return ConnFailure(m.get());
  *out = std::move(m);
  return {};
}

utils::Error Prepare(MYSQL* m, const std::string& sql, StmtPtr* out) {
  StmtPtr s(mysql_stmt_init(m));
  if (!s) return ConnFailure(m);
  if (mysql_stmt_prepare(s.get(), sql.data(), sql.size())) return StmtFailure(s.get());
  *out = std::move(s);
  return {};
}

utils::Error PrepareCached(Connection& c, const std::string& sql, MYSQL_STMT** out) {
  auto& list = c.statements;
  for (size_t i = list.size(); i-- > 0;) {
    if (list[i].first != sql) continue;
    if (i + 1 != list.size()) std::rotate(list.begin() + i, list.begin() + i + 1, list.end());
    *out = list.back().second.get();
    return {};
  }
  StmtPtr s;
  if (utils::Error f = Prepare(c.mysql.get(), sql, &s); !f.ok()) return f;
  if (list.size() >= kMaxCachedStatements) list.erase(list.begin());
  list.emplace_back(sql, std::move(s));
  *out = list.back().second.get();
  return {};
}

void ForgetStatement(Connection& c, const std::string& sql) {
  auto& list = c.statements;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->first == sql) {
      list.erase(it);
      return;
    }
  }
}

utils::Error Execute(MYSQL_STMT* s, const Args& args) { return ExecuteRows(s, {&args, 1}); }

utils::Error ExecuteRows(MYSQL_STMT* s, std::span<const Args> rows) {
  size_t total = 0;
  for (const Args& args : rows) total += args.size();
  unsigned long expected = mysql_stmt_param_count(s);
  if (expected != total) {
    return utils::Error("sql: expected " + std::to_string(expected) + " arguments, got " +
                        std::to_string(total));
  }
  std::vector<MYSQL_BIND> binds(total);
  std::vector<unsigned long> lengths(total);
  size_t i = 0;
  for (const Args& args : rows) {
    for (const Arg& arg : args) {
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      if (const auto* text = std::get_if<std::string>(&arg)) {
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(text->data());
        b.buffer_length = lengths[i] = text->size();
        b.length = &lengths[i];
      } else {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<int64_t*>(&std::get<int64_t>(arg));
      }
      ++i;
    }
  }
  if (total > 0 && mysql_stmt_bind_param(s, binds.data())) return StmtFailure(s);
  if (mysql_stmt_execute(s)) return StmtFailure(s);
  return {};
}

utils::Error ResultReader::Start(MYSQL_STMT* s) {
  stmt_ = s;
  cols_.clear();
  binds_.clear();
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> meta(mysql_stmt_result_metadata(s),
                                                                &mysql_free_result);
  if (!meta) return mysql_stmt_errno(s) ? StmtFailure(s) : utils::Error();
  const unsigned n = mysql_num_fields(meta.get());
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());

  // Integers are read as such and written out here, dates as MYSQL_TIME; all
  // other values arrive as text in a buffer that grows when a value is longer.
  cols_.resize(n);
  binds_.resize(n);
  for (unsigned i = 0; i < n; ++i) {
    Column& c = cols_[i];
    MYSQL_BIND& b = binds_[i];
    std::memset(&b, 0, sizeof b);
    c.kind = IsTemporal(fields[i].type) ? Kind::kTime
             : IsInteger(fields[i])     ? Kind::kInteger
                                        : Kind::kText;
    c.decimals = fields[i].decimals;
    c.type = fields[i].type;
    switch (c.kind) {
      case Kind::kTime:
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &c.time;
        b.buffer_length = sizeof c.time;
        break;
      case Kind::kInteger:
        c.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &c.integer;
        b.is_unsigned = c.is_unsigned;
        break;
      case Kind::kText:
        c.buf.resize(InitialBufferSize(fields[i]));
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = c.buf.data();
        b.buffer_length = c.buf.size();
        break;
    }
    b.length = &c.length;
    b.is_null = &c.is_null;
    b.error = &c.error;
  }
  if (mysql_stmt_bind_result(s, binds_.data())) return StmtFailure(s);
  return {};
}

ResultReader::Step ResultReader::Read(Row* row, utils::Error* failure) {
  if (cols_.empty()) return Step::kEnd;
  int rc = mysql_stmt_fetch(stmt_);
  if (rc == MYSQL_NO_DATA) return Step::kEnd;
  if (rc == 1) {
    *failure = StmtFailure(stmt_);
    return Step::kEnd;
  }
  const size_t n = cols_.size();
  // Cells are assigned in place, so a row read into the same Row reuses its
  // buffers.
  row->resize(n);
  bool rebind = false;
  for (unsigned i = 0; i < n; ++i) {
    Column& c = cols_[i];
    std::string& cell = (*row)[i];
    if (c.is_null) {
      cell.clear();
    } else if (c.kind == Kind::kInteger) {
      char digits[24];
      auto r = c.is_unsigned ? std::to_chars(digits, digits + sizeof digits,
                                             static_cast<unsigned long long>(c.integer))
                             : std::to_chars(digits, digits + sizeof digits, c.integer);
      cell.assign(digits, r.ptr);
    } else if (c.kind == Kind::kTime) {
      cell = TimeText(c.time, c.type, c.decimals);
    } else if (c.length <= c.buf.size()) {
      cell.assign(c.buf.data(), c.length);
    } else {
      // Truncated: grow the buffer and read the whole value again.
      c.buf.resize(c.length);
      MYSQL_BIND& b = binds_[i];
      b.buffer = c.buf.data();
      b.buffer_length = c.buf.size();
      rebind = true;
      // A cell that cannot be read again fails the row and the query, as a
      // failed fetch does: an empty cell would pass for a stored value.
      if (mysql_stmt_fetch_column(stmt_, &b, i, 0)) {
        *failure = StmtFailure(stmt_);
        return Step::kEnd;
      }
      cell.assign(c.buf.data(), std::min<size_t>(c.length, c.buf.size()));
    }
  }
  if (rebind && mysql_stmt_bind_result(stmt_, binds_.data())) {
    *failure = StmtFailure(stmt_);
    return Step::kLastRow;
  }
  return Step::kRow;
}

utils::Error Discard(MYSQL_STMT* s) {
  if (mysql_stmt_field_count(s) == 0) return {};
  if (mysql_stmt_store_result(s)) return StmtFailure(s);
  mysql_stmt_free_result(s);
  return {};
}

}  // namespace db::internal
