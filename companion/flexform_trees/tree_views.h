#pragma once
// The read-only views and the test hooks that both tree classes offer, bound once for either
// wrapper type. Views copy what they return; a node index at or beyond the node count raises
// IndexError, and a wrapper without a model raises RuntimeError. The wrapper casters refuse a
// wrapper that is being refined, or that was never constructed, before any of these runs.
//
// Every bound function reaches the model through modelOf, and only after converting its
// arguments: a conversion may run Python code (or NumPy may release the interpreter lock), so
// a refinement can start meanwhile, and modelOf refuses the model then. From modelOf to its
// return a function runs no Python code, so no refinement can start while it uses the model;
// making Python objects can run the collector (and so Python code), so what a view turns into
// Python objects is copied out of the model first.
//
// The test hooks (names starting with an underscore) exist only to build inconsistent trees
// for fault-handling tests; they check nothing beyond the node index they are given.

#include "companion/flexform_trees/pair_candidates.h"
#include "python/shared/tree_wrapper_casters.h"
#include "tao/flexform_model.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;

const char* criterionName(LearningCriterion criterion);
const char* routerKind(const ShapeFunctionNode& node);
std::vector<double> routerThresholds(const ShapeFunctionNode& node);
py::dict innerParamsToDict(const InnerParams& params);
// A one-leaf router on row 0 whose two bins both lead to `partition`, as a dummy commit
// leaves a node.
void installDummyRouter(ShapeFunctionNode& node, size_t partition);

template <typename Wrapper>
auto& modelOf(Wrapper& wrapper) {
  flx::bindings::requireNotBeingRefined(wrapper);
  if (!wrapper.model) throw std::runtime_error("FlexformTrees: tree has no model");
  return *wrapper.model;
}

template <typename Wrapper>
ShapeFunctionNode& nodeOf(Wrapper& wrapper, size_t node) {
  auto& model = modelOf(wrapper);
  if (node >= model.nodes.size()) {
    throw py::index_error("node index " + std::to_string(node) + " out of range for " +
                          std::to_string(model.nodes.size()) + " nodes");
  }
  return model.nodes[node];
}

// Binds `name(node)` returning `read(node record)`.
template <typename Wrapper, typename Read>
void bindNodeView(py::class_<Wrapper>& cls, const char* name, Read read) {
  cls.def(
      name, [read](Wrapper& self, size_t node) { return read(nodeOf(self, node)); },
      py::arg("node"));
}

// Binds `name(node)` returning `read(model, node)` for the per-node tables of the tree.
template <typename Wrapper, typename Read>
void bindTreeTableView(py::class_<Wrapper>& cls, const char* name, Read read) {
  cls.def(
      name,
      [read, name](Wrapper& self, size_t node) {
        nodeOf(self, node);
        return read(modelOf(self), node, name);
      },
      py::arg("node"));
}

// The entry of a per-node table, which a test hook may have truncated.
template <typename Table>
typename Table::value_type tableEntry(const Table& table, size_t node, const char* name) {
  if (node >= table.size()) {
    throw py::index_error(std::string(name) + ": no entry for node " + std::to_string(node));
  }
  return table[node];
}

