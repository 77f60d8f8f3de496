/*
 * Checks TreeBuilder's growth loop through scripted callbacks instead of real splitting.
 * ScriptedTree maps each inclusive position range to an impurity, a gain and whether a split
 * exists. It hands out findSplit, makeChildren and onSplit lambdas that halve ranges and append
 * "find", "children" and "split" entries to one shared event log. The tests compare that log with
 * the order expected from depth-first growth, a gain-ordered leaf budget, depth and minimum-gain
 * limits, and a stop check. Two further node types cover a categorical chain and three-way splits
 * on a frontier the caller supplies, where the budget may count splits and pure nodes may split.
 */
#include "split/tree_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "split/candidates.h"

namespace {

// Given to every builder as eps; the cases below expect an impurity equal to it to count as pure,
// so such a node is never searched.
const double kEps = 2.220446049250313e-16;
using Range = std::pair<size_t, size_t>;

// A scripted tree over positions: every node halves its range; the script gives
// each range its impurity, the gain its search finds, and whether a split exists.
struct NodeScript {
  // These defaults make an unscripted range impure and splittable with gain 1.0, so an empty
  // script grows the tree down to single positions.
  double impurity = 1.0;
  double gain = 1.0;
  bool splittable = true;
};

// Its callbacks capture this, so the ScriptedTree must outlive every buildTree call that uses
// them, and all of them write to the same event log.
class ScriptedTree {
 public:
  // Keyed by the inclusive (start, end) pair a node spans; only ranges that must differ from the
  // defaults are listed.
  std::map<Range, NodeScript> script;
  // Each callback appends one entry naming its node as "start-end", and the stop-check test adds
  // "ask", so the vector records the builder's call order.
  std::vector<std::string> events;

  // A range missing from the script gets the defaults, except a single position (start == end),
  // which becomes a pure, unsplittable leaf with zero gain: at(3, 3) gives {0.0, 0.0, false}.
  NodeScript at(size_t start, size_t end) const {
    auto found = script.find({start, end});
    if (found != script.end()) return found->second;
    NodeScript leaf;
    if (start == end) leaf = {0.0, 0.0, false};
    return leaf;
  }

  // The root spans positions 0 through n - 1 at depth 0.
  UnivariateSplitCandidate root(size_t n) const { return node(0, n - 1, 0); }

  // Only the impurity comes from the script; gain and leftEnd stay zero until findSplit fills
  // them.
  UnivariateSplitCandidate node(size_t start, size_t end, size_t depth) const {
    UnivariateSplitCandidate candidate{};
    candidate.start = start;
    candidate.end = end;
    candidate.depth = depth;
    candidate.impurity = at(start, end).impurity;
    return candidate;
  }

  static std::string name(const UnivariateSplitCandidate& c) {
    return std::to_string(c.start) + "-" + std::to_string(c.end);
  }

  // The second argument is ignored. An unsplittable node returns false and keeps gain zero;
  // otherwise the midpoint goes to the left side, so 0-7 gets leftEnd 3 and later the children 0-3
  // and 4-7, while 4-5 gets leftEnd 4.
  std::function<bool(UnivariateSplitCandidate&, unsigned long)> findSplit() {
    return [this](UnivariateSplitCandidate& c, unsigned long) {
      events.push_back("find " + name(c));
      const NodeScript scripted = at(c.start, c.end);
      if (!scripted.splittable) return false;
      c.gain = scripted.gain;
      c.leftEnd = (c.start + c.end) / 2;
      return true;
    };
  }

  // Lists the upper child first; the depth-first test expects 4-7 to be searched before 0-3, yet
  // 0-3 to be split first.
  std::function<std::vector<UnivariateSplitCandidate>(UnivariateSplitCandidate&)> makeChildren() {
    return [this](UnivariateSplitCandidate& c) {
      events.push_back("children " + name(c));
      return std::vector<UnivariateSplitCandidate>{node(c.leftEnd + 1, c.end, c.depth + 1),
                                                   node(c.start, c.leftEnd, c.depth + 1)};
    };
  }

