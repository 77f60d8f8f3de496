#pragma once
// The engine's one door to a fitted tree, its data and the rules of its task.
//
// `TaoAdapter` is the abstract interface the sweeps and the node visits work through;
// `FlexformTaoAdapter` implements what classification and regression trees share (tree and
// data access, the descent of one sample to a leaf); the concrete adapters add rewards,
// care sets and statistics. `NodeCareSet` is the training and scoring data of one node.
//
// A care set is made in two steps: the walks (`walkCareSamples`: every sample of the node down
// each child, giving the care samples, their rewards and weights) and the columns
// (`makeCareColumns`), so that a caller may release between them what only the walks read.
// Care-set invariants: `samples`, `rewards` and `weights` have one entry per care sample and
// every `rewards` entry one value per child; `careX`, `careY` and `careW` have one column or
// entry per (care sample, acceptable child) pair, grouped by care sample in the order of
// `samples` and by ascending child within a sample; every `careY` entry and `dummyChild` are
// child positions. `firstCareColumn` gives each care sample the `careX` column of its first
// acceptable child, or `noCareColumn` when it has none (only non-finite rewards do that); it
// stays empty when `oneColumnPerCareSample` is set (care sample i has exactly column i, as with
// two children and finite rewards), and a care set put together without either has its care
// samples routed through their X columns.
// An empty care set has numFeatures x 0 `careX` and `dummyChild` 0.
// The adapters own nothing: the tree, X, the labels or targets and the weights must outlive
// them. One adapter serves one thread: its const methods write scratch of its own (the walks'
// step table, the classification adapter's cache of leaf predictions).

#include "discretizers/discretizer.h"
#include "tao/flexform_model.h"
#include "tao/reward_table.h"

#include <armadillo>

#include <cstddef>
#include <vector>

namespace tao {

// Which children of a care sample become its care columns.
enum class AcceptanceRule {
  // max - reward <= tolerance: the children tied, within the tolerance, with the best.
  NearBest,
  // reward - min > tolerance: every child but those tied, within the tolerance, with the worst.
  AboveWorst,
};

// The walks' half of a care set: the care samples in sample order, the reward of each child
// for each of them, their weights, and the rule that picks their care columns.
struct CareSamples {
  std::vector<unsigned long long> samples;
  RewardTable rewards;
  std::vector<double> weights;
  AcceptanceRule rule = AcceptanceRule::NearBest;
};

struct NodeCareSet {
  std::vector<unsigned long long> samples;
  RewardTable rewards;
  std::vector<double> weights;
  arma::Mat<float> careX;
  arma::Row<unsigned long> careY;
  arma::Row<float> careW;
  size_t dummyChild = 0;
  std::vector<size_t> firstCareColumn;
  bool oneColumnPerCareSample = false;

  static constexpr size_t noCareColumn = static_cast<size_t>(-1);
  // The careX column that routes like care sample i, or noCareColumn.
  size_t careColumnOf(size_t i) const {
    if (oneColumnPerCareSample) return i < samples.size() ? i : noCareColumn;
    return i < firstCareColumn.size() ? firstCareColumn[i] : noCareColumn;
  }
};

// Where the samples stand in a tree whose node samples are current: every node's list and,
// per X column, the leaf whose list holds it. A walk from a node whose list holds a sample
// ends at that sample's leaf, so it need not be taken.
struct SampleLeaves {
  const std::vector<std::vector<unsigned long long>>& nodeSamples;
  const std::vector<size_t>& leafOfSample;
};

class TaoAdapter {
 public:
  virtual ~TaoAdapter() = default;

