#include "tao/node_optimization.h"

#include "discretizers/factories.h"
#include "discretizers/numeric_discretizers.h"
#include "discretizers/pair_discretizer.h"
#include "discretizers/training_inputs.h"
#include "split/split_rules.h"
#include "tao/objective.h"
#include "tao/sweep_memory.h"

#include <armadillo>

#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

namespace tao {

namespace {

constexpr double kNoScore = -std::numeric_limits<double>::infinity();

// A trained candidate with the bin-to-child table its score was computed with.
struct ScoredRouter {
  std::unique_ptr<ClassificationDiscretizer> router;
  std::vector<unsigned long> binToChild;
  double score = kNoScore;
};

// Everything one node visit trains its candidates with.
struct CandidateTraining {
  const NodeCareSet& careSet;
  LearningCriterion criterion;
  InnerParams params;
  std::vector<unsigned long> numClasses;  // one output whose classes are the child positions

  const VisitSettings& settings;
  size_t reached;  // samples that reach the node

  // Before each candidate training: one can take seconds on large data, and nothing is
  // committed before the winner is chosen.
  void beforeTraining() const {
    if (settings.memory != nullptr) settings.memory->betweenTrainings(reached);
    if (settings.shouldStop && settings.shouldStop()) throw VisitStopped{};
  }

  void train(ClassificationDiscretizer& router, arma::Col<unsigned long long>& rows,
             unsigned long maxLeafNodes) const {
    router.Train(careSet.careX, rows, careSet.careY, numClasses, params.minLeafSize,
                 params.minGainSplit, params.maxDepth, maxLeafNodes, careSet.careW);
  }
};

// Whether row `row` of careX holds one finite value, bit for bit, in every column.
bool holdsOneFiniteValue(const arma::Mat<float>& careX, size_t row) {
  if (careX.n_cols == 0 || !split_rules::finiteValue(careX(row, 0))) return false;
  const float first = careX(row, 0);
  for (size_t column = 1; column < careX.n_cols; ++column) {
    const float value = careX(row, column);
    if (std::memcmp(&value, &first, sizeof(float)) != 0) return false;
  }
  return true;
}

// Whether no router that sends every care sample to one child scores above the dummy router.
bool noSingleChildBeatsDummy(const TaoObjective& objective, size_t childCount,
                             double dummyScore) {
  for (size_t child = 0; child < childCount; ++child) {
    if (!(objective.scoreAllTo(child, 1.0) <= dummyScore)) return false;
  }
  return true;
}

// The single-feature candidates of one visit: the router the factory makes for the criterion,
// trained on one care row at a time. The row is copied out of careX once, trained on and
// routed from there; the labels are checked once for all features.
template <class Router>
class SingleFeatureCandidates {
 public:
  SingleFeatureCandidates(const CandidateTraining& training, const TaoObjective& objective,
                          double dummyScore)
      : training(training),
        objective(objective),
        careLabels(training.careSet.careY),
        oneChildLosesToDummy(objective.routesCareColumnsAlone() &&
                             noSingleChildBeatsDummy(objective, training.numClasses.at(0),
                                                     dummyScore)) {
    requireClassCountPerOutput(careLabels, training.numClasses);
    requireLabelsBelowClassCounts(careLabels, training.numClasses);
  }

  // Whether the candidate of `feature` can be left untrained. On a care row of one finite value
  // a router learns one leaf, or nothing (scoring -inf): every care column goes to one child.
  // When no child scores above the dummy router that way, the candidate cannot be chosen (the
  // dummy router wins ties, and a pair router must beat the dummy router as well), whichever
  // candidate then holds the best single score.
  bool cannotWin(size_t feature) const {
    return oneChildLosesToDummy && holdsOneFiniteValue(training.careSet.careX, feature);
  }

  ScoredRouter trainAndScore(size_t feature) const {
    const arma::Mat<float>& careX = training.careSet.careX;
    const arma::Row<float> careRow = copyRow(careX, feature);
    auto router = std::make_unique<Router>();
    router->TrainOnHeldRow(careRow, feature, careX.n_rows, careLabels, training.numClasses,
                           training.params.minLeafSize, training.params.minGainSplit,
                           training.params.maxDepth, training.params.maxLeafNodes,
                           training.careSet.careW);
    ScoredRouter scored;
    if (objective.routesCareColumnsAlone() && router->isTrained()) {
      scored.score = objective.scoreThresholdRouter(*router, router->valueRouter(), careRow,
                                                    scored.binToChild, 1.0);
    } else {
      scored.score = objective.scoreDiscretizer(*router, scored.binToChild, 1.0);
    }
    scored.router = std::move(router);
    return scored;
  }

