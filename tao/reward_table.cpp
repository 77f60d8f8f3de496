/*
 * Builds reward tables row by row into one flat block and compares tables and rows entry by entry,
 * a NaN reward never equal to anything.
 */
#include "tao/reward_table.h"

#include <stdexcept>

namespace tao {
namespace {

// Shared by both row and table comparisons, so a row compares alike against a vector or another
// table's row.
template <class Row>
bool rowEquals(RewardRow row, const Row& other) {
  if (row.size() != other.size()) return false;
  for (size_t child = 0; child < row.size(); ++child) {
    if (!(row[child] == other[child])) return false;
  }
  return true;
}

}  // namespace

bool RewardRow::operator==(const std::vector<double>& rewards) const {
  return rowEquals(*this, rewards);
}

RewardTable::RewardTable(std::initializer_list<std::initializer_list<double>> rows) {
  for (const std::initializer_list<double> row : rows) addRow(std::vector<double>(row));
}

RewardTable::RewardTable(const std::vector<std::vector<double>>& rows) {
  for (const std::vector<double>& row : rows) addRow(row);
}

void RewardTable::addRow(const std::vector<double>& row) {
  // The first row fixes the length even when empty, after which only empty rows are accepted.
  if (rowCount == 0) {
    rowLength = row.size();
  } else if (row.size() != rowLength) {
    throw std::invalid_argument("tao::RewardTable: every care sample needs one reward per child");
  }
  values.insert(values.end(), row.begin(), row.end());
  ++rowCount;
}

bool RewardTable::operator==(const RewardTable& other) const {
  // Differing row lengths are caught by rowEquals' size check on each row.
  if (rowCount != other.rowCount) return false;
  for (size_t i = 0; i < rowCount; ++i) {
    if (!rowEquals((*this)[i], other[i])) return false;
  }
  return true;
}

bool RewardTable::operator==(const std::vector<std::vector<double>>& rows) const {
  if (rowCount != rows.size()) return false;
  for (size_t i = 0; i < rowCount; ++i) {
    if (!rowEquals((*this)[i], rows[i])) return false;
  }
  return true;
}

}  // namespace tao
