#pragma once
// The many walks of one care set, sped up: a node whose router is a trained univariate
// threshold router is read once into a flat step (its X row, its thresholds, its tables), so
// a step compares one X value instead of gathering routing values into a vector and routing
// them through the virtual interface. Any other node, and any walk that would fail, is left
// to the tree's own walk, so every walk ends at the same leaf, or fails with the same error,
// as FlexformTaoAdapter::walkToLeaf.
//
// Valid while the tree's nodes, their routers and X stay as they were when it was made; a
// node is read the first time a walk meets it.

#include "discretizers/univariate_discretizer.h"
#include "tao/adapter.h"

#include <cstddef>
#include <vector>

namespace tao {

class ThresholdWalker {
 public:
  explicit ThresholdWalker(const FlexformTaoAdapter& adapter);

  // The leaf that sample `column` reaches from `node`; `routingValues` is the scratch of the
  // tree's own walk.
  unsigned long walkToLeaf(unsigned long node, unsigned long long column,
                           std::vector<float>& routingValues);

 private:
  struct Step {
    enum class Kind { Leaf, Threshold, TreeWalk };
    explicit Step(Kind kind) : kind(kind) {}
    Kind kind;
    size_t row = 0;
    ThresholdRouter router{noThresholds, 0};
    const std::vector<size_t>* binToPartition = nullptr;
    const std::vector<size_t>* children = nullptr;
  };
  static const std::vector<double> noThresholds;

  const Step& stepOf(size_t node);
  Step readStep(size_t node) const;

  const FlexformTaoAdapter& adapter;
  const FlexformTree& tree;
  const arma::Mat<float>& X;
  // Per node, its position in `steps`, or noStep before a walk has met it.
  std::vector<size_t> stepIndex;
  std::vector<Step> steps;
  static constexpr size_t noStep = static_cast<size_t>(-1);
};

}  // namespace tao