  // Every split must report exactly the two children makeChildren built.
  std::function<void(UnivariateSplitCandidate&, std::vector<UnivariateSplitCandidate>&)> onSplit() {
    return [this](UnivariateSplitCandidate& parent, std::vector<UnivariateSplitCandidate>& children) {
      EXPECT_EQ(children.size(), 2u);
      events.push_back("split " + name(parent));
    };
  }

  // rfind with position 0 matches only at the start, so this keeps the entries that begin with
  // "split " and strips those six characters, leaving the split nodes' names in order.
  std::vector<std::string> splits() const {
    std::vector<std::string> result;
    for (const std::string& event : events) {
      if (event.rfind("split ", 0) == 0) result.push_back(event.substr(6));
    }
    return result;
  }

  // The builder is taken by value, so a copy with its settings and stopCheck runs the build; this
  // form of buildTree passes no frontier.
  void grow(TreeBuilder<UnivariateSplitCandidate> builder, UnivariateSplitCandidate& rootNode) {
    builder.buildTree(rootNode, findSplit(), makeChildren(), onSplit());
  }
};

// The tests treat 0 for maxDepth and maxLeafNodes as no limit, since builderWith(0, 0) splits all
// seven inner ranges of eight positions; with minLeafSize 1 even two-position ranges are expected
// to split.
TreeBuilder<UnivariateSplitCandidate> builderWith(size_t maxDepth, size_t maxLeafNodes,
                                                  double minGainSplit = 1e-7) {
  TreeBuilder<UnivariateSplitCandidate> builder;
  builder.minLeafSize = 1;
  builder.minGainSplit = minGainSplit;
  builder.maxDepth = maxDepth;
  builder.maxLeafNodes = maxLeafNodes;
  builder.eps = kEps;
  return builder;
}

// With an empty script and no limits, eight positions split seven times: the lower half of each
// split node grows before the upper half, and both children of a split are searched right after it
// is reported.
TEST(TreeBuilder, DepthFirstGrowsTheLowerChildFirstAndSearchesBothChildrenAtOnce) {
  ScriptedTree tree;
  UnivariateSplitCandidate root = tree.root(8);
  tree.grow(builderWith(0, 0), root);
  EXPECT_EQ(tree.splits(), (std::vector<std::string>{"0-7", "0-3", "0-1", "2-3", "4-7", "4-5", "6-7"}));
  // The root is searched, its children made and its split reported before either child is
  // searched.
  const std::vector<std::string> firstEvents(tree.events.begin(), tree.events.begin() + 5);
  EXPECT_EQ(firstEvents,
            (std::vector<std::string>{"find 0-7", "children 0-7", "split 0-7", "find 4-7", "find 0-3"}));
  EXPECT_EQ(root.gain, 1.0);  // the root's own search result reaches the caller
}

TEST(TreeBuilder, LeafBudgetSplitsTheGreatestGainsFirst) {
  ScriptedTree tree;
  tree.script[{0, 3}] = {1.0, 0.2, true};
  tree.script[{4, 7}] = {1.0, 0.5, true};
  tree.script[{4, 5}] = {1.0, 0.4, true};
  tree.script[{6, 7}] = {1.0, 0.1, true};
  tree.script[{0, 1}] = {1.0, 0.3, true};

  // Gains: 0-7 1.0, 4-7 0.5, 4-5 0.4, 0-1 0.3, 0-3 0.2, 6-7 0.1, and 2-3 the default 1.0. The
  // greatest gain on the frontier splits next and each split adds one leaf, so a budget of n
  // leaves allows n - 1 splits. For 6 leaves: 0-7, then 4-7 (0.5 over 0.2), then 4-5 (0.4), then
  // 0-3 (0.2 over 6-7's 0.1), whose children put 2-3 (1.0) ahead of 0-1 and 6-7.
  const std::vector<std::pair<size_t, std::vector<std::string>>> cases = {
      {1, {}},
      {2, {"0-7"}},
      {3, {"0-7", "4-7"}},
      {4, {"0-7", "4-7", "4-5"}},
      {5, {"0-7", "4-7", "4-5", "0-3"}},
      {6, {"0-7", "4-7", "4-5", "0-3", "2-3"}},  // 2-3 keeps the default gain 1.0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("maxLeafNodes " + std::to_string(c.first));
    // The same ScriptedTree serves every case, so its log is cleared before each build.
    tree.events.clear();
    UnivariateSplitCandidate root = tree.root(8);
    tree.grow(builderWith(0, c.first), root);
    EXPECT_EQ(tree.splits(), c.second);
    EXPECT_EQ(tree.events.front(), "find 0-7");  // even a budget of 1 searches the root
  }
}

TEST(TreeBuilder, NodesThatStayLeaves) {
  struct Case {
    std::string name;
    NodeScript rootScript;
    size_t maxDepth;
    double minGainSplit;
    std::vector<std::string> events;
  };
  // Each case scripts only the root 0-3. Pure, eps and NaN impurities log nothing, so the root is
  // never searched; an unsplittable root or a gain below minGainSplit logs only its search. A gain
  // exactly at the minimum and a NaN gain both split, and maxDepth 1 in those cases keeps the
  // children 0-1 and 2-3 from being searched, so the log holds three entries.
  const std::vector<Case> cases = {
      {"pure root is never searched", {0.0, 1.0, true}, 0, 1e-7, {}},
      {"impurity equal to eps counts as pure", {kEps, 1.0, true}, 0, 1e-7, {}},
      {"NaN impurity is never searched", {std::nan(""), 1.0, true}, 0, 1e-7, {}},
      {"root without a split", {1.0, 1.0, false}, 0, 1e-7, {"find 0-3"}},
      {"gain below the minimum", {1.0, 0.9e-7, true}, 0, 1e-7, {"find 0-3"}},
      {"gain at the minimum splits", {1.0, 1e-7, true}, 1, 1e-7, {"find 0-3", "children 0-3", "split 0-3"}},
      {"NaN gain never triggers the minimum", {1.0, std::nan(""), true}, 1, 1e-7,
       {"find 0-3", "children 0-3", "split 0-3"}},
      {"depth limit 1 keeps the children unsearched", {1.0, 1.0, true}, 1, 1e-7,
       {"find 0-3", "children 0-3", "split 0-3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTree tree;
    tree.script[{0, 3}] = c.rootScript;
    UnivariateSplitCandidate root = tree.root(4);
    tree.grow(builderWith(c.maxDepth, 0, c.minGainSplit), root);
    EXPECT_EQ(tree.events, c.events);
  }
}

// Depth 2 lets the root at depth 0 and its children 0-3 and 4-7 at depth 1 split; their depth-2
// children stay leaves.
TEST(TreeBuilder, DepthLimitTwoSplitsTwoLevels) {
  ScriptedTree tree;
  UnivariateSplitCandidate root = tree.root(8);
  tree.grow(builderWith(2, 0), root);
  EXPECT_EQ(tree.splits(), (std::vector<std::string>{"0-7", "0-3", "4-7"}));
}

TEST(TreeBuilder, CallbackFailuresPropagate) {
  ScriptedTree tree;
  UnivariateSplitCandidate root = tree.root(8);
  TreeBuilder<UnivariateSplitCandidate> builder = builderWith(0, 0);
  auto failingChildren = [](UnivariateSplitCandidate&) -> std::vector<UnivariateSplitCandidate> {
    throw std::runtime_error("Cannot make children for a class that has not found a best split");
  };
  // The exception thrown from makeChildren leaves buildTree uncaught.
  EXPECT_THROW(builder.buildTree(root, tree.findSplit(), failingChildren, tree.onSplit()), std::runtime_error);
  // An empty std::function throws std::bad_function_call when called, so the build fails when the
  // builder first invokes it.
  const std::function<void(UnivariateSplitCandidate&, std::vector<UnivariateSplitCandidate>&)> noOnSplit;
  EXPECT_THROW(builder.buildTree(root, tree.findSplit(), tree.makeChildren(), noOnSplit), std::bad_function_call);
}

TEST(TreeBuilder, StopCheckIsAskedBeforeEachSplitAndEndsTheBuildWhereItThrows) {
  struct Stopped {};
  ScriptedTree tree;
  // Depth-first over 8 positions: 7 splits; the 8 leaves are popped and skipped as pure.
  size_t asks = 0;
  TreeBuilder<UnivariateSplitCandidate> counting = builderWith(0, 0);
  // Counts the asks and logs them, so the log shows where the check sits: after a node's search
  // and before its children are made.
  counting.stopCheck = [&asks, &tree] {
    ++asks;
    tree.events.push_back("ask");
  };
  UnivariateSplitCandidate root = tree.root(8);
  tree.grow(counting, root);
  EXPECT_EQ(tree.splits().size(), 7u);
  EXPECT_EQ(asks, 7u);  // leaves of one position are never pushed, so never popped
  const std::vector<std::string> firstEvents(tree.events.begin(), tree.events.begin() + 6);
  EXPECT_EQ(firstEvents, (std::vector<std::string>{"find 0-7", "ask", "children 0-7", "split 0-7",
                                                   "find 4-7", "find 0-3"}));

  // Thrown on the third ask: two splits were reported, the third never is.
  for (size_t maxLeafNodes : {0, 100}) {
    SCOPED_TRACE("maxLeafNodes " + std::to_string(maxLeafNodes));
    tree.events.clear();
    size_t stopAsks = 0;
    TreeBuilder<UnivariateSplitCandidate> stopping = builderWith(0, maxLeafNodes);
    stopping.stopCheck = [&stopAsks] {
      if (++stopAsks == 3) throw Stopped{};
    };
    UnivariateSplitCandidate again = tree.root(8);
    EXPECT_THROW(tree.grow(stopping, again), Stopped);
    EXPECT_EQ(tree.splits().size(), 2u);
    // The last entry is a search: the throw comes after the third node is searched and before its
    // children are made.
    EXPECT_EQ(tree.events.back().rfind("find ", 0), 0u);
  }
}

TEST(TreeBuilder, GrowsCategoricalChains) {
  // A chain: each split peels one sample off into a terminal present child.
  auto findSplit = [](CategoricalSplitCandidate& c, unsigned long) {
    if (c.terminal || c.samples.size() < 2) return false;
    c.gain = static_cast<double>(c.samples.size());
    c.presentSamples = {c.samples.front()};
    c.absentSamples.assign(c.samples.begin() + 1, c.samples.end());
    return true;
  };
  auto makeChildren = [](CategoricalSplitCandidate& c) {
    CategoricalSplitCandidate present;
    present.depth = c.depth + 1;
    present.samples = c.presentSamples;
    // The present child is pure and terminal, so only the absent child grows further.
    present.impurity = 0.0;
    present.terminal = true;
    CategoricalSplitCandidate absent;
    absent.depth = c.depth + 1;
    absent.samples = c.absentSamples;
    absent.impurity = 1.0;
    return std::vector<CategoricalSplitCandidate>{present, absent};
  };
  std::vector<size_t> splitSizes;
  auto onSplit = [&splitSizes](CategoricalSplitCandidate& parent, std::vector<CategoricalSplitCandidate>&) {
    splitSizes.push_back(parent.samples.size());
  };
  // Without a budget the chain {10, 11, 12, 13} splits at sizes 4, 3 and 2, leaving four
  // single-sample leaves; a budget of three leaves stops after two splits.
  for (size_t budget : {0u, 3u}) {
    splitSizes.clear();
    CategoricalSplitCandidate root;
    root.samples = {10, 11, 12, 13};
    root.impurity = 1.0;
    TreeBuilder<CategoricalSplitCandidate> builder;
    builder.minLeafSize = 1;
    builder.minGainSplit = 1e-7;
    builder.maxLeafNodes = budget;
    builder.eps = kEps;
    builder.buildTree(root, findSplit, makeChildren, onSplit);
    EXPECT_EQ(splitSizes, budget == 0 ? (std::vector<size_t>{4, 3, 2}) : (std::vector<size_t>{4, 3}));
  }
}

// Three children per split, every node splittable with the same gain: a tree whose budget
// may count splits instead of leaves, and whose pure nodes may split.
struct ThreeWayNode {
  // Numbered in creation order: the root is 0, and each split's three children take the next three
  // ids.
  size_t id = 0;
  size_t depth = 0;
  double impurity = 1.0;
  double gain = 0.0;
};

// Every node reports gain 1.0 and every split makes three children with the given impurity, so
// only the builder's limits end the growth. The result lists the ids of split parents in the order
// their splits were reported, and the frontier comes from the caller through the five-argument
// buildTree.
std::vector<size_t> growThreeWay(TreeBuilder<ThreeWayNode> builder,
                                 frontiers::IFrontier<ThreeWayNode>& frontier,
                                 double impurity = 1.0) {
  std::vector<size_t> splits;
  size_t nextId = 1;
  auto findSplit = [](ThreeWayNode& node, unsigned long) {
    node.gain = 1.0;
    return true;
  };
  auto makeChildren = [&](ThreeWayNode& parent) {
    std::vector<ThreeWayNode> children;
    for (int child = 0; child < 3; ++child) {
      children.push_back(ThreeWayNode{nextId++, parent.depth + 1, impurity, 0.0});
    }
    return children;
  };
  auto onSplit = [&](ThreeWayNode& parent, std::vector<ThreeWayNode>&) {
    splits.push_back(parent.id);
  };
  ThreeWayNode root{0, 0, impurity, 0.0};
  builder.buildTree(root, frontier, findSplit, makeChildren, onSplit);
  return splits;
}

TEST(TreeBuilder, BudgetCountsLeavesOrSplitsOnAGivenFrontier) {
  struct Case {
    size_t maxLeafNodes;
    bool countsSplits;
    std::vector<size_t> splits;
  };
  // Counting leaves, a split adds two: 1 -> 3 -> 5 leaves. Counting splits, a budget of M
  // allows M - 1 of them. Equal gains go to the earliest pushed: root 0, then its children
  // 1, 2, 3 in order.
  const std::vector<Case> cases = {
      {2, false, {0}}, {3, false, {0}}, {4, false, {0, 1}}, {5, false, {0, 1}},
      {2, true, {0}},  {3, true, {0, 1}}, {4, true, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.maxLeafNodes) + (c.countsSplits ? " splits" : " leaves"));
    // Only the budget and its counting mode change between cases.
    TreeBuilder<ThreeWayNode> builder;
    builder.maxLeafNodes = c.maxLeafNodes;
    builder.eps = kEps;
    builder.budgetCountsSplits = c.countsSplits;
    frontiers::FirstBest<ThreeWayNode> frontier;
    EXPECT_EQ(growThreeWay(builder, frontier), c.splits);
  }
}

// With every node pure, maxDepth 1 and minGainSplit 0, the pure root stays a leaf when
// pureNodesStayLeaves is set. Otherwise it splits once, and the depth limit holds back its depth-1
// children.
TEST(TreeBuilder, PureNodesSplitOnlyWhenAllowed) {
  for (bool pureNodesStayLeaves : {true, false}) {
    SCOPED_TRACE(pureNodesStayLeaves);
    TreeBuilder<ThreeWayNode> builder;
    builder.maxDepth = 1;
    builder.minGainSplit = 0.0;
    builder.eps = kEps;
    builder.pureNodesStayLeaves = pureNodesStayLeaves;
    frontiers::Stack<ThreeWayNode> frontier;
    EXPECT_EQ(growThreeWay(builder, frontier, 0.0),
              pureNodesStayLeaves ? std::vector<size_t>{} : std::vector<size_t>{0});
  }
}

}  // namespace