template <typename Wrapper>
void bindTreeViews(py::class_<Wrapper>& cls) {
  cls.def_property_readonly("fitted", [](Wrapper& self) { return modelOf(self).fitted; });
  cls.def_property_readonly("criterion",
                            [](Wrapper& self) { return criterionName(modelOf(self).criterion()); });
  cls.def_property_readonly("node_count",
                            [](Wrapper& self) { return modelOf(self).nodes.size(); });
  cls.def_property_readonly("root", [](Wrapper& self) { return modelOf(self).rootIndex; });
  cls.def_property_readonly("n_features", [](Wrapper& self) { return modelOf(self).nFeatures; });
  cls.def_property_readonly("inner_params",
                            [](Wrapper& self) { return innerParamsToDict(modelOf(self).innerParams); });
  cls.def(
      "children",
      [](Wrapper& self, size_t node) {
        nodeOf(self, node);
        return tableEntry(modelOf(self).childIndices, node, "children");
      },
      py::arg("node"));
  bindNodeView(cls, "is_leaf", [](const ShapeFunctionNode& n) { return n.isLeaf; });
  bindNodeView(cls, "depth", [](const ShapeFunctionNode& n) { return n.depth; });
  bindNodeView(cls, "routing_features", [](const ShapeFunctionNode& n) { return n.routingFeatures; });
  bindNodeView(cls, "logical_features", [](const ShapeFunctionNode& n) { return n.logicalFeatures; });
  bindNodeView(cls, "primary_feature", [](const ShapeFunctionNode& n) { return n.primaryFeature; });
  bindNodeView(cls, "num_partitions", [](const ShapeFunctionNode& n) { return n.numPartitions; });
  bindNodeView(cls, "bin_to_partition", [](const ShapeFunctionNode& n) { return n.binToPartition; });
  bindNodeView(cls, "router_kind", [](const ShapeFunctionNode& n) { return routerKind(n); });
  bindNodeView(cls, "router_num_leaves", [](const ShapeFunctionNode& n) -> size_t {
    return n.innerDiscretizer ? n.innerDiscretizer->numLeaves() : 0;
  });
  bindNodeView(cls, "thresholds", [](const ShapeFunctionNode& n) { return routerThresholds(n); });
  cls.def(
      "pair_candidates",
      [](Wrapper& self, size_t node) {
        // Copied first: building the list allocates Python objects, so the collector may run
        // Python code that lets a refinement start and replace the node's list meanwhile.
        const std::vector<PairCandidate> candidates = nodeOf(self, node).pairCandidates;
        return pairCandidatesToList(candidates);
      },
      py::arg("node"));
  bindNodeView(cls, "node_scalar", [](const ShapeFunctionNode& n) { return n.nodeScalar; });
  bindNodeView(cls, "bin_sample_counts", [](const ShapeFunctionNode& n) { return n.binSampleCounts; });
  bindNodeView(cls, "bin_weights", [](const ShapeFunctionNode& n) { return n.binWeights; });
  bindNodeView(cls, "bin_class_weights", [](const ShapeFunctionNode& n) { return n.binClassWeights; });
  bindNodeView(cls, "bin_regression_stats",
               [](const ShapeFunctionNode& n) { return n.binRegressionStats; });
}

template <typename Wrapper>
void bindTestHooks(py::class_<Wrapper>& cls) {
  cls.def(
      "_set_child_indices",
      [](Wrapper& self, size_t node, std::vector<size_t> children) {
        nodeOf(self, node);
        auto& model = modelOf(self);
        if (model.childIndices.size() <= node) model.childIndices.resize(node + 1);
        model.childIndices[node] = std::move(children);
      },
      py::arg("node"), py::arg("children"), "Test hook: replace a node's child list.");
  cls.def(
      "_set_root_index", [](Wrapper& self, size_t root) { modelOf(self).rootIndex = root; },
      py::arg("root"), "Test hook: replace the root index, unchecked.");
  cls.def(
      "_drop_model", [](Wrapper& self) { self.model.reset(); },
      "Test hook: empty the wrapper's model pointer.");
  cls.def(
      "_set_bin_to_partition",
      [](Wrapper& self, size_t node, std::vector<size_t> table) {
        nodeOf(self, node).binToPartition = std::move(table);
      },
      py::arg("node"), py::arg("bin_to_partition"), "Test hook: replace a node's bin table.");
  cls.def(
      "_set_routing_features",
      [](Wrapper& self, size_t node, std::vector<size_t> rows) {
        nodeOf(self, node).routingFeatures = std::move(rows);
      },
      py::arg("node"), py::arg("rows"), "Test hook: replace a node's routing rows.");
  cls.def(
      "_clear_router", [](Wrapper& self, size_t node) { nodeOf(self, node).innerDiscretizer.reset(); },
      py::arg("node"), "Test hook: remove a node's router.");
  cls.def(
      "_set_dummy_router",
      [](Wrapper& self, size_t node, size_t partition) {
        installDummyRouter(nodeOf(self, node), partition);
      },
      py::arg("node"), py::arg("partition"),
      "Test hook: replace a node's router by one that sends every sample to `partition`.");
}
