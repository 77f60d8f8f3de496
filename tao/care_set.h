#pragma once
// The care-set construction both concrete adapters build their care sets with: they differ
// only in the reward of sending a sample to each child and in which children a care sample
// accepts.
//
// A sample is a care sample when its children's rewards spread by more than
// (|max| + 1) x 1e-9; each of its acceptable children becomes one care column that carries
// the sample's full weight. The columns are grouped by care sample in sample order, and by
// ascending child within one sample.

#include "tao/adapter.h"

#include <functional>
#include <vector>

namespace tao {

// Fills `rewards` (already sized to the child count) with the reward of each leaf for the
// sample in X column `column`.
using ChildRewardsFunction = std::function<void(
    const std::vector<unsigned long>& leaves, unsigned long long column,
    std::vector<double>& rewards)>;

// The walks of a care set (the leaves come from CareWalks, node_router.h). With `known`, the
// walk down the child whose list holds a sample is read from it.
CareSamples walkCareSamples(const FlexformTaoAdapter& adapter,
                            const std::vector<unsigned long long>& samples,
                            const std::vector<unsigned long>& children,
                            const ChildRewardsFunction& childRewards, AcceptanceRule rule,
                            const SampleLeaves* known = nullptr);

// The care columns of walked care samples, from the adapter's X and sample weights.
NodeCareSet makeCareColumns(const FlexformTaoAdapter& adapter, CareSamples walked);

}  // namespace tao
