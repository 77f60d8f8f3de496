#pragma once
// A caller's way to end a training run early, knowing nothing of who asks or why. Training
// asks the check between node splits and every so often within one long step (between the
// indicator rows of a node's search, between the levels of a wavelet tree being built), and
// never inside an innermost loop. The check stops the run by throwing, and whatever it
// throws leaves training as any other failure does; returning means go on. An empty check is
// never called.

#include <functional>

using StopCheck = std::function<void()>;

inline void askStopCheck(const StopCheck& check) {
  if (check) check();
}
