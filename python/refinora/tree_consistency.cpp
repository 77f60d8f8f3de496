/*
 * Checks that a tree's index tables and a label matrix are consistent, throwing
 * std::invalid_argument at the first mismatch. checkTreeStructure checks the root index, the size
 * of childIndices and every child index before the shape walk, so findRepeatedChild only ever
 * receives in-range indices. The leaf-table checks compare per-node table sizes with nodes.size();
 * the classification check also compares each node's list count with the output count.
 * checkLabelsBelowClassCounts scans y one sample (column) at a time, checking every output (row).
 */
#include "python/refinora/tree_consistency.h"

#include <optional>
#include <stdexcept>
#include <string>

namespace {

[[noreturn]] void throwInconsistent(const std::string& what) {
  throw std::invalid_argument("Refinora: inconsistent tree: " + what);
}

// A per-node table must have exactly one entry per node.
void requireEntryPerNode(const char* table, size_t entries, size_t numNodes) {
  if (entries != numNodes) {
    throwInconsistent(std::string(table) + " has " + std::to_string(entries) +
                      " entries for " + std::to_string(numNodes) + " nodes");
  }
}

// The engine follows the child lists of internal nodes only; indices are already known to be
// in range.
void requireTreeShape(const FlexformTree& tree) {
  const std::optional<RepeatedChild> repeated =
      findRepeatedChild(tree.nodes, tree.childIndices, tree.rootIndex);
  if (repeated) {
    throwInconsistent("node " + std::to_string(repeated->child) +
                      " is reached from the root more than once (again through childIndices[" +
                      std::to_string(repeated->parent) + "]); the child lists must form a tree");
  }
}

}  // namespace

void checkTreeStructure(const FlexformTree& tree) {
  const size_t numNodes = tree.nodes.size();
  // An empty tree returns here, before the root test, which would otherwise reject it because any
  // rootIndex is at least zero.
  if (numNodes == 0) return;
  if (tree.rootIndex >= numNodes) {
    throwInconsistent("rootIndex " + std::to_string(tree.rootIndex) +
                      " is not below the node count " + std::to_string(numNodes));
  }
  // Checked before the loop below indexes childIndices[node], so that loop never reads past the
  // table.
  requireEntryPerNode("childIndices", tree.childIndices.size(), numNodes);
  for (size_t node = 0; node < numNodes; ++node) {
    for (const size_t child : tree.childIndices[node]) {
      if (child >= numNodes) {
        throwInconsistent("childIndices[" + std::to_string(node) + "] holds " +
                          std::to_string(child) + ", not below the node count " +
                          std::to_string(numNodes));
      }
    }
  }
  // Reached only once all indices are in range, e.g. 3 nodes with children {1,2},{},{} and root 0.
  requireTreeShape(tree);
}

void checkClassificationLeafTables(const ClassificationFlexformTree& tree) {
  const size_t numNodes = tree.nodes.size();
  // Runs first so that nodeClassWeights[node] below stays within the table.
  requireEntryPerNode("nodeClassWeights", tree.nodeClassWeights.size(), numNodes);
  const size_t numOutputs = tree.nClassesPerOutput.size();
  for (size_t node = 0; node < numNodes; ++node) {
    const size_t lists = tree.nodeClassWeights[node].size();
    if (lists != numOutputs) {
      throwInconsistent("nodeClassWeights[" + std::to_string(node) + "] has " +
                        std::to_string(lists) + " output lists for " +
                        std::to_string(numOutputs) + " outputs");
    }
  }
}

void checkRegressionLeafTables(const RegressionFlexformTree& tree) {
  requireEntryPerNode("leafValues", tree.leafValues.size(), tree.nodes.size());
}

void checkLabelsBelowClassCounts(const arma::Mat<unsigned long>& y,
                                 const std::vector<size_t>& nClassesPerOutput) {
  for (arma::uword sample = 0; sample < y.n_cols; ++sample) {
    for (arma::uword output = 0; output < y.n_rows; ++output) {
      const unsigned long label = y(output, sample);
      // at() throws std::out_of_range rather than invalid_argument when y has more rows than
      // nClassesPerOutput has entries.
      const size_t classCount = nClassesPerOutput.at(output);
      // Labels count from zero: with a class count of 3, label 3 is rejected and 0 to 2 pass.
      if (label >= classCount) {
        throw std::invalid_argument(
            "Refinora: y holds label " + std::to_string(label) + " for output " +
            std::to_string(output) + " (sample " + std::to_string(sample) +
            "); labels must be below the output's class count " + std::to_string(classCount));
      }
    }
  }
}
