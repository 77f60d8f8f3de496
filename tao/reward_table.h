#pragma once
// The rewards of a care set: per care sample, the reward of sending it to each child of the
// node.
//
// Invariant: every row is as long as every other (one entry per child), and the rows lie one
// after another in a single block, so that a score's pass over the care samples reads them in
// order and a node visit allocates them once rather than once per care sample.

#include <cstddef>
#include <initializer_list>
#include <vector>

namespace tao {

// One care sample's rewards, a view into its table.
class RewardRow {
 public:
  RewardRow(const double* values, size_t length) : values(values), length(length) {}
  explicit RewardRow(const std::vector<double>& rewards)
      : RewardRow(rewards.data(), rewards.size()) {}

  size_t size() const { return length; }
  double operator[](size_t child) const { return values[child]; }
  // Entry by entry; a NaN reward compares unequal, as in a vector.
  bool operator==(const std::vector<double>& rewards) const;

 private:
  const double* values;
  size_t length;
};

class RewardTable {
 public:
  RewardTable() = default;
  // Rows given one by one, as a hand-made care set does; they must all be as long.
  RewardTable(std::initializer_list<std::initializer_list<double>> rows);
  RewardTable(const std::vector<std::vector<double>>& rows);  // NOLINT: converts like the rows

  size_t size() const { return rowCount; }
  bool empty() const { return rowCount == 0; }
  // The length of every row (0 while the table is empty).
  size_t childCount() const { return rowLength; }
  RewardRow operator[](size_t i) const { return {values.data() + i * rowLength, rowLength}; }

  // Adds a row; the first fixes the length of all (std::invalid_argument for another length).
  void addRow(const std::vector<double>& row);
  // Makes room for `rows` rows of `childCount` rewards, so that adding them allocates once.
  void reserveRows(size_t rows, size_t childCount) { values.reserve(rows * childCount); }
  // Gives back the room reserved beyond the rows added.
  void releaseSpareRoom() {
    if (values.capacity() > values.size()) values.shrink_to_fit();
  }

  // Row by row.
  bool operator==(const RewardTable& other) const;
  bool operator!=(const RewardTable& other) const { return !(*this == other); }
  bool operator==(const std::vector<std::vector<double>>& rows) const;

 private:
  size_t rowCount = 0;
  size_t rowLength = 0;
  std::vector<double> values;
};

}  // namespace tao
