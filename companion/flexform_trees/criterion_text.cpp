// The Discretizers module's criterion parsing, compiled into this module as well, so that
// both modules read a criterion text alike.
#include "python/discretizers/criterion_text.cpp"
