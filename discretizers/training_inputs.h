#pragma once
// The checks every discretizer family runs on its Train arguments (label columns, class
// counts, feature rows, weights), and the weights each family trains with. Each family calls
// them in its own order with its own messages. The families' weight rules differ on purpose:
// the univariate ones read a weight per training sample they use, so a longer weight row is
// allowed; the categorical and pair ones require one weight per column of X.
// Every failure is a std::invalid_argument.

#include <armadillo>

#include <cstddef>
#include <vector>

// y must have one column per column of X.
void requireLabelColumns(const arma::Mat<float>& X, arma::uword labelColumns);
void requireLabelColumns(arma::uword columnsOfX, arma::uword labelColumns);

// One class count per output (row of y).
void requireClassCountPerOutput(const arma::Mat<unsigned long>& y,
                                const std::vector<unsigned long>& numClasses);

// Every class count at least 2.
void requireTwoClassesPerOutput(const std::vector<unsigned long>& numClasses);

// Class labels index per-class vectors of their output's length, so every label must lie
// below its output's class count (requireClassCountPerOutput is the caller's earlier check).
void requireLabelsBelowClassCounts(const arma::Mat<unsigned long>& y,
                                   const std::vector<unsigned long>& numClasses);

// Every entry of `rows` below X.n_rows; `message` names the family's complaint.
void requireRowsOf(const arma::Mat<float>& X, const arma::Col<unsigned long long>& rows,
                   const char* message);

// One weight per column of X: 1 each when `sample_weight` is empty, else `sample_weight`
// itself, which must then have X.n_cols entries (`lengthMessage` otherwise).
arma::Row<float> weightPerColumn(const arma::Mat<float>& X, const arma::Row<float>& sample_weight,
                                 const char* lengthMessage);

// The univariate training's weights: one per entry of `order`, 1 for every sample when
// `sample_weight` is empty; an entry at or beyond a non-empty `sample_weight` is refused.
arma::Row<float> gatherTrainingWeights(const arma::Col<unsigned long long>& order,
                                        const arma::Row<float>& sample_weight);
