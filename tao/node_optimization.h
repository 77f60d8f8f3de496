#pragma once
// One node visit of a refinement sweep: with every other router of the tree fixed, pick the
// router this node should hold (its present one, a dummy router, the best single-feature
// router or the best pair router) and commit it.
//
// Invariants: a node that is left untouched keeps every member; a commit replaces the
// router members and the per-bin metadata together, so after any error the node still
// holds a complete router that routes (the previous one when the commit failed).

#include "tao/adapter.h"
#include "tao/visit_settings.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace tao {

// The outcome of comparing the scores of one node visit.
enum class RouterChoice { Keep, Dummy, Single, Pair };

// Decides between the scores of the present router, the dummy router, the best single-feature
// candidate (-inf when none is held) and the best pair candidate (only when hasPair). Every
// comparison is ordered, so a NaN never wins: the dummy router wins every tie, the present
// router wins ties against candidates, a single candidate wins a tie against a pair candidate.
RouterChoice chooseRouter(double presentScore, double dummyScore, double singleScore,
                          bool hasSingle, double pairScore, bool hasPair);

// The penalty scale of the router `node` holds: 0 for the dummy router (no logical feature),
// tao_pair_scale for a pair router, 1 for any other.
double presentRouterScale(const ShapeFunctionNode& node, double tao_pair_scale);

// Whether a pair candidate scoring `score` on (featureA, featureB) replaces the best pair
// held so far. The first candidate of a node is always held, whatever its score; later ones
// need a higher score, or an equal score and a lexicographically smaller feature pair.
bool pairCandidateWins(bool isFirst, double score, size_t featureA, size_t featureB,
                       double bestScore, size_t bestFeatureA, size_t bestFeatureB);

// A router that sends every sample to `child`: one leaf on row 0, trained on a single value 0
// labelled `child` (numClasses is that one output's class count), so that both its bins, the
// leaf and the non-finite bin, hold that label.
std::unique_ptr<ClassificationDiscretizer> oneLeafRouter(LearningCriterion criterion,
                                                         const std::vector<unsigned long>& numClasses,
                                                         unsigned long child);

// Leaves `node` as a dummy commit does: routed by `router`, a one-leaf router on row 0, with
// both bins leading to `child`, no logical features and node scalar 0. Other members stay.
void installDummyRouter(ShapeFunctionNode& node, std::unique_ptr<ClassificationDiscretizer> router,
                        size_t child);

// Whether a visit of `node` has a router to choose: an internal node with at least two
// children that samples reach.
bool hasRouterToChoose(TaoAdapter& adapter,
                       const std::vector<std::vector<unsigned long long>>& nodeSamples,
                       unsigned long node);

// Optimizes the router of `node` given the samples that reach each node; returns whether a
// router was committed (a dummy router identical to the present one counts as a commit).
bool optimizeNodeInPlace(TaoAdapter& adapter,
                         const std::vector<std::vector<unsigned long long>>& nodeSamples,
                         unsigned long node, double lambda_, double tao_pair_scale);
// The same visit of a node that has a router to choose, with the care set its samples give.
bool optimizeNodeWithCareSet(TaoAdapter& adapter,
                             const std::vector<std::vector<unsigned long long>>& nodeSamples,
                             unsigned long node, const NodeCareSet& careSet,
                             const VisitSettings& settings);

}  // namespace tao
