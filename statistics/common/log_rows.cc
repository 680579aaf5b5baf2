/*
 * Maps database cells to typed rows by fixed position, following each statement's select list. The
 * ParseCells overloads check the cell count before they index, whereas the ParseNumbers overloads
 * index unchecked, so a row must pass ParseCells first. Neither resets number fields it skips, so
 * each row needs a fresh struct.
 */
#include "statistics/common/log_rows.h"

#include <stdexcept>
#include <string>

#include "utils/util.h"

namespace statistics::common {

namespace {

// The per-user driver's check: the cells against its select list.
void checkCells(const db::Row& row, size_t n) {
  if (row.size() < n)
    throw std::runtime_error("result row has " + std::to_string(row.size()) + " cells, want " +
                             std::to_string(n));
}

// The overview's check, naming the table.
void checkCells(const db::Row& row, size_t n, const char* table) {
  if (row.size() < n) throw std::runtime_error(std::string(table) + " row has too few cells");
}

// The enum has a fixed 64-bit base, so a code outside its enumerators survives the cast and simply
// matches no comparison. A cell that reads as 0 ends up the same way.
Operation operation(const std::string& cell, std::source_location where) {
  return static_cast<Operation>(utils::Atoi(cell, where));
}

}  // namespace

bool ParseCells(const db::Row& r, LogTaskHourRow* out) {
  checkCells(r, 17);
  // RowOwner wants root user, project, user, but this select list starts with the user and has the
  // root user at 13 and 14, hence the shuffled indexes.
  out->owner = {r[13], r[14], r[2], r[3], r[0], r[1]};
  out->startAt = r[15];
  out->finishAt = r[16];
  return true;
}

bool ParseCells(const db::Row& r, LogFileRow* out) {
  checkCells(r, 10);
  out->owner = {r[7], r[8], r[2], r[3], r[0], r[1]};
  return true;
}

bool ParseCells(const db::Row& r, LogPackageRow* out) {
  checkCells(r, 7);
  // This select list already has RowOwner's order, unlike the other per-user statements.
  out->owner = {r[0], r[1], r[2], r[3], r[4], r[5]};
  return true;
}

bool ParseCells(const db::Row& r, LogTaskRow* out) {
  checkCells(r, 8);
  out->owner = {r[6], r[7], r[2], r[3], r[0], r[1]};
  return true;
}

bool ParseCells(const db::Row& r, UserRow* out) {
  checkCells(r, 4, "user");
  *out = {r[0], r[1], r[2], r[3]};
  return true;
}

bool ParseCells(const db::Row& r, LogOpRow* out) {
  checkCells(r, 3, "log_op");
  *out = {r[0], r[2]};
  // Cell 1, the action, is skipped; a row lacking either id is rejected here.
  return !out->operatorId.empty() && !out->companyId.empty();
}

bool ParseCells(const db::Row& r, CompanyTaskHourRow* out) {
  checkCells(r, 4, "log_task_hour");
  // May be empty when the join found no project; the row is still accepted.
  out->companyId = r[3];
  return true;
}

bool ParseCells(const db::Row& r, CompanyFileRow* out) {
  checkCells(r, 4, "log_file");
  out->companyId = r[3];
  return true;
}

void ParseNumbers(const db::Row& r, LogTaskHourRow* out, std::source_location where) {
  out->operation = operation(r[4], where);
  // Any other operation leaves the four numbers untouched.
  if (out->operation != Operation::kUp && out->operation != Operation::kDown) return;
  out->maxBitrate = utils::Atoi64(r[6], where);
  out->minBitrate = utils::Atoi64(r[7], where);
  out->traffic = utils::Atoi64(r[10], where);
  if (out->operation == Operation::kUp) out->size = utils::Atoi64(r[12], where);
}

void ParseNumbers(const db::Row& r, LogFileRow* out, std::source_location where) {
  out->operation = operation(r[4], where);
  if (out->operation == Operation::kUp) out->size = utils::Atoi64(r[6], where);
  // At most one of the two sizes is read, so a kDown row sets neither.
  if (out->operation == Operation::kRemove) out->finishSize = utils::Atoi64(r[9], where);
}

void ParseNumbers(const db::Row& r, LogPackageRow* out, std::source_location where) {
  out->operation = operation(r[6], where);
}

void ParseNumbers(const db::Row& r, LogTaskRow* out, std::source_location where) {
  out->operation = operation(r[4], where);
}

void ParseNumbers(const db::Row& r, CompanyTaskHourRow* out, std::source_location where) {
  out->size = utils::Atoi64(r[0], where);
  out->operation = operation(r[1], where);
  out->traffic = utils::Atoi64(r[2], where);
}

void ParseNumbers(const db::Row& r, CompanyFileRow* out, std::source_location where) {
  out->operation = operation(r[1], where);
  out->finishSize = utils::Atoi64(r[2], where);
}

}  // namespace statistics::common
