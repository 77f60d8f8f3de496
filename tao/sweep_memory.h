#pragma once
// What the sweeps do about memory, and when: the one place that decides when the heap hands
// the pages of freed blocks back to the system, and how a care set's room is asked for.
//
// The heap keeps the pages of freed blocks, and once a large block has been freed it serves
// later large blocks itself; the care sets and the candidates' buffers of one node would then
// lie on pages that earlier nodes left, by an amount that changes from run to run. Handing the
// free pages back at the points below keeps what a sweep holds that of the blocks in use:
// - between the candidate trainings of a node whose candidates' buffers come to an eighth of
//   X or more (the sweep's peak lies at such nodes),
// - after the visit of a node that an eighth of X's columns reach,
// - when the sweeps end, so that a refinement call returns what it used.
// Each point applies only where the node's buffers are large in absolute terms too (about a
// MiB): a release walks the whole heap, which on small data costs more than the sweep.
// Elsewhere a release would cost more time than the pages are worth. The lists of node
// samples are released by their keeper in the driver; this policy never touches them.

#include <armadillo>

#include <cstddef>

namespace tao {

class SweepMemory {
 public:
  // `X`: the matrix the sweeps refine with.
  explicit SweepMemory(const arma::Mat<float>& X)
      : columns(X.n_cols), bytesOfX(X.n_elem * sizeof(float)) {}
  ~SweepMemory();
  SweepMemory(const SweepMemory&) = delete;
  SweepMemory& operator=(const SweepMemory&) = delete;

  // Before each candidate training of a node that `reached` columns reach.
  void betweenTrainings(size_t reached) const;
  // After the visit (and any commit) of a node that `reached` columns reach.
  void afterVisit(size_t reached) const;

  // Whether `bytes` could be had now. The pages are asked of the system and neither touched
  // nor kept: a large block freed by the heap would make it keep later blocks of that size
  // on its own pages, which is what the policy above avoids.
  static bool roomFor(size_t bytes);

 private:
  const size_t columns;
  const size_t bytesOfX;
};

}  // namespace tao