 private:
  const CandidateTraining& training;
  const TaoObjective& objective;
  // careY as the one-output label matrix that training reads.
  const arma::Mat<unsigned long>& careLabels;
  // Every care sample is scored through its care column, and no child alone beats the dummy.
  const bool oneChildLosesToDummy;
};

ScoredRouter bestSingleFeatureRouter(const CandidateTraining& training,
                                     const TaoObjective& objective, double dummyScore,
                                     size_t numFeatures, size_t& bestFeature) {
  if (numFeatures == 0) return ScoredRouter{};
  return withNumericClassificationClass(training.criterion, [&](auto chosen) {
    const SingleFeatureCandidates<typename decltype(chosen)::type> candidates(training, objective,
                                                                              dummyScore);
    ScoredRouter best;
    for (size_t feature = 0; feature < numFeatures; ++feature) {
      training.beforeTraining();
      if (candidates.cannotWin(feature)) continue;
      ScoredRouter candidate = candidates.trainAndScore(feature);
      if (candidate.score > best.score) {
        best = std::move(candidate);
        bestFeature = feature;
      }
    }
    return best;
  });
}

arma::Col<unsigned long long> pairRoutingRows(const PairCandidate& pair) {
  return arma::join_cols(pair.infoA.featureIndices, pair.infoB.featureIndices);
}

// What a pair router is built from. Candidates with equal keys train the same router to the
// same score, and an equal score on an equal pair never replaces the best pair, so a node
// trains each key once.
std::vector<unsigned long long> pairKey(const PairCandidate& pair) {
  std::vector<unsigned long long> key{pair.featureA, pair.featureB};
  for (const FeatureInfo* info : {&pair.infoA, &pair.infoB}) {
    key.push_back(static_cast<unsigned long long>(info->kind));
    key.push_back(info->featureIndices.n_elem);
    key.insert(key.end(), info->featureIndices.begin(), info->featureIndices.end());
  }
  return key;
}

struct ScoredPair {
  ScoredRouter scored;
  arma::Col<unsigned long long> rows;
  size_t featureA = 0;
  size_t featureB = 0;
};

ScoredPair bestPairRouter(const CandidateTraining& training, const TaoObjective& objective,
                          const std::vector<PairCandidate>& pairCandidates) {
  ScoredPair best;
  bool isFirst = true;
  std::set<std::vector<unsigned long long>> trained;
  for (const PairCandidate& pair : pairCandidates) {
    if (!trained.insert(pairKey(pair)).second) continue;
    training.beforeTraining();
    ScoredPair candidate;
    candidate.scored.router = std::make_unique<PairClassificationDiscretizer>(
        training.criterion, pair.infoA, pair.infoB);
    candidate.rows = pairRoutingRows(pair);
    training.train(*candidate.scored.router, candidate.rows, training.params.maxLeafNodes);
    candidate.scored.score = objective.scoreDiscretizer(
        *candidate.scored.router, candidate.scored.binToChild, training.settings.tao_pair_scale);
    if (pairCandidateWins(isFirst, candidate.scored.score, pair.featureA, pair.featureB,
                          best.scored.score, best.featureA, best.featureB)) {
      candidate.featureA = pair.featureA;
      candidate.featureB = pair.featureB;
      best = std::move(candidate);
    }
    isFirst = false;
  }
  return best;
}

// A router that sends every sample to the care set's dummyChild: one leaf, so its two bins
// (the leaf and the non-finite bin) both lead there.
std::unique_ptr<ClassificationDiscretizer> trainDummyRouter(const CandidateTraining& training) {
  auto router = makeClassificationDiscretizer(training.criterion, DiscretizerInputKind::Numeric);
  arma::Col<unsigned long long> rows{0ULL};
  training.train(*router, rows, 1);
  if (!router->isTrained()) {
    // Row 0 has no finite care value, so nothing was learned; a single finite value gives
    // the same two bins, and both still lead to dummyChild.
    return oneLeafRouter(training.criterion, training.numClasses, training.careSet.dummyChild);
  }
  return router;
}

std::vector<size_t> toIndexVector(const arma::Col<unsigned long long>& rows) {
  return std::vector<size_t>(rows.begin(), rows.end());
}

}  // namespace

double presentRouterScale(const ShapeFunctionNode& node, double tao_pair_scale) {
  // The dummy router reads no logical feature; any other is priced by its kind.
  if (node.logicalFeatures.empty()) return 0.0;
  if (dynamic_cast<const PairClassificationDiscretizer*>(node.innerDiscretizer.get()) != nullptr) {
    return tao_pair_scale;
  }
  return 1.0;
}

std::unique_ptr<ClassificationDiscretizer> oneLeafRouter(LearningCriterion criterion,
                                                         const std::vector<unsigned long>& numClasses,
                                                         unsigned long child) {
  auto router = makeClassificationDiscretizer(criterion, DiscretizerInputKind::Numeric);
  arma::Col<unsigned long long> firstRow{0ULL};
  arma::Mat<unsigned long> label(1, 1);
  label(0, 0) = child;
  // With one sample every other training limit is moot.
  router->Train(arma::Mat<float>(1, 1, arma::fill::zeros), firstRow, label, numClasses, 1, 1e-7,
                0, 1, arma::Row<float>());
  return router;
}

void installDummyRouter(ShapeFunctionNode& node, std::unique_ptr<ClassificationDiscretizer> router,
                        size_t child) {
  node.isLeaf = false;
  node.logicalFeatures.clear();
  node.routingFeatures = {0};
  node.innerDiscretizer = std::move(router);
  node.binToPartition = {child, child};
  node.nodeScalar = 0.0;
}

RouterChoice chooseRouter(double presentScore, double dummyScore, double singleScore,
                          bool hasSingle, double pairScore, bool hasPair) {
  if (dummyScore >= presentScore && dummyScore >= singleScore &&
      (!hasPair || dummyScore >= pairScore)) {
    return RouterChoice::Dummy;
  }
  if (hasSingle && singleScore > presentScore && singleScore > dummyScore &&
      (!hasPair || singleScore >= pairScore)) {
    return RouterChoice::Single;
  }
  if (hasPair && pairScore > presentScore && pairScore > dummyScore && pairScore > singleScore) {
    return RouterChoice::Pair;
  }
  return RouterChoice::Keep;
}

bool pairCandidateWins(bool isFirst, double score, size_t featureA, size_t featureB,
                       double bestScore, size_t bestFeatureA, size_t bestFeatureB) {
  if (isFirst || score > bestScore) return true;
  return score == bestScore &&
         std::tie(featureA, featureB) < std::tie(bestFeatureA, bestFeatureB);
}

bool hasRouterToChoose(TaoAdapter& adapter,
                       const std::vector<std::vector<unsigned long long>>& nodeSamples,
                       unsigned long node) {
  const ShapeFunctionNode& visited = adapter.nodes().at(node);
  return !visited.isLeaf && !nodeSamples.at(node).empty() &&
         adapter.childIndices().at(node).size() >= 2;
}

bool optimizeNodeInPlace(TaoAdapter& adapter,
                         const std::vector<std::vector<unsigned long long>>& nodeSamples,
                         unsigned long node, double lambda_, double tao_pair_scale) {
  if (!hasRouterToChoose(adapter, nodeSamples, node)) return false;
  const NodeCareSet careSet =
      adapter.buildCareSet(nodeSamples.at(node), adapter.childIndices().at(node));
  VisitSettings settings;
  settings.lambda_ = lambda_;
  settings.tao_pair_scale = tao_pair_scale;
  return optimizeNodeWithCareSet(adapter, nodeSamples, node, careSet, settings);
}

bool optimizeNodeWithCareSet(TaoAdapter& adapter,
                             const std::vector<std::vector<unsigned long long>>& nodeSamples,
                             unsigned long node, const NodeCareSet& careSet,
                             const VisitSettings& settings) {
  std::vector<ShapeFunctionNode>& nodes = adapter.nodes();
  const arma::Mat<float>& X = adapter.X();
  const size_t numFeatures = adapter.numFeatures();
  const LearningCriterion criterion = adapter.routerCriterion();
  const InnerParams params = adapter.innerParams();

  ShapeFunctionNode& visited = nodes.at(node);
  const std::vector<unsigned long long>& samples = nodeSamples.at(node);
  const size_t childCount = adapter.childIndices().at(node).size();
  if (careSet.samples.empty()) return false;

  // The penalty counts every sample reaching the node, not only the care samples.
  const TaoObjective objective(careSet, X, settings.lambda_,
                               static_cast<double>(samples.size()));
  const double presentScore =
      objective.scoreCurrent(visited, presentRouterScale(visited, settings.tao_pair_scale));
  const double dummyScore = objective.scoreDummy();

  const CandidateTraining training{careSet, criterion, params, {childCount}, settings,
                                   samples.size()};
  size_t singleFeature = 0;
  ScoredRouter single =
      bestSingleFeatureRouter(training, objective, dummyScore, numFeatures, singleFeature);
  const bool hasPair = !visited.pairCandidates.empty();
  ScoredPair pair = bestPairRouter(training, objective, visited.pairCandidates);

  const RouterChoice choice = chooseRouter(presentScore, dummyScore, single.score,
                                           single.router != nullptr, pair.scored.score, hasPair);
  if (choice == RouterChoice::Keep) return false;

  // The commit is built on a copy and moved in only once its metadata is complete, so a
  // failure leaves the node with its previous, routable router.
  ShapeFunctionNode staged = visited;
  staged.isLeaf = false;
  staged.numPartitions = childCount;
  switch (choice) {
    case RouterChoice::Dummy:
      installDummyRouter(staged, trainDummyRouter(training), careSet.dummyChild);
      break;
    case RouterChoice::Single:
      staged.primaryFeature = singleFeature;
      staged.logicalFeatures = {singleFeature};
      staged.routingFeatures = {singleFeature};
      staged.innerDiscretizer = std::move(single.router);
      staged.binToPartition = std::move(single.binToChild);
      break;
    case RouterChoice::Pair:
      staged.primaryFeature = pair.featureA;
      staged.logicalFeatures = {pair.featureA, pair.featureB};
      staged.routingFeatures = toIndexVector(pair.rows);
      staged.innerDiscretizer = std::move(pair.scored.router);
      staged.binToPartition = std::move(pair.scored.binToChild);
      break;
    case RouterChoice::Keep:
      break;
  }
  adapter.refreshNodeBinMetadata(staged, samples);
  visited = std::move(staged);
  return true;
}

}  // namespace tao