  virtual std::vector<ShapeFunctionNode>& nodes() = 0;
  virtual std::vector<std::vector<size_t>>& childIndices() = 0;
  virtual size_t rootIndex() const = 0;
  virtual const arma::Mat<float>& X() const = 0;
  virtual size_t numFeatures() const = 0;
  virtual const arma::Row<float>& sampleWeights() const = 0;
  virtual LearningCriterion criterion() const = 0;
  // The criterion the node's candidate routers are trained with.
  virtual LearningCriterion routerCriterion() const = 0;
  virtual const InnerParams& innerParams() const = 0;
  // The walks of a care set: `samples` reach the node; `children` are its children's node
  // indices in partition order (at least one). Where `known` is given, the walk down the child
  // whose list holds a sample may be read from it instead (an adapter that cannot use it walks
  // every child); the lists must stay as they are until the walks return.
  virtual CareSamples walkCareSamples(const std::vector<unsigned long long>& samples,
                                      const std::vector<unsigned long>& children,
                                      const SampleLeaves* known) const = 0;
  // The columns of a care set from its walks.
  virtual NodeCareSet makeCareColumns(CareSamples walked) const = 0;
  // Both steps at once.
  NodeCareSet buildCareSet(const std::vector<unsigned long long>& samples,
                           const std::vector<unsigned long>& children,
                           const SampleLeaves* known = nullptr) const {
    return makeCareColumns(walkCareSamples(samples, children, known));
  }
  // `nodeSamples` holds, for every node, the X columns that reach it.
  virtual void recomputeLeafStats(
      const std::vector<std::vector<unsigned long long>>& nodeSamples) = 0;
  // Rebuilds the per-bin tables of a node that has just received a router; `samples` reach it.
  virtual void refreshNodeBinMetadata(ShapeFunctionNode& node,
                                      const std::vector<unsigned long long>& samples) = 0;

  // A faster form of recomputeLeafStats, for callers that know more; it falls back on the
  // plain form.

  // The same as recomputeLeafStats for a tree whose statistics outside `subtreeNodes` (a node
  // and everything below it) already agree with `nodeSamples`; an adapter that cannot tell the
  // nodes apart recomputes them all.
  virtual void recomputeSubtreeLeafStats(
      const std::vector<std::vector<unsigned long long>>& nodeSamples,
      const std::vector<size_t>& subtreeNodes) {
    static_cast<void>(subtreeNodes);
    recomputeLeafStats(nodeSamples);
  }
};

class FlexformTaoAdapter : public TaoAdapter {
 public:
  std::vector<ShapeFunctionNode>& nodes() override;
  std::vector<std::vector<size_t>>& childIndices() override;
  size_t rootIndex() const override;
  const arma::Mat<float>& X() const override;
  size_t numFeatures() const override;
  const arma::Row<float>& sampleWeights() const override;
  LearningCriterion criterion() const override;
  const InnerParams& innerParams() const override;

  const FlexformTree& flexformTree() const { return tree; }

  // The leaf that sample `column` reaches when it starts at `node`.
  unsigned long walkToLeaf(unsigned long node, unsigned long long column) const;
  // The same, gathering each visited node's routing values into `routingValues`, a buffer the
  // caller reuses across walks.
  unsigned long walkToLeaf(unsigned long node, unsigned long long column,
                           std::vector<float>& routingValues) const;
  // Position of the first maximum; ties keep the earlier position, NaN never wins, 0 if empty.
  static size_t argMax(const std::vector<double>& values);
  // Care columns of this adapter's X and sample weights.
  NodeCareSet makeCareColumns(CareSamples walked) const override;
  // Scratch for the walks of one care set at a time, kept so that a node visit does not pay
  // for a table as large as the tree; written by const walks, so it is one thread's.
  std::vector<size_t>& walkStepScratch() const { return walkSteps; }

 protected:
  FlexformTaoAdapter(FlexformTree& tree, const arma::Mat<float>& X,
                     const arma::Row<float>& sampleWeights);

  FlexformTree& tree;
  const arma::Mat<float>& X_;
  const arma::Row<float>& sampleWeights_;

 private:
  mutable std::vector<size_t> walkSteps;
};

}  // namespace tao
