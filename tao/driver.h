#pragma once
// The refinement sweeps over a whole tree: repeated bottom-up visits of every internal node,
// keeping the samples that reach each node and the tree's leaf statistics current after
// every commit.
//
// Invariants: node samples hold one list per node, each in ascending column order; a list is
// complete before its node distributes it to the children (breadth-first order). Once a
// node's care set has walked its samples, the inner lists below it are released until a
// commit routes them again; after the root's walks so are the leaves' lists and the leaf of
// each sample. A commit
// changes only the lists and statistics below the committed node; in a tree that reaches each
// node once, only that subtree is re-routed and recomputed, once the whole tree's statistics
// have been recomputed at the first commit. The leaf statistics are current whenever the
// optional stop callback is asked: it is asked before a node visit and between the candidate
// trainings of a visit (before anything of the node is written), never between a commit and
// the recompute that follows it.

#include "tao/visit_settings.h"

namespace tao {

class TaoAdapter;

// Runs up to n_runs sweeps; stops early after a sweep in which no node commits a router, or
// when `shouldStop` (if given) asks to.
void optimize(TaoAdapter& adapter, unsigned long n_runs, double lambda_, double tao_pair_scale,
              const StopRequest& shouldStop = StopRequest());

}  // namespace tao
