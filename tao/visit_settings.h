#pragma once
// What every node visit of one optimization is given: the penalty settings of the call, its stop
// request and the sweeps' memory policy. tao::optimize builds the record once and hands it down
// unchanged; a visit reads it and keeps nothing of it.

#include <functional>

namespace tao {

class SweepMemory;

// Asked before every node visit and every candidate training; returning true ends the sweeps
// at once, with every commit so far kept.
using StopRequest = std::function<bool()>;

struct VisitSettings {
  // The size penalty per sample that reaches a node, and its scale for a pair router.
  double lambda_ = 0.0;
  double tao_pair_scale = 1.0;
  // If given, asked before every candidate training: true ends the visit with VisitStopped
  // before anything of the node is written.
  StopRequest shouldStop;
  // If given, told before every candidate training (the sweeps' own; none for a lone visit).
  const SweepMemory* memory = nullptr;
};

// Thrown out of a node visit whose stop request asked to end the sweeps.
struct VisitStopped {};

}  // namespace tao
