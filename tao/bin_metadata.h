#pragma once
// The refresh of a node's per-bin metadata after a router commit, shared by both adapters:
// per router bin, the number and the summed weight of the node's samples, plus the task's
// own per-bin tables. The tables are indexed by router bin, not by child.

#include "tao/flexform_model.h"

#include <armadillo>

#include <stdexcept>
#include <string>
#include <vector>

namespace tao {

// `resetTables(nBins)` sizes the task's tables once the counts and weights are zeroed;
// `addSample(bin, column, weight)` adds one sample to them. Nothing is rolled back when a
// sample fails: the tables keep what was accumulated before it.
template <typename ResetTables, typename AddSample>
void refreshBinMetadata(ShapeFunctionNode& node, const std::vector<unsigned long long>& samples,
                        const arma::Mat<float>& X, const arma::Row<float>& sampleWeights,
                        const std::string& adapterName, ResetTables resetTables,
                        AddSample addSample) {
  if (!node.innerDiscretizer) {
    throw std::runtime_error(adapterName + ": accepted router has no discretizer");
  }
  arma::Row<unsigned long> bins;
  node.innerDiscretizer->transform(X, bins);
  const size_t nBins = node.binToPartition.size();
  node.binSampleCounts.assign(nBins, 0);
  node.binWeights.assign(nBins, 0.0);
  resetTables(nBins);
  for (const unsigned long long sample : samples) {
    const size_t bin = bins(sample);
    if (bin >= nBins) {
      throw std::runtime_error(adapterName + ": accepted router bin out of range");
    }
    node.binSampleCounts[bin] += 1;
    const double weight = sampleWeights(sample);
    node.binWeights[bin] += weight;
    addSample(bin, sample, weight);
  }
}

}  // namespace tao
